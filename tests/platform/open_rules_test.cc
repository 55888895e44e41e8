// Opens with the Windows rules: creation dispositions, the dump file's own
// open, names that open nothing, share mode 0, block devices taken
// exclusively for writing, and drive letters that open their node for
// reading only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "file_support.h"

namespace {

using namespace file_test;

// ---------------------------------------------------------------------------
// Opening files.

struct DISPOSITION_CASE {
  const char* Name;
  DWORD Disposition;
  bool Exists;
  bool Opens;
  DWORD Error;        // the last error afterwards
  size_t LengthAfter; // of the file, which held 100 bytes when it existed
};

void PrintTo(const DISPOSITION_CASE& Case, std::ostream* Out) { *Out << Case.Name; }

class FilesDisposition : public testing::TestWithParam<DISPOSITION_CASE> {};

TEST_P(FilesDisposition, OpensCreatesAndCutsAsWindowsDoes) {
  const DISPOSITION_CASE& Case = GetParam();
  ScratchDir Dir;
  fs::path Path = Dir.Path() / "file";
  if (Case.Exists) {
    ASSERT_TRUE(WriteWholeFile(Path, Pattern(0, 100)));
  }

  SetLastError(12345);
  Owned Handle(CreateFileA(Path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           Case.Disposition, 0, nullptr));
  EXPECT_EQ(Handle.Valid(), Case.Opens);
  EXPECT_EQ(GetLastError(), Case.Error);
  Handle.Reset();

  EXPECT_EQ(fs::exists(Path), Case.Exists || Case.Opens);
  if (fs::exists(Path)) {
    EXPECT_EQ(fs::file_size(Path), Case.LengthAfter);
    EXPECT_EQ(ReadWholeFile(Path), Pattern(0, Case.LengthAfter));
  }
}

INSTANTIATE_TEST_SUITE_P(
    , FilesDisposition,
    testing::Values(DISPOSITION_CASE{"CreateNewMissing", CREATE_NEW, false, true, 0, 0},
                    DISPOSITION_CASE{"CreateNewExisting", CREATE_NEW, true, false, EEXIST, 100},
                    DISPOSITION_CASE{"CreateAlwaysMissing", CREATE_ALWAYS, false, true, 0, 0},
                    DISPOSITION_CASE{"CreateAlwaysExisting", CREATE_ALWAYS, true, true, EEXIST, 0},
                    DISPOSITION_CASE{"OpenExistingMissing", OPEN_EXISTING, false, false, ENOENT, 0},
                    DISPOSITION_CASE{"OpenExistingExisting", OPEN_EXISTING, true, true, 0, 100},
                    DISPOSITION_CASE{"OpenAlwaysMissing", OPEN_ALWAYS, false, true, 0, 0},
                    DISPOSITION_CASE{"OpenAlwaysExisting", OPEN_ALWAYS, true, true, EEXIST, 100},
                    DISPOSITION_CASE{"TruncateExistingMissing", TRUNCATE_EXISTING, false, false,
                                     ENOENT, 0},
                    DISPOSITION_CASE{"TruncateExistingExisting", TRUNCATE_EXISTING, true, true, 0,
                                     0},
                    DISPOSITION_CASE{"NoDisposition", 0, true, false, EINVAL, 100},
                    DISPOSITION_CASE{"UnknownDisposition", 6, false, false, EINVAL, 0}),
    [](const testing::TestParamInfo<DISPOSITION_CASE>& Info) { return Info.param.Name; });

TEST(FilesOpen, DumpFileOpenKeepsContentAndMakesAPrivateDescriptor) {
  ScratchDir Dir;
  fs::path Old = Dir.Path() / "old.img";
  ASSERT_TRUE(WriteWholeFile(Old, Pattern(0, 5000)));
  mode_t Mask = umask(027);
  Owned Created(OpenDump((Dir.Path() / "new.img").string()));
  umask(Mask);
  ASSERT_TRUE(Created.Valid()) << strerror((int)GetLastError());
  EXPECT_EQ(fs::status(Dir.Path() / "new.img").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  Owned Existing(OpenDump(Old.string()));
  ASSERT_TRUE(Existing.Valid());
  EXPECT_EQ(PositionOf(Existing.Get()), 0u);
  EXPECT_EQ(ReadWholeFile(Old), Pattern(0, 5000));
  int Fd = ToPosixHandle(Existing.Get())->Fd;
  EXPECT_EQ(fcntl(Fd, F_GETFL) & O_ACCMODE, O_WRONLY);
  EXPECT_NE(fcntl(Fd, F_GETFD) & FD_CLOEXEC, 0) << "a child process must not inherit it";
  EXPECT_FALSE(ToPosixHandle(Existing.Get())->IsBlockDevice);
  EXPECT_FALSE(ToPosixHandle(Existing.Get())->IsDrive);
}

// A FIFO or a device where a file to read was expected (a mapfile, say) is
// refused before it is opened: the open would wait for a writer, or rewind
// a tape.
TEST(FilesOpen, NoFileToReadIsRefusedUnopened) {
  ScratchDir Dir;
  std::string Fifo = (Dir.Path() / "a.map").string();
  ASSERT_EQ(mkfifo(Fifo.c_str(), 0600), 0);
  // Nor through a link: it is followed to what it leads to before any open.
  std::string ToFifo = (Dir.Path() / "b.map").string(), ToNull = (Dir.Path() / "c.map").string();
  ASSERT_EQ(symlink(Fifo.c_str(), ToFifo.c_str()), 0);
  ASSERT_EQ(symlink("/dev/null", ToNull.c_str()), 0);
  for (const char* Name : {Fifo.c_str(), "/dev/null", ToFifo.c_str(), ToNull.c_str()}) {
    SCOPED_TRACE(Name);
    EXPECT_EQ(CreateFileA(Name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                          nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)EINVAL);
  }
}

TEST(FilesOpen, NamesThatOpenNothing) {
  ScratchDir Dir;
  fs::path Cwd = fs::current_path();
  fs::current_path(Dir.Path());
  struct CASE {
    std::string Name;
    DWORD Access;
    DWORD Error;
  } Cases[] = {
      {"", GENERIC_WRITE, ENOENT},
      {(Dir.Path() / "missing" / "dump.img").string(), GENERIC_WRITE, ENOENT},
      {Dir.Path().string(), GENERIC_WRITE, EISDIR},
      {Dir.Path().string(), GENERIC_READ, EISDIR},
      // The device namespace: nothing behind it but drives, never a file.
      {"\\\\.\\vwin32", 0, ENOENT},
      {"\\\\.\\PhysicalDrive0", GENERIC_READ, ENOENT},
      {"\\\\.\\#:", GENERIC_READ, ENOENT},
  };
  for (const CASE& Case : Cases) {
    SetLastError(0);
    HANDLE Handle =
        CreateFileA(Case.Name.c_str(), Case.Access, 0, nullptr, OPEN_ALWAYS, kDumpFlags, nullptr);
    EXPECT_EQ(Handle, INVALID_HANDLE_VALUE) << "'" << Case.Name << "'";
    EXPECT_EQ(GetLastError(), Case.Error) << "'" << Case.Name << "'";
    if (Handle != INVALID_HANDLE_VALUE) CloseHandle(Handle);
  }
  fs::current_path(Cwd);
  EXPECT_TRUE(fs::is_empty(Dir.Path())) << "a device name made a file";
}

TEST(FilesOpen, ShareModeZeroKeepsEveryOtherOpenerOut) {
  ScratchDir Dir;
  std::string Name = (Dir.Path() / "dump.img").string();
  ASSERT_TRUE(WriteWholeFile(Name, Pattern(0, 3000)));
  Owned First(OpenDump(Name));
  ASSERT_TRUE(First.Valid());

  // A second run of the program, in this process and in another one.
  SetLastError(0);
  EXPECT_EQ(OpenDump(Name), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)EWOULDBLOCK);
  pid_t Child = fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    HANDLE Second = OpenDump(Name);
    _exit(Second == INVALID_HANDLE_VALUE && GetLastError() == (DWORD)EWOULDBLOCK ? 0 : 1);
  }
  int Status = 0;
  ASSERT_EQ(waitpid(Child, &Status, 0), Child);
  EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << "another process got the file";

  // A refused opener that would cut the file leaves it alone.
  EXPECT_EQ(CreateFileA(Name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(ReadWholeFile(Name), Pattern(0, 3000));

  First.Reset();
  Owned Again(OpenDump(Name));
  EXPECT_TRUE(Again.Valid()) << "the lock outlived its handle";
}

// ---------------------------------------------------------------------------
// Block devices.

TEST(FilesDevice, WritingToADeviceTakesItExclusively) {
  REQUIRE_FILE_SYSTEM(FsKind::Ext4);
  LoopImage Loop(std::vector<unsigned char>(4u << 20));
  ASSERT_TRUE(Loop.Attached()) << Loop.Error();

  // Held by someone else: refused, and the device is left alone.
  int Holder = open(Loop.Device().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
  ASSERT_GE(Holder, 0) << strerror(errno);
  SetLastError(0);
  EXPECT_EQ(OpenDump(Loop.Device()), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)EBUSY);
  close(Holder);

  SetLastError(0);
  EXPECT_EQ(CreateFileA(Loop.Device().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)EEXIST);

  Owned Dump(OpenDump(Loop.Device()));
  ASSERT_TRUE(Dump.Valid()) << strerror((int)GetLastError());
  EXPECT_TRUE(ToPosixHandle(Dump.Get())->IsBlockDevice);
  // While it is held for writing nobody else gets it exclusively.
  int Other = open(Loop.Device().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
  EXPECT_LT(Other, 0);
  if (Other >= 0) close(Other);

  // Its size is fixed: an end inside it is fine, one past it is not.
  ASSERT_TRUE(SeekTo(Dump.Get(), 4u << 20));
  EXPECT_TRUE(SetEndOfFile(Dump.Get()));
  ASSERT_TRUE(SeekTo(Dump.Get(), (4u << 20) + 512));
  EXPECT_FALSE(SetEndOfFile(Dump.Get()));
  EXPECT_EQ(GetLastError(), (DWORD)ENOSPC);

  // The last write runs past the end: it says how much went in.
  const DWORD Size = 1536 * 1024;
  Buffer Bytes(Size);
  DWORD Written = 0;
  for (uint64_t K = 0; K < 3; K++) {
    std::vector<unsigned char> Data = Pattern(K * Size, Size);
    memcpy(Bytes.Data(), Data.data(), Size);
    ASSERT_TRUE(SeekTo(Dump.Get(), K * Size));
    BOOL Ok = WriteFile(Dump.Get(), Bytes.Data(), Size, &Written, nullptr);
    if (K < 2) {
      EXPECT_TRUE(Ok) << strerror((int)GetLastError());
      EXPECT_EQ(Written, Size);
    } else {
      EXPECT_FALSE(Ok);
      EXPECT_EQ(GetLastError(), (DWORD)ENOSPC);
      EXPECT_EQ(Written, (4u << 20) - 2 * Size);
    }
  }
  EXPECT_TRUE(FlushFileBuffers(Dump.Get()));
  Dump.Reset();
  EXPECT_EQ(ReadWholeFile(Loop.Image()), Pattern(0, 4u << 20));
}

// The drive table is one snapshot per process, taken at its first use; the
// drive opens run in a fresh process, with the new loop device as its one
// drive.
TEST(FilesDevice, DriveLettersOpenTheNodeForReadingOnly) {
  REQUIRE_FILE_SYSTEM(FsKind::Ext4);
  REQUIRE_DRIVE_TABLE();
  LoopImage Loop(Pattern(0, 3u << 20));
  ASSERT_TRUE(Loop.Attached()) << Loop.Error();
  DriveTable Drives;
  ASSERT_TRUE(Drives.Add(Loop.Device()));

  std::string Output;
  EXPECT_TRUE(RunChildTest("SPINCHK_FILES_TEST_DEVICE=" + Quoted(Loop.Device()),
                           "FilesDriveChild.DISABLED_OpensTheLetterOf", &Output, &Drives))
      << Output;
}

// Run only by the test above, in its own process.
TEST(FilesDriveChild, DISABLED_OpensTheLetterOf) {
  const char* Device = getenv("SPINCHK_FILES_TEST_DEVICE");
  ASSERT_NE(Device, nullptr);
  const char Letter = LetterOf(Device);
  ASSERT_NE(Letter, 0) << Device << " has no drive letter";

  // A lower-case letter, and a request to write as well: still read-only.
  char Path[] = "\\\\.\\z:";
  Path[4] = (char)(Letter - 'A' + 'a');
  Owned Drive(CreateFileA(Path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, OPEN_EXISTING, FILE_FLAG_NO_BUFFERING, nullptr));
  ASSERT_TRUE(Drive.Valid()) << strerror((int)GetLastError());
  const POSIX_HANDLE* Record = ToPosixHandle(Drive.Get());
  EXPECT_TRUE(Record->IsDrive);
  EXPECT_TRUE(Record->IsBlockDevice);
  EXPECT_EQ(Record->DriveKind, (UINT)DRIVE_FIXED);
  EXPECT_EQ(Record->DeviceSize, 3u << 20);
  EXPECT_EQ(Record->LogicalSectorSize, 512u);
  int Flags = fcntl(Record->Fd, F_GETFL);
  EXPECT_EQ(Flags & O_ACCMODE, O_RDONLY);
  EXPECT_NE(Flags & O_DIRECT, 0);
  EXPECT_NE(fcntl(Record->Fd, F_GETFD) & FD_CLOEXEC, 0);

  Buffer Bytes(8192);
  DWORD Count = 0;
  ASSERT_TRUE(SeekTo(Drive.Get(), 1u << 20));
  ASSERT_TRUE(ReadFile(Drive.Get(), Bytes.Data(), 8192, &Count, nullptr));
  EXPECT_EQ(std::vector<unsigned char>(Bytes.Data(), Bytes.Data() + Count),
            Pattern(1u << 20, 8192));
  EXPECT_FALSE(WriteFile(Drive.Get(), Bytes.Data(), 512, &Count, nullptr));

  // Without the flag the node is read through the cache.
  Path[4] = Letter;
  Owned Cached(CreateFileA(Path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(Cached.Valid());
  EXPECT_EQ(fcntl(ToPosixHandle(Cached.Get())->Fd, F_GETFL) & O_DIRECT, 0);
}

// Without the right to a device node, the reason names the node and says
// how to get that right; the child drops root to find out.
TEST(FilesDevice, NoRightToADeviceNodeSaysWhichAndWhatToDo) {
  REQUIRE_FILE_SYSTEM(FsKind::Ext4);
  REQUIRE_DRIVE_TABLE();
  LoopImage Loop(Pattern(0, 1u << 20));
  ASSERT_TRUE(Loop.Attached()) << Loop.Error();
  ASSERT_EQ(chmod(Loop.Device().c_str(), 0600), 0) << strerror(errno);
  DriveTable Drives;
  ASSERT_TRUE(Drives.Add(Loop.Device()));
  std::string Output;
  EXPECT_TRUE(RunChildTest("SPINCHK_FILES_TEST_DEVICE=" + Quoted(Loop.Device()),
                           "FilesDriveChild.DISABLED_NoRightToTheNode", &Output, &Drives))
      << Output;
}

// Run only by the test above, in its own process.
TEST(FilesDriveChild, DISABLED_NoRightToTheNode) {
  const char* Device = getenv("SPINCHK_FILES_TEST_DEVICE");
  ASSERT_NE(Device, nullptr);
  const char Letter = LetterOf(Device);
  ASSERT_NE(Letter, 0) << Device << " has no drive letter";
  char Path[] = "\\\\.\\Z:";
  Path[4] = Letter;
  ASSERT_EQ(setgid(65534), 0) << strerror(errno);
  ASSERT_EQ(setuid(65534), 0) << strerror(errno);

  const std::string Reason = std::string("Permission denied on ") + Device +
                             "; run as root or as a member of the disk group\n";
  SetLastError(0);
  EXPECT_EQ(CreateFileA(Path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_EXISTING, FILE_FLAG_NO_BUFFERING, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)EACCES);
  EXPECT_EQ(MessageOf(GetLastError()), Reason) << "the drive";
  SetLastError(0);
  EXPECT_EQ(OpenDump(Device), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)EACCES);
  EXPECT_EQ(MessageOf(GetLastError()), Reason) << "the device as the image";
  // The text goes with that failure only: the same code later is plain.
  SetLastError(EACCES);
  EXPECT_EQ(MessageOf(EACCES), "Permission denied\n");
}

}  // namespace
