// File ends: growing reserves the space and shrinking cuts, a full file
// system shows at the end of file and at the write, and a write past the
// file size limit fails instead of killing the process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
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
// File ends on each kind of file system.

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

}  // namespace
