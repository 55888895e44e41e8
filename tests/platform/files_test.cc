// Files and devices through the layer's handles: opening, positions, reads,
// writes and file ends on regular files (in a scratch directory, on tmpfs
// and on a loop-mounted ext4), on loop devices, on a disk that returns I/O
// errors and on file systems that are full.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/drive_table.h"
#include "platform/posix/handle.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

using namespace test_support;

#define REQUIRE_ROOT() \
  REQUIRE_OR_SKIP(geteuid() == 0, "needs root to attach loop devices and mount")

// This test program's own file, or empty when it cannot be told.
std::string ThisProgram() {
  char Self[4096];
  ssize_t Length = readlink("/proc/self/exe", Self, sizeof(Self));
  return Length > 0 && (size_t)Length < sizeof(Self) ? std::string(Self, (size_t)Length)
                                                     : std::string();
}

// The byte that belongs at a file offset: misplaced or missing data shows.
unsigned char PatternAt(uint64_t Offset) {
  uint64_t X = (Offset + 1) * 0x9E3779B97F4A7C15ull;
  return (unsigned char)(X >> 56);
}

std::vector<unsigned char> Pattern(uint64_t Offset, size_t Count) {
  std::vector<unsigned char> Bytes(Count);
  for (size_t I = 0; I < Count; I++) Bytes[I] = PatternAt(Offset + I);
  return Bytes;
}

bool WriteWholeFile(const fs::path& Path, const std::vector<unsigned char>& Bytes) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out.write(reinterpret_cast<const char*>(Bytes.data()), (std::streamsize)Bytes.size());
  return (bool)Out;
}

std::vector<unsigned char> ReadWholeFile(const fs::path& Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(In), {});
}

// Count bytes at Offset of a file or device, read past any cache.
std::vector<unsigned char> ReadAt(const std::string& Path, uint64_t Offset, size_t Count) {
  std::vector<unsigned char> Bytes(Count);
  int Fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  ssize_t Got = Fd < 0 ? -1 : pread(Fd, Bytes.data(), Count, (off_t)Offset);
  if (Fd >= 0) close(Fd);
  Bytes.resize(Got < 0 ? 0 : (size_t)Got);
  return Bytes;
}

// Bytes of a file or block device that sit in the page cache now.
uint64_t CachedBytes(const fs::path& Path) {
  int Fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (Fd < 0) return 0;
  struct stat Status;
  uint64_t Size = 0;
  if (fstat(Fd, &Status) == 0) Size = (uint64_t)Status.st_size;
  if (S_ISBLK(Status.st_mode)) ioctl(Fd, BLKGETSIZE64, &Size);
  uint64_t Cached = 0;
  void* Map = Size ? mmap(nullptr, (size_t)Size, PROT_READ, MAP_SHARED, Fd, 0) : MAP_FAILED;
  if (Map != MAP_FAILED) {
    size_t Page = (size_t)sysconf(_SC_PAGESIZE);
    std::vector<unsigned char> Resident(((size_t)Size + Page - 1) / Page);
    if (mincore(Map, (size_t)Size, Resident.data()) == 0)
      for (unsigned char R : Resident) Cached += (R & 1) ? Page : 0;
    munmap(Map, (size_t)Size);
  }
  close(Fd);
  return Cached;
}

// Page-aligned memory, as the program's read buffer is; Skew bytes in,
// to show that nothing relies on that alignment.
class Buffer {
 public:
  Buffer(size_t Bytes, size_t Skew = 0) : Size_(Bytes + Skew + 4096) {
    Map_ = mmap(nullptr, Size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    Data_ = Map_ == MAP_FAILED ? nullptr : static_cast<unsigned char*>(Map_) + Skew;
  }
  ~Buffer() {
    if (Map_ != MAP_FAILED) munmap(Map_, Size_);
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  unsigned char* Data() { return Data_; }

 private:
  size_t Size_;
  void* Map_;
  unsigned char* Data_;
};

// A handle closed at the end of the scope.
class Owned {
 public:
  explicit Owned(HANDLE Handle = INVALID_HANDLE_VALUE) : Handle_(Handle) {}
  ~Owned() { Reset(); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  HANDLE Get() const { return Handle_; }
  bool Valid() const { return Handle_ != INVALID_HANDLE_VALUE; }
  void Reset(HANDLE Handle = INVALID_HANDLE_VALUE) {
    if (Handle_ != INVALID_HANDLE_VALUE) CloseHandle(Handle_);
    Handle_ = Handle;
  }

 private:
  HANDLE Handle_;
};

const DWORD kDumpFlags = FILE_FLAG_NO_BUFFERING | FILE_FLAG_SEQUENTIAL_SCAN;

// The dump file's open, exactly as the program makes it.
HANDLE OpenDump(const std::string& Name) {
  return CreateFileA(Name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, kDumpFlags, nullptr);
}

HANDLE OpenForReading(const std::string& Name, DWORD Flags = 0) {
  return CreateFileA(Name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, Flags, nullptr);
}

bool SeekTo(HANDLE Handle, uint64_t Offset) {
  LONG High = (LONG)(uint32_t)(Offset >> 32);
  SetLastError(0);
  DWORD Low = SetFilePointer(Handle, (LONG)(uint32_t)Offset, &High, FILE_BEGIN);
  return !(Low == INVALID_SET_FILE_POINTER && GetLastError() != 0);
}

uint64_t PositionOf(HANDLE Handle) {
  LONG High = 0;
  DWORD Low = SetFilePointer(Handle, 0, &High, FILE_CURRENT);
  return ((uint64_t)(uint32_t)High << 32) | Low;
}

// The file systems the writes are tried on: the scratch directory's own
// (whatever the machine has there), a size-limited tmpfs, which takes no
// direct I/O, and an ext4 with 4 KiB blocks on a loop device, which does.
enum class FsKind { Scratch, Tmpfs, Ext4 };

const char* FsName(FsKind Kind) {
  switch (Kind) {
    case FsKind::Scratch: return "Scratch";
    case FsKind::Tmpfs: return "Tmpfs";
    case FsKind::Ext4: return "Ext4";
  }
  return "?";
}

void PrintTo(FsKind Kind, std::ostream* Out) { *Out << FsName(Kind); }

class TestFileSystem {
 public:
  TestFileSystem(FsKind Kind, uint64_t Bytes) {
    if (Kind == FsKind::Scratch) {
      Dir_ = Holder_.Path();
      Ready_ = !Dir_.empty();
      return;
    }
    Dir_ = Holder_.Path() / "mnt";
    std::error_code Failed;
    if (!fs::create_directory(Dir_, Failed)) {
      Error_ = "no scratch directory";
      return;
    }
    if (Kind == FsKind::Tmpfs) {
      Mounted_ = Shell("mount -t tmpfs -o size=" + std::to_string(Bytes) + " spinchk-test " +
                         Quoted(Dir_.string()),
                     &Error_) == 0;
      Ready_ = Mounted_;
      return;
    }
    fs::path Image = Holder_.Path() / "ext4.img";
    { std::ofstream Create(Image); }
    const uint64_t MiB = 1u << 20;
    if (truncate(Image.c_str(), (off_t)((Bytes + MiB - 1) / MiB * MiB)) != 0 ||
        Shell("mkfs.ext4 -q -F -b 4096 " + Quoted(Image.string()), &Error_) != 0)
      return;
    Loop_ = std::make_unique<LoopDevice>(Image);
    if (!Loop_->Attached()) {
      Error_ = Loop_->Error();
      return;
    }
    Mounted_ = Shell("mount -t ext4 " + Quoted(Loop_->Device()) + " " + Quoted(Dir_.string()),
                   &Error_) == 0;
    Ready_ = Mounted_;
  }
  ~TestFileSystem() {
    if (Mounted_ && Shell("umount " + Quoted(Dir_.string())) != 0)
      Shell("umount -l " + Quoted(Dir_.string()));
    Loop_.reset();
  }
  TestFileSystem(const TestFileSystem&) = delete;
  TestFileSystem& operator=(const TestFileSystem&) = delete;

  bool Ready() const { return Ready_; }
  const std::string& Error() const { return Error_; }
  const fs::path& Dir() const { return Dir_; }
  const std::string& Device() const { return Loop_->Device(); }

 private:
  ScratchDir Holder_;
  fs::path Dir_;
  std::unique_ptr<LoopDevice> Loop_;
  bool Mounted_ = false;
  bool Ready_ = false;
  std::string Error_;
};

#define REQUIRE_FILE_SYSTEM(Kind)                                                         \
  do {                                                                                    \
    if ((Kind) != FsKind::Scratch) {                                                      \
      REQUIRE_ROOT();                                                                     \
      REQUIRE_OR_SKIP(HaveCommands("losetup mkfs.ext4"),                                  \
                      "needs losetup (util-linux) and mkfs.ext4 (e2fsprogs)");            \
    }                                                                                     \
  } while (0)

// An image file of the given bytes in a scratch directory of its own, and a
// loop device over it.
class LoopImage {
 public:
  explicit LoopImage(const std::vector<unsigned char>& Bytes, uint32_t SectorSize = 512)
      : Written_(WriteWholeFile(Image(), Bytes)), Loop_(Image(), SectorSize) {}
  fs::path Image() const { return Dir_.Path() / "disk.img"; }
  bool Attached() const { return Written_ && Loop_.Attached(); }
  const std::string& Device() const { return Loop_.Device(); }
  std::string Error() const {
    return Written_ ? Loop_.Error() : "cannot write " + Image().string();
  }

 private:
  ScratchDir Dir_;
  bool Written_;
  LoopDevice Loop_;
};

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
// Positions.

struct MOVE {
  DWORD Method;
  LONG Low;
  bool WithHigh;
  LONG HighIn;
  DWORD Result;      // INVALID_SET_FILE_POINTER with Error for a failure
  LONG HighOut;      // when WithHigh
  DWORD Error;       // the last error afterwards; 12345 where the call leaves it alone
  uint64_t After;    // the position afterwards
};

TEST(FilesPosition, MovesAsWindowsDoes) {
  ScratchDir Dir;
  std::string Name = (Dir.Path() / "file").string();
  ASSERT_TRUE(WriteWholeFile(Name, Pattern(0, 1000)));
  Owned Handle(CreateFileA(Name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           0, nullptr));
  ASSERT_TRUE(Handle.Valid());

  const uint64_t G4 = 1ull << 32;
  const DWORD Fail = INVALID_SET_FILE_POINTER;
  const MOVE Moves[] = {
      {FILE_BEGIN, 10, false, 0, 10, 0, 12345, 10},
      {FILE_CURRENT, -4, false, 0, 6, 0, 12345, 6},
      {FILE_END, -1, false, 0, 999, 0, 12345, 999},
      {FILE_END, 24, false, 0, 1024, 0, 12345, 1024},  // past the end is allowed
      // Without a high part the distance is signed 32-bit: -1 is before the start.
      {FILE_BEGIN, -1, false, 0, Fail, 0, EINVAL, 1024},
      {FILE_CURRENT, -2000, false, 0, Fail, 0, EINVAL, 1024},
      // With one, low and high make 64 bits and the high half comes back.
      {FILE_BEGIN, 0x200, true, 1, 0x200, 1, 12345, G4 + 0x200},
      {FILE_CURRENT, 0, false, 0, Fail, 0, EINVAL, G4 + 0x200},  // needs more than 32 bits
      {FILE_CURRENT, -512, true, -1, 0, 1, 12345, G4},
      // A low part equal to the failure value is a success with no error.
      {FILE_BEGIN, -1, true, 0, 0xFFFFFFFFu, 0, 0, 0xFFFFFFFFull},
      {FILE_END, 0, true, 0, 1000, 0, 12345, 1000},
      {FILE_BEGIN, 0, true, (LONG)0x80000000u, Fail, (LONG)0x80000000u, EINVAL, 1000},
      {3, 0, false, 0, Fail, 0, EINVAL, 1000},
  };
  int Step = 0;
  for (const MOVE& Move : Moves) {
    SetLastError(12345);
    LONG High = Move.HighIn;
    DWORD Result = SetFilePointer(Handle.Get(), Move.Low, Move.WithHigh ? &High : nullptr,
                                  Move.Method);
    EXPECT_EQ(Result, Move.Result) << "step " << Step;
    EXPECT_EQ(GetLastError(), Move.Error) << "step " << Step;
    if (Move.WithHigh) {
      EXPECT_EQ(High, Move.HighOut) << "step " << Step;
    }
    EXPECT_EQ(PositionOf(Handle.Get()), Move.After) << "step " << Step;
    Step++;
  }
}

TEST(FilesPosition, TransfersBeyondFourGiBLandAtTheirOffset) {
  ScratchDir Dir;
  std::string Name = (Dir.Path() / "sparse").string();
  Owned Handle(CreateFileA(Name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0,
                           nullptr));
  ASSERT_TRUE(Handle.Valid());
  const uint64_t Offset = (5ull << 32) + 4096 + 512;
  ASSERT_TRUE(SeekTo(Handle.Get(), Offset));
  std::vector<unsigned char> Data = Pattern(Offset, 1024);
  DWORD Written = 0;
  ASSERT_TRUE(WriteFile(Handle.Get(), Data.data(), 1024, &Written, nullptr))
      << strerror((int)GetLastError());
  EXPECT_EQ(Written, 1024u);
  EXPECT_EQ(PositionOf(Handle.Get()), Offset + 1024);
  EXPECT_EQ(fs::file_size(Name), Offset + 1024);
  EXPECT_EQ(ReadAt(Name, Offset, 1024), Data);

  ASSERT_TRUE(SeekTo(Handle.Get(), Offset + 512));
  std::vector<unsigned char> Back(4096);
  DWORD Read = 0;
  ASSERT_TRUE(ReadFile(Handle.Get(), Back.data(), 4096, &Read, nullptr));
  ASSERT_EQ(Read, 512u);
  Back.resize(512);
  EXPECT_EQ(Back, Pattern(Offset + 512, 512));
}

TEST(FilesRead, FileReadsStopAtTheEnd) {
  ScratchDir Dir;
  std::string Name = (Dir.Path() / "file").string();
  ASSERT_TRUE(WriteWholeFile(Name, Pattern(0, 1000)));
  Owned Handle(OpenForReading(Name, FILE_FLAG_NO_BUFFERING));
  ASSERT_TRUE(Handle.Valid());
  std::vector<unsigned char> Bytes(4096);
  DWORD Read = 77;
  ASSERT_TRUE(ReadFile(Handle.Get(), Bytes.data(), 4096, &Read, nullptr));
  ASSERT_EQ(Read, 1000u);
  Bytes.resize(1000);
  EXPECT_EQ(Bytes, Pattern(0, 1000));
  Read = 77;
  EXPECT_TRUE(ReadFile(Handle.Get(), Bytes.data(), 100, &Read, nullptr));
  EXPECT_EQ(Read, 0u);
  EXPECT_EQ(PositionOf(Handle.Get()), 1000u);
}

// ---------------------------------------------------------------------------
// Handles that are not there, and calls a handle does not take.

TEST(FilesHandles, UnknownHandlesGiveBadDescriptor) {
  ScratchDir Dir;
  HANDLE Closed = OpenDump((Dir.Path() / "closed").string());
  ASSERT_NE(Closed, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(CloseHandle(Closed));
  // A record that CreateFileA did not make, around a real descriptor.
  POSIX_HANDLE Foreign{open(Dir.Path().c_str(), O_RDONLY | O_CLOEXEC), false, false, 0, 0, 0,
                       nullptr};
  unsigned char Byte = 0;
  DWORD Count = 0;
  for (HANDLE Handle : {(HANDLE) nullptr, INVALID_HANDLE_VALUE, Closed, (HANDLE)&Foreign}) {
    SetLastError(0);
    EXPECT_FALSE(ReadFile(Handle, &Byte, 1, &Count, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)EBADF);
    SetLastError(0);
    EXPECT_FALSE(WriteFile(Handle, &Byte, 1, &Count, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)EBADF);
    SetLastError(0);
    EXPECT_EQ(SetFilePointer(Handle, 0, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), (DWORD)EBADF);
    SetLastError(0);
    EXPECT_FALSE(SetEndOfFile(Handle));
    EXPECT_EQ(GetLastError(), (DWORD)EBADF);
    SetLastError(0);
    EXPECT_FALSE(FlushFileBuffers(Handle));
    EXPECT_EQ(GetLastError(), (DWORD)EBADF);
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(Handle));
    EXPECT_EQ(GetLastError(), (DWORD)EBADF);
  }
  close(Foreign.Fd);
}

TEST(FilesHandles, CallsOutsideWhatTheHandleWasOpenedFor) {
  ScratchDir Dir;
  std::string Name = (Dir.Path() / "file").string();
  ASSERT_TRUE(WriteWholeFile(Name, Pattern(0, 100)));
  Owned Reader(OpenForReading(Name));
  ASSERT_TRUE(Reader.Valid());
  unsigned char Bytes[16] = {};
  DWORD Count = 99;
  EXPECT_FALSE(WriteFile(Reader.Get(), Bytes, 16, &Count, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)EBADF);
  EXPECT_EQ(Count, 0u);
  EXPECT_FALSE(SetEndOfFile(Reader.Get()));
  EXPECT_EQ(GetLastError(), (DWORD)EACCES);
  EXPECT_EQ(fs::file_size(Name), 100u);

  OVERLAPPED Overlapped = {};
  EXPECT_FALSE(ReadFile(Reader.Get(), Bytes, 16, &Count, &Overlapped));
  EXPECT_EQ(GetLastError(), (DWORD)EINVAL);
  Owned Writer(OpenDump(Name));
  ASSERT_TRUE(Writer.Valid());
  EXPECT_FALSE(WriteFile(Writer.Get(), Bytes, 16, &Count, &Overlapped));
  EXPECT_EQ(GetLastError(), (DWORD)EINVAL);
  EXPECT_TRUE(WriteFile(Writer.Get(), Bytes, 0, &Count, nullptr));
  EXPECT_EQ(Count, 0u);
  EXPECT_EQ(ReadWholeFile(Name), Pattern(0, 100));
}

// ---------------------------------------------------------------------------
// Writes and file ends on each kind of file system.

struct WRITE_CASE {
  FsKind Kind;
  DWORD WriteSize;
  int Writes;
  size_t Skew;  // of the buffer from page alignment
};

std::string WriteCaseName(const testing::TestParamInfo<WRITE_CASE>& Info) {
  return std::string(FsName(Info.param.Kind)) + "_" + std::to_string(Info.param.WriteSize) + "x" +
         std::to_string(Info.param.Writes) + (Info.param.Skew ? "_Skewed" : "");
}

void PrintTo(const WRITE_CASE& Case, std::ostream* Out) {
  *Out << FsName(Case.Kind) << ", " << Case.Writes << " writes of " << Case.WriteSize
       << " bytes, buffer " << Case.Skew << " bytes off a page";
}

class FilesWrite : public testing::TestWithParam<WRITE_CASE> {};

// Writes like the dump's: each cylinder at its own offset, then the flush;
// the image must come out exact whatever the sizes and the file system.
TEST_P(FilesWrite, CylindersAtTheirOwnOffsetsMakeAnExactImage) {
  const WRITE_CASE& Case = GetParam();
  REQUIRE_FILE_SYSTEM(Case.Kind);
  const uint64_t Total = (uint64_t)Case.WriteSize * (uint64_t)Case.Writes;
  TestFileSystem Fs(Case.Kind, Total + (64u << 20));
  ASSERT_TRUE(Fs.Ready()) << Fs.Error();
  std::string Name = (Fs.Dir() / "dump.img").string();
  Owned Dump(OpenDump(Name));
  ASSERT_TRUE(Dump.Valid()) << strerror((int)GetLastError());

  Buffer Cylinder(Case.WriteSize, Case.Skew);
  ASSERT_NE(Cylinder.Data(), nullptr);
  for (int K = 0; K < Case.Writes; K++) {
    uint64_t Offset = (uint64_t)K * Case.WriteSize;
    std::vector<unsigned char> Data = Pattern(Offset, Case.WriteSize);
    memcpy(Cylinder.Data(), Data.data(), Case.WriteSize);
    ASSERT_TRUE(SeekTo(Dump.Get(), Offset));
    DWORD Written = 0;
    ASSERT_TRUE(WriteFile(Dump.Get(), Cylinder.Data(), Case.WriteSize, &Written, nullptr))
        << "cylinder " << K << ": " << strerror((int)GetLastError());
    ASSERT_EQ(Written, Case.WriteSize) << "cylinder " << K;
    ASSERT_EQ(PositionOf(Dump.Get()), Offset + Case.WriteSize);
  }
  EXPECT_TRUE(FlushFileBuffers(Dump.Get())) << strerror((int)GetLastError());
  EXPECT_EQ(fs::file_size(Name), Total);
  std::vector<unsigned char> Image = ReadWholeFile(Name);
  ASSERT_EQ(Image.size(), Total);
  for (int K = 0; K < Case.Writes; K++) {
    uint64_t Offset = (uint64_t)K * Case.WriteSize;
    ASSERT_TRUE(std::equal(Image.begin() + (ptrdiff_t)Offset,
                           Image.begin() + (ptrdiff_t)(Offset + Case.WriteSize),
                           Pattern(Offset, Case.WriteSize).begin()))
        << "cylinder " << K << " differs";
  }
}

INSTANTIATE_TEST_SUITE_P(
    , FilesWrite,
    testing::Values(
        // A hard-disk cylinder (not a multiple of 4 KiB), a floppy's, one of
        // whole 4 KiB blocks, and sizes no sector size divides.
        WRITE_CASE{FsKind::Scratch, 8225280, 5, 0}, WRITE_CASE{FsKind::Scratch, 18432, 40, 0},
        WRITE_CASE{FsKind::Scratch, 1000, 30, 1}, WRITE_CASE{FsKind::Tmpfs, 8225280, 3, 0},
        WRITE_CASE{FsKind::Tmpfs, 18432, 40, 0}, WRITE_CASE{FsKind::Tmpfs, 12288, 20, 512},
        WRITE_CASE{FsKind::Ext4, 8225280, 5, 0}, WRITE_CASE{FsKind::Ext4, 18432, 80, 0},
        WRITE_CASE{FsKind::Ext4, 4194304, 3, 0}, WRITE_CASE{FsKind::Ext4, 4194304, 3, 512},
        WRITE_CASE{FsKind::Ext4, 12288, 20, 1}, WRITE_CASE{FsKind::Ext4, 1000, 30, 0}),
    WriteCaseName);

// A long unbuffered dump must not fill the page cache with the image: what
// goes direct leaves nothing there, and what goes through the cache is
// pushed out and dropped as the writes go.
TEST(FilesWriteCache, UnbufferedDumpLeavesLittleInTheCache) {
  REQUIRE_FILE_SYSTEM(FsKind::Ext4);
  TestFileSystem Fs(FsKind::Ext4, 256u << 20);
  ASSERT_TRUE(Fs.Ready()) << Fs.Error();

  // The instrument first: a buffered write stays cached.
  std::string Plain = (Fs.Dir() / "plain.img").string();
  ASSERT_TRUE(WriteWholeFile(Plain, Pattern(0, 4u << 20)));
  ASSERT_GE(CachedBytes(Plain), 4u << 20) << "the cache cannot be seen here";

  struct CASE {
    DWORD WriteSize;
    int Writes;
    uint64_t MostCached;
  } Cases[] = {
      // Whole 4 KiB blocks go direct: nothing stays.
      {4194304, 20, 0},
      // Others go through the cache: at most two units of 1 MiB and two
      // writes stay at any time.
      {8225280, 20, 2 * ((1u << 20) + 8225280u) + 8192},
      {18432, 2000, 2 * ((1u << 20) + 18432u) + 8192},
  };
  for (const CASE& Case : Cases) {
    std::string Name = (Fs.Dir() / ("dump" + std::to_string(Case.WriteSize))).string();
    Owned Dump(OpenDump(Name));
    ASSERT_TRUE(Dump.Valid());
    Buffer Cylinder(Case.WriteSize);
    memset(Cylinder.Data(), 0x5A, Case.WriteSize);
    uint64_t MostSeen = 0;
    for (int K = 0; K < Case.Writes; K++) {
      ASSERT_TRUE(SeekTo(Dump.Get(), (uint64_t)K * Case.WriteSize));
      DWORD Written = 0;
      ASSERT_TRUE(WriteFile(Dump.Get(), Cylinder.Data(), Case.WriteSize, &Written, nullptr))
          << strerror((int)GetLastError());
      // A direct write off the file system's 4 KiB block is slow on ext4:
      // only whole blocks may go that way.
      bool Direct = fcntl(ToPosixHandle(Dump.Get())->Fd, F_GETFL) & O_DIRECT;
      ASSERT_EQ(Direct, Case.MostCached == 0) << Case.WriteSize << "-byte write " << K;
      if (K % 50 == 0 || K + 1 == Case.Writes)
        MostSeen = std::max(MostSeen, CachedBytes(Name));
    }
    EXPECT_LE(MostSeen, Case.MostCached) << Case.WriteSize << "-byte writes";
    EXPECT_TRUE(FlushFileBuffers(Dump.Get()));
    EXPECT_LE(CachedBytes(Name), 8192u) << "the flush leaves the image in the cache";
    Dump.Reset();
    fs::remove(Name);
  }
}

TEST(FilesWriteCache, BlockDevicesTakeDirectWritesOfWholeSectors) {
  REQUIRE_FILE_SYSTEM(FsKind::Ext4);
  LoopImage Loop(std::vector<unsigned char>(24u << 20));
  ASSERT_TRUE(Loop.Attached()) << Loop.Error();

  Owned Dump(OpenDump(Loop.Device()));
  ASSERT_TRUE(Dump.Valid()) << strerror((int)GetLastError());
  const DWORD Size = 8225280;  // whole 512-byte sectors
  Buffer Cylinder(Size);
  for (uint64_t K = 0; K < 2; K++) {
    std::vector<unsigned char> Data = Pattern(K * Size, Size);
    memcpy(Cylinder.Data(), Data.data(), Size);
    ASSERT_TRUE(SeekTo(Dump.Get(), K * Size));
    DWORD Written = 0;
    ASSERT_TRUE(WriteFile(Dump.Get(), Cylinder.Data(), Size, &Written, nullptr))
        << strerror((int)GetLastError());
  }
  // They went past the device's cache.
  EXPECT_EQ(CachedBytes(Loop.Device()), 0u);
  EXPECT_TRUE(FlushFileBuffers(Dump.Get()));
  Dump.Reset();
  EXPECT_EQ(ReadAt(Loop.Image().string(), 0, 2 * Size), Pattern(0, 2 * Size));
}

// Data that went through the cache can still fail on its way to the disk,
// after its write has returned: the flush must say so, even when the writes
// after it reached the disk. The disk is a loop device whose backing file
// lives on a small tmpfs that a filler file fills up, until it is removed.
TEST(FilesWriteCache, EarlierFailureOnTheWayToTheDiskShowsAtTheFlush) {
  REQUIRE_FILE_SYSTEM(FsKind::Tmpfs);
  TestFileSystem Small(FsKind::Tmpfs, 6u << 20);
  ASSERT_TRUE(Small.Ready()) << Small.Error();
  fs::path Filler = Small.Dir() / "filler";
  ASSERT_TRUE(WriteWholeFile(Filler, std::vector<unsigned char>(5u << 20, 1)));
  fs::path Image = Small.Dir() / "disk.img";
  { std::ofstream Create(Image); }
  ASSERT_EQ(truncate(Image.c_str(), 16u << 20), 0);
  LoopDevice Loop(Image);
  ASSERT_TRUE(Loop.Attached()) << Loop.Error();

  Owned Dump(OpenDump(Loop.Device()));
  ASSERT_TRUE(Dump.Valid()) << strerror((int)GetLastError());
  const DWORD Size = 1000;  // no whole sectors: these go through the cache
  Buffer Bytes(Size);
  memset(Bytes.Data(), 0xA5, Size);
  uint64_t Offset = 0;
  auto WriteUpTo = [&](uint64_t End) {
    for (; Offset < End; Offset += Size) {
      ASSERT_TRUE(SeekTo(Dump.Get(), Offset));
      DWORD Written = 0;
      ASSERT_TRUE(WriteFile(Dump.Get(), Bytes.Data(), Size, &Written, nullptr))
          << "at " << Offset << ": " << strerror((int)GetLastError());
    }
  };
  WriteUpTo(2u << 20);  // about half of it finds no room
  fs::remove(Filler);
  WriteUpTo(5u << 20);
  SetLastError(0);
  EXPECT_FALSE(FlushFileBuffers(Dump.Get()));
  EXPECT_NE(GetLastError(), 0u);
  // Reported once: the next flush has nothing new to say.
  EXPECT_TRUE(FlushFileBuffers(Dump.Get())) << strerror((int)GetLastError());
}

class FilesEndOfFile : public testing::TestWithParam<FsKind> {};

TEST_P(FilesEndOfFile, GrowingReservesTheSpaceAndShrinkingCuts) {
  REQUIRE_FILE_SYSTEM(GetParam());
  TestFileSystem Fs(GetParam(), 64u << 20);
  ASSERT_TRUE(Fs.Ready()) << Fs.Error();
  std::string Name = (Fs.Dir() / "dump.img").string();
  ASSERT_TRUE(WriteWholeFile(Name, Pattern(0, 10000)));
  Owned Dump(OpenDump(Name));
  ASSERT_TRUE(Dump.Valid());

  const uint64_t Grown = (16u << 20) + 512;
  ASSERT_TRUE(SeekTo(Dump.Get(), Grown));
  ASSERT_TRUE(SetEndOfFile(Dump.Get())) << strerror((int)GetLastError());
  EXPECT_EQ(PositionOf(Dump.Get()), Grown);
  struct stat Status;
  ASSERT_EQ(stat(Name.c_str(), &Status), 0);
  EXPECT_EQ((uint64_t)Status.st_size, Grown);
  EXPECT_GE((uint64_t)Status.st_blocks * 512, Grown) << "the space is not reserved";
  EXPECT_EQ(ReadAt(Name, 0, 10000), Pattern(0, 10000));
  EXPECT_EQ(ReadAt(Name, Grown - 4096, 4096), std::vector<unsigned char>(4096, 0));

  ASSERT_TRUE(SeekTo(Dump.Get(), 100));
  ASSERT_TRUE(SetEndOfFile(Dump.Get()));
  EXPECT_EQ(fs::file_size(Name), 100u);
  EXPECT_EQ(ReadWholeFile(Name), Pattern(0, 100));
}

INSTANTIATE_TEST_SUITE_P(, FilesEndOfFile,
                         testing::Values(FsKind::Scratch, FsKind::Tmpfs, FsKind::Ext4),
                         [](const testing::TestParamInfo<FsKind>& Info) {
                           return FsName(Info.param);
                         });

// A file system that fills up: the pre-size fails at once, leaving the file
// as it was, and a write that runs out of space says how far it got, with
// everything before it in place.
class FilesFull : public testing::TestWithParam<FsKind> {};

TEST_P(FilesFull, NoSpaceShowsAtTheEndOfFileAndAtTheWrite) {
  REQUIRE_FILE_SYSTEM(GetParam());
  TestFileSystem Fs(GetParam(), 24u << 20);
  ASSERT_TRUE(Fs.Ready()) << Fs.Error();
  std::string Name = (Fs.Dir() / "dump.img").string();
  Owned Dump(OpenDump(Name));
  ASSERT_TRUE(Dump.Valid());

  ASSERT_TRUE(SeekTo(Dump.Get(), 64u << 20));
  SetLastError(0);
  EXPECT_FALSE(SetEndOfFile(Dump.Get()));
  EXPECT_EQ(GetLastError(), (DWORD)ENOSPC);
  EXPECT_EQ(fs::file_size(Name), 0u) << "a failed reservation changed the file";

  const DWORD Size = 8225280;
  Buffer Cylinder(Size);
  uint64_t Offset = 0;
  DWORD Written = 0;
  BOOL Ok = TRUE;
  for (int K = 0; K < 5 && Ok; K++, Offset += Size) {
    std::vector<unsigned char> Data = Pattern(Offset, Size);
    memcpy(Cylinder.Data(), Data.data(), Size);
    ASSERT_TRUE(SeekTo(Dump.Get(), Offset));
    SetLastError(0);
    Ok = WriteFile(Dump.Get(), Cylinder.Data(), Size, &Written, nullptr);
    if (Ok) {
      EXPECT_EQ(Written, Size);
    }
  }
  ASSERT_FALSE(Ok) << "24 MiB took five cylinders";
  Offset -= Size;
  EXPECT_EQ(GetLastError(), (DWORD)ENOSPC);
  EXPECT_LT(Written, Size);
  EXPECT_EQ(PositionOf(Dump.Get()), Offset + Written);
  EXPECT_TRUE(FlushFileBuffers(Dump.Get())) << strerror((int)GetLastError());
  EXPECT_EQ(ReadAt(Name, 0, (size_t)(Offset + Written)), Pattern(0, (size_t)(Offset + Written)));

  if (GetParam() == FsKind::Ext4) {
    // Nor is the mounted device itself taken as a dump file.
    SetLastError(0);
    EXPECT_EQ(OpenDump(Fs.Device()), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)EBUSY);
  }
}

INSTANTIATE_TEST_SUITE_P(, FilesFull, testing::Values(FsKind::Tmpfs, FsKind::Ext4),
                         [](const testing::TestParamInfo<FsKind>& Info) {
                           return FsName(Info.param);
                         });

// ---------------------------------------------------------------------------
// Block devices.

struct DEVICE_CASE {
  const char* Name;
  uint32_t SectorSize;
  uint64_t ImageBytes;
};

void PrintTo(const DEVICE_CASE& Case, std::ostream* Out) { *Out << Case.Name; }

class FilesDeviceSize : public testing::TestWithParam<DEVICE_CASE> {};

// A device ends at its last whole logical sector; reads that run past that
// end come back short, and one that starts there gives nothing.
TEST_P(FilesDeviceSize, ReadsStopAtTheLastWholeSector) {
  const DEVICE_CASE& Case = GetParam();
  REQUIRE_FILE_SYSTEM(FsKind::Ext4);
  LoopImage Loop(Pattern(0, Case.ImageBytes), Case.SectorSize);
  ASSERT_TRUE(Loop.Attached()) << Loop.Error();
  const uint64_t Whole = Case.ImageBytes - Case.ImageBytes % Case.SectorSize;

  Owned Device(OpenForReading(Loop.Device(), FILE_FLAG_NO_BUFFERING));
  ASSERT_TRUE(Device.Valid()) << strerror((int)GetLastError());
  const POSIX_HANDLE* Record = ToPosixHandle(Device.Get());
  EXPECT_TRUE(Record->IsBlockDevice);
  EXPECT_FALSE(Record->IsDrive);
  EXPECT_EQ(Record->LogicalSectorSize, Case.SectorSize);
  uint64_t Raw = 0;
  ioctl(Record->Fd, BLKGETSIZE64, &Raw);
  EXPECT_EQ(Record->DeviceSize, Whole) << "the device says " << Raw << " bytes";
  EXPECT_NE(fcntl(Record->Fd, F_GETFL) & O_DIRECT, 0);
  LONG High = 0;
  EXPECT_EQ(SetFilePointer(Device.Get(), 0, &High, FILE_END), (DWORD)Whole);

  Buffer Bytes(4 * Case.SectorSize);
  DWORD Read = 0;
  ASSERT_TRUE(SeekTo(Device.Get(), 0));
  ASSERT_TRUE(ReadFile(Device.Get(), Bytes.Data(), 3 * Case.SectorSize, &Read, nullptr))
      << strerror((int)GetLastError());
  EXPECT_EQ(Read, 3 * Case.SectorSize);
  EXPECT_EQ(std::vector<unsigned char>(Bytes.Data(), Bytes.Data() + Read), Pattern(0, Read));

  ASSERT_TRUE(SeekTo(Device.Get(), Whole - Case.SectorSize));
  ASSERT_TRUE(ReadFile(Device.Get(), Bytes.Data(), 4 * Case.SectorSize, &Read, nullptr))
      << strerror((int)GetLastError());
  EXPECT_EQ(Read, Case.SectorSize);
  EXPECT_EQ(std::vector<unsigned char>(Bytes.Data(), Bytes.Data() + Read),
            Pattern(Whole - Case.SectorSize, Read));
  EXPECT_EQ(PositionOf(Device.Get()), Whole);

  Read = 99;
  EXPECT_TRUE(ReadFile(Device.Get(), Bytes.Data(), Case.SectorSize, &Read, nullptr));
  EXPECT_EQ(Read, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    , FilesDeviceSize,
    testing::Values(DEVICE_CASE{"Sectors512", 512, (1u << 20) + 3 * 512},
                    // Not a multiple of 4096: the partial block is no part of the device.
                    DEVICE_CASE{"Sectors4096OddImage", 4096, 100 * 4096 + 1536}),
    [](const testing::TestParamInfo<DEVICE_CASE>& Info) { return Info.param.Name; });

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
// drive opens run in a fresh process so that the new loop device is in it.
TEST(FilesDevice, DriveLettersOpenTheNodeForReadingOnly) {
  REQUIRE_FILE_SYSTEM(FsKind::Ext4);
  LoopImage Loop(Pattern(0, 3u << 20));
  ASSERT_TRUE(Loop.Attached()) << Loop.Error();

  const std::string Self = ThisProgram();
  ASSERT_FALSE(Self.empty());
  std::string Output;
  int Status = Shell("SPINCHK_FILES_TEST_DEVICE=" + Quoted(Loop.Device()) + " " + Quoted(Self) +
                       " --gtest_also_run_disabled_tests"
                       " --gtest_filter=FilesDriveChild.DISABLED_OpensTheLetterOf",
                   &Output);
  EXPECT_EQ(Status, 0) << Output;
  EXPECT_NE(Output.find("[  PASSED  ] 1 test"), std::string::npos) << Output;
}

// Run only by the test above, in its own process.
TEST(FilesDriveChild, DISABLED_OpensTheLetterOf) {
  const char* Device = getenv("SPINCHK_FILES_TEST_DEVICE");
  ASSERT_NE(Device, nullptr);
  char Letter = 0;
  for (char L = 'A'; L <= 'Z' && Letter == 0; L++) {
    const POSIX_DRIVE* Drive = FindDrive(L);
    if (Drive != nullptr && Drive->Target == Device) Letter = L;
  }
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

// A device that shrinks after it was opened (its backing file cut, the loop
// device told to look again): what lies between the new end and the size
// seen at open is not data, and a read of it fails, through the cache or not.
TEST(FilesDevice, ReadsOfADeviceThatShrankFail) {
  REQUIRE_FILE_SYSTEM(FsKind::Ext4);
  const uint64_t Before = 4u << 20, After = 1u << 20;
  LoopImage Loop(Pattern(0, Before));
  ASSERT_TRUE(Loop.Attached()) << Loop.Error();
  Owned Direct(OpenForReading(Loop.Device(), FILE_FLAG_NO_BUFFERING));
  Owned Cached(OpenForReading(Loop.Device()));
  ASSERT_TRUE(Direct.Valid() && Cached.Valid()) << strerror((int)GetLastError());
  ASSERT_EQ(ToPosixHandle(Direct.Get())->DeviceSize, Before);

  ASSERT_EQ(truncate(Loop.Image().c_str(), (off_t)After), 0) << strerror(errno);
  std::string Output;
  ASSERT_EQ(Shell("losetup -c " + Quoted(Loop.Device()), &Output), 0) << Output;
  uint64_t Now = 0;
  ASSERT_EQ(ioctl(ToPosixHandle(Direct.Get())->Fd, BLKGETSIZE64, &Now), 0);
  ASSERT_EQ(Now, After) << "the loop device did not shrink";

  struct CASE {
    uint64_t Offset;
    BOOL Ok;
    DWORD Read;  // what arrived, failed or not
  } Cases[] = {
      {0, TRUE, 65536},                     // still there
      {After - 32768, FALSE, 32768},        // runs into the lost part
      {After, FALSE, 0},                    // starts at the new end
      {2u << 20, FALSE, 0},                 // well inside the lost part
      {Before - 512, FALSE, 0},             // the last sector seen at open
      {Before, TRUE, 0},                    // the end seen at open: nothing, as before
  };
  Buffer Bytes(65536);
  for (const Owned* Handle : {&Direct, &Cached}) {
    const char* Kind = Handle == &Direct ? "unbuffered" : "cached";
    for (const CASE& Case : Cases) {
      ASSERT_TRUE(SeekTo(Handle->Get(), Case.Offset));
      SetLastError(0);
      DWORD Read = 99;
      EXPECT_EQ(ReadFile(Handle->Get(), Bytes.Data(), 65536, &Read, nullptr), Case.Ok)
          << Kind << " read at " << Case.Offset;
      EXPECT_EQ(GetLastError(), Case.Ok ? 0u : (DWORD)ENXIO) << Kind << " read at " << Case.Offset;
      EXPECT_EQ(Read, Case.Read) << Kind << " read at " << Case.Offset;
      EXPECT_EQ(std::vector<unsigned char>(Bytes.Data(), Bytes.Data() + Read),
                Pattern(Case.Offset, Read))
          << Kind << " read at " << Case.Offset;
    }
  }
}

// Removes the partitions made visible on a device, whatever way a test ends.
class PartitionsShown {
 public:
  explicit PartitionsShown(std::string Device) : Device_(std::move(Device)) {}
  ~PartitionsShown() { Shell("partx -d " + Quoted(Device_)); }
  PartitionsShown(const PartitionsShown&) = delete;
  PartitionsShown& operator=(const PartitionsShown&) = delete;

 private:
  std::string Device_;
};

// A dump named with the drive's own device, or with a partition of it, is
// open for writing before the drive opens: the drive is refused then, so
// that it cannot be written over. The disk's partition table is written but
// its partition made visible only after the child has taken its drive
// table, so that the whole disk has a letter and its partition a node.
TEST(FilesDevice, DriveIsRefusedWhileThisProcessCanWriteOverIt) {
  REQUIRE_FILE_SYSTEM(FsKind::Ext4);
  REQUIRE_OR_SKIP(HaveCommands("sfdisk partx"), "needs sfdisk and partx (util-linux)");
  LoopImage Disk(Pattern(0, 8u << 20));
  ASSERT_TRUE(Disk.Attached()) << Disk.Error();
  PartitionsShown Cleanup(Disk.Device());
  LoopImage Other(Pattern(0, 2u << 20));
  ASSERT_TRUE(Other.Attached()) << Other.Error();
  std::string Output;
  ASSERT_EQ(Shell("printf 'start=2048, size=8192\\n' | sfdisk -q --no-reread " +
                      Quoted(Disk.Device()),
                  &Output),
            0)
      << Output;
  const std::vector<unsigned char> Before = ReadWholeFile(Disk.Image());

  const std::string Self = ThisProgram();
  ASSERT_FALSE(Self.empty());
  int Status = Shell("SPINCHK_FILES_TEST_DEVICE=" + Quoted(Disk.Device()) +
                         " SPINCHK_FILES_TEST_OTHER=" + Quoted(Other.Device()) + " " +
                         Quoted(Self) +
                         " --gtest_also_run_disabled_tests"
                         " --gtest_filter=FilesDriveChild.DISABLED_RefusedWhileHeldForWriting",
                     &Output);
  EXPECT_EQ(Status, 0) << Output;
  EXPECT_NE(Output.find("[  PASSED  ] 1 test"), std::string::npos) << Output;
  EXPECT_TRUE(ReadWholeFile(Disk.Image()) == Before) << "the disk was written";
}

// Run only by the test above, in its own process.
TEST(FilesDriveChild, DISABLED_RefusedWhileHeldForWriting) {
  const char* Device = getenv("SPINCHK_FILES_TEST_DEVICE");
  const char* Other = getenv("SPINCHK_FILES_TEST_OTHER");
  ASSERT_TRUE(Device != nullptr && Other != nullptr);
  char Letter = 0;
  for (char L = 'A'; L <= 'Z' && Letter == 0; L++) {
    const POSIX_DRIVE* Drive = FindDrive(L);
    if (Drive != nullptr && Drive->Target == Device) Letter = L;
  }
  ASSERT_NE(Letter, 0) << Device << " has no drive letter";
  char Path[] = "\\\\.\\Z:";
  Path[4] = Letter;
  auto OpenTheDrive = [&] {
    return CreateFileA(Path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_NO_BUFFERING, nullptr);
  };
  auto ExpectRefused = [&](const char* While) {
    SetLastError(0);
    HANDLE Drive = OpenTheDrive();
    EXPECT_EQ(Drive, INVALID_HANDLE_VALUE) << While;
    EXPECT_EQ(GetLastError(), (DWORD)EBUSY) << While;
    if (Drive != INVALID_HANDLE_VALUE) CloseHandle(Drive);
  };
  auto ExpectOpens = [&](const char* While) {
    Owned Drive(OpenTheDrive());
    EXPECT_TRUE(Drive.Valid()) << While << ": " << strerror((int)GetLastError());
  };

  {
    Owned Dump(OpenDump(Device));
    ASSERT_TRUE(Dump.Valid()) << strerror((int)GetLastError());
    ExpectRefused("its own device is open for writing");
  }
  ExpectOpens("that handle is closed");
  {
    Owned Reader(OpenForReading(Device));
    ASSERT_TRUE(Reader.Valid());
    ScratchDir Dir;
    Owned File(OpenDump((Dir.Path() / "dump.img").string()));
    Owned Elsewhere(OpenDump(Other));
    ASSERT_TRUE(File.Valid() && Elsewhere.Valid()) << strerror((int)GetLastError());
    ExpectOpens("it is only read, and a file and another device are written");
  }

  std::string Output;
  ASSERT_EQ(Shell("partx -a " + Quoted(std::string(Device)), &Output), 0) << Output;
  const std::string Partition = std::string(Device) + "p1";
  for (int Try = 0; Try < 100 && access(Partition.c_str(), F_OK) != 0; Try++)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  {
    Owned Dump(OpenDump(Partition));
    ASSERT_TRUE(Dump.Valid()) << Partition << ": " << strerror((int)GetLastError());
    ExpectRefused("a partition of it is open for writing");
  }
  ExpectOpens("the partition is closed");
}

// Past the file size limit (ulimit -f) a write fails with EFBIG, which the
// program can report, instead of the signal killing it. In a child process,
// since the limit holds for the whole process.
TEST(FilesWriteLimit, PastTheFileSizeLimitAWriteFailsInsteadOfKilling) {
  ScratchDir Dir;
  const std::string Name = (Dir.Path() / "dump.img").string();
  const DWORD Limit = 256u << 10, Size = 192u << 10;
  std::vector<unsigned char> Data = Pattern(0, 2 * Size);
  Buffer Bytes(2 * Size);
  memcpy(Bytes.Data(), Data.data(), 2 * Size);
  fflush(nullptr);
  pid_t Child = fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    struct rlimit Cap = {Limit, Limit};
    if (setrlimit(RLIMIT_FSIZE, &Cap) != 0) _exit(10);
    HANDLE Dump = OpenDump(Name);
    if (Dump == INVALID_HANDLE_VALUE) _exit(11);
    DWORD Written = 0;
    if (!WriteFile(Dump, Bytes.Data(), Size, &Written, nullptr) || Written != Size) _exit(12);
    // The second one goes in up to the limit, then fails.
    if (WriteFile(Dump, Bytes.Data() + Size, Size, &Written, nullptr)) _exit(13);
    if (GetLastError() != (DWORD)EFBIG) _exit(14);
    if (Written != Limit - Size) _exit(15);
    // A reservation past the limit fails the same way.
    if (!SeekTo(Dump, 2 * Limit) || SetEndOfFile(Dump)) _exit(16);
    if (GetLastError() != (DWORD)EFBIG) _exit(17);
    _exit(FlushFileBuffers(Dump) && CloseHandle(Dump) ? 0 : 18);
  }
  int Status = 0;
  ASSERT_EQ(waitpid(Child, &Status, 0), Child);
  ASSERT_FALSE(WIFSIGNALED(Status)) << "killed by signal " << WTERMSIG(Status);
  ASSERT_TRUE(WIFEXITED(Status));
  EXPECT_EQ(WEXITSTATUS(Status), 0) << "step that failed, from 10 on";
  EXPECT_EQ(ReadWholeFile(Name), Pattern(0, Limit));
}

// A disk with a bad stretch, served by the fault-injecting FUSE file system
// under a loop device.
class FaultDisk {
 public:
  FaultDisk(const fs::path& Image, const std::string& Bad) {
    const std::string Self = ThisProgram();
    if (Self.empty()) {
      Error_ = "cannot tell where this test program lies";
      return;
    }
    fs::path Binary = fs::path(Self).parent_path().parent_path() / "faultdisk" / "faultdisk";
    if (access(Binary.c_str(), X_OK) != 0) {
      Error_ = "needs the faultdisk binary (built when libfuse3 is found): " + Binary.string();
      return;
    }
    Mount_ = Image.parent_path() / "fault";
    fs::create_directory(Mount_);
    Daemon_ = fork();
    if (Daemon_ == 0) {
      int Null = open("/dev/null", O_RDWR);
      dup2(Null, 0);
      dup2(Null, 1);
      execl(Binary.c_str(), Binary.c_str(), Image.c_str(), Mount_.c_str(), "--bad", Bad.c_str(),
            (char*)nullptr);
      _exit(127);
    }
    for (int Try = 0; Try < 500 && !Mounted(); Try++)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!Mounted()) Error_ = "faultdisk did not mount";
  }
  ~FaultDisk() {
    if (Daemon_ <= 0) return;
    for (int Try = 0; Try < 50 && Mounted(); Try++) {
      if (Shell("fusermount3 -u " + Quoted(Mount_.string())) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(Daemon_, SIGTERM);
    waitpid(Daemon_, nullptr, 0);
    if (Mounted()) Shell("umount -l " + Quoted(Mount_.string()));
  }
  FaultDisk(const FaultDisk&) = delete;
  FaultDisk& operator=(const FaultDisk&) = delete;

  bool Ready() const { return Error_.empty() && Daemon_ > 0; }
  const std::string& Error() const { return Error_; }
  fs::path Disk() const { return Mount_ / "disk"; }

 private:
  bool Mounted() const {
    std::ifstream Info("/proc/self/mountinfo");
    std::string Line;
    while (std::getline(Info, Line))
      if (Line.find(" " + Mount_.string() + " ") != std::string::npos) return true;
    return false;
  }
  fs::path Mount_;
  pid_t Daemon_ = -1;
  std::string Error_;
};

TEST(FilesDevice, ReadErrorIsReportedWithItsCode) {
  REQUIRE_FILE_SYSTEM(FsKind::Ext4);
  REQUIRE_OR_SKIP(access("/dev/fuse", F_OK) == 0 && HaveCommands("fusermount3"),
                  "needs FUSE (/dev/fuse, fusermount3)");
  ScratchDir Dir;
  fs::path Image = Dir.Path() / "disk.img";
  ASSERT_TRUE(WriteWholeFile(Image, Pattern(0, 2u << 20)));
  FaultDisk Faulty(Image, "1048576:4096");
  REQUIRE_OR_SKIP(Faulty.Error().find("needs") != 0, Faulty.Error());
  ASSERT_TRUE(Faulty.Ready()) << Faulty.Error();
  {
    LoopDevice Loop(Faulty.Disk());
    ASSERT_TRUE(Loop.Attached()) << Loop.Error();
    Owned Device(OpenForReading(Loop.Device(), FILE_FLAG_NO_BUFFERING));
    ASSERT_TRUE(Device.Valid()) << strerror((int)GetLastError());

    Buffer Bytes(65536);
    DWORD Read = 0;
    ASSERT_TRUE(SeekTo(Device.Get(), 0));
    EXPECT_TRUE(ReadFile(Device.Get(), Bytes.Data(), 65536, &Read, nullptr));
    EXPECT_EQ(Read, 65536u);
    ASSERT_TRUE(SeekTo(Device.Get(), (1u << 20) - 32768));
    SetLastError(0);
    EXPECT_FALSE(ReadFile(Device.Get(), Bytes.Data(), 65536, &Read, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)EIO);
    ASSERT_TRUE(SeekTo(Device.Get(), (1u << 20) + 65536));
    EXPECT_TRUE(ReadFile(Device.Get(), Bytes.Data(), 65536, &Read, nullptr));
    EXPECT_EQ(std::vector<unsigned char>(Bytes.Data(), Bytes.Data() + Read),
              Pattern((1u << 20) + 65536, 65536));
  }
}

}  // namespace
