// The write-back of unbuffered writes: exact images whatever the write sizes,
// their order and the file system (streamed where it takes direct I/O: the
// scratch directory's, ext4, xfs, block devices with 512- and 4096-byte
// sectors; through the cache where it does not: tmpfs, ext4 with
// data=journal), little of the image left in the page cache, a full disk
// reported by the write it belongs to, and every write that lost bytes after
// its call returned counted by a failed call later.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "file_support.h"

namespace {

using namespace file_test;

const DWORD kCylinder = 255 * 63 * 512;  // 8,225,280: not a whole number of 4 KiB blocks
const DWORD kFloppyCylinder = 2 * 18 * 512;

bool WriteAt(HANDLE Handle, uint64_t Offset, const std::vector<unsigned char>& Data,
             DWORD* Written = nullptr) {
  DWORD Count = 0;
  bool Ok = SeekTo(Handle, Offset) &&
            WriteFile(Handle, Data.data(), (DWORD)Data.size(), &Count, nullptr);
  if (Written != nullptr) *Written = Count;
  return Ok;
}

std::string Why() { return strerror((int)GetLastError()); }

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
  ASSERT_TRUE(Dump.Valid()) << Why();

  Buffer Cylinder(Case.WriteSize, Case.Skew);
  ASSERT_NE(Cylinder.Data(), nullptr);
  for (int K = 0; K < Case.Writes; K++) {
    uint64_t Offset = (uint64_t)K * Case.WriteSize;
    std::vector<unsigned char> Data = Pattern(Offset, Case.WriteSize);
    memcpy(Cylinder.Data(), Data.data(), Case.WriteSize);
    ASSERT_TRUE(SeekTo(Dump.Get(), Offset));
    DWORD Written = 0;
    ASSERT_TRUE(WriteFile(Dump.Get(), Cylinder.Data(), Case.WriteSize, &Written, nullptr))
        << "cylinder " << K << ": " << Why();
    ASSERT_EQ(Written, Case.WriteSize) << "cylinder " << K;
    ASSERT_EQ(PositionOf(Dump.Get()), Offset + Case.WriteSize);
  }
  EXPECT_TRUE(FlushFileBuffers(Dump.Get())) << Why();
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
        // whole 4 KiB blocks, sizes no sector size divides, and one larger
        // than the bounce buffer holds, from memory on a page and off it.
        WRITE_CASE{FsKind::Scratch, kCylinder, 5, 0},
        WRITE_CASE{FsKind::Scratch, kFloppyCylinder, 40, 0},
        WRITE_CASE{FsKind::Scratch, 1000, 30, 1}, WRITE_CASE{FsKind::Tmpfs, kCylinder, 3, 0},
        WRITE_CASE{FsKind::Tmpfs, kFloppyCylinder, 40, 0},
        WRITE_CASE{FsKind::Tmpfs, 12288, 20, 512}, WRITE_CASE{FsKind::Ext4, kCylinder, 5, 0},
        WRITE_CASE{FsKind::Ext4, kFloppyCylinder, 80, 0}, WRITE_CASE{FsKind::Ext4, 4194304, 3, 0},
        WRITE_CASE{FsKind::Ext4, 4194304, 3, 512}, WRITE_CASE{FsKind::Ext4, 12288, 20, 1},
        WRITE_CASE{FsKind::Ext4, 1000, 30, 0}, WRITE_CASE{FsKind::Ext4, (70u << 20) + 512, 2, 0},
        WRITE_CASE{FsKind::Ext4, (3u << 20) + 1000, 3, 1},
        WRITE_CASE{FsKind::Xfs, kCylinder, 5, 0}, WRITE_CASE{FsKind::Xfs, kFloppyCylinder, 80, 0},
        WRITE_CASE{FsKind::Xfs, 1000, 30, 1}, WRITE_CASE{FsKind::Ext4Journal, kCylinder, 3, 0},
        WRITE_CASE{FsKind::Ext4Journal, kFloppyCylinder, 40, 0}),
    WriteCaseName);

// Writes out of order, rewrites at offsets off any block (as a second pass
// over failed cylinders makes them), a hole, reads and a cut end between
// them: the file must always read as the same operations on a plain array.
class FilesWriteOrder : public testing::TestWithParam<FsKind> {};

TEST_P(FilesWriteOrder, AnyOrderOfWritesReadsAndEndsGivesTheModelsBytes) {
  REQUIRE_FILE_SYSTEM(GetParam());
  TestFileSystem Fs(GetParam(), 128u << 20);
  ASSERT_TRUE(Fs.Ready()) << Fs.Error();
  std::string Name = (Fs.Dir() / "dump.img").string();
  Owned Dump(CreateFileA(Name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                         kDumpFlags, nullptr));
  ASSERT_TRUE(Dump.Valid()) << Why();

  std::vector<unsigned char> Model;
  uint64_t Seed = 1;
  auto Write = [&](uint64_t Offset, size_t Count) {
    std::vector<unsigned char> Data = Pattern(Offset * 7 + Seed++, Count);
    DWORD Written = 0;
    ASSERT_TRUE(WriteAt(Dump.Get(), Offset, Data, &Written)) << Offset << ": " << Why();
    ASSERT_EQ(Written, Count);
    if (Model.size() < Offset + Count) Model.resize(Offset + Count);
    std::copy(Data.begin(), Data.end(), Model.begin() + (ptrdiff_t)Offset);
  };
  auto Read = [&](uint64_t Offset, size_t Count) {
    std::vector<unsigned char> Got(Count);
    DWORD Moved = 0;
    ASSERT_TRUE(SeekTo(Dump.Get(), Offset));
    ASSERT_TRUE(ReadFile(Dump.Get(), Got.data(), (DWORD)Count, &Moved, nullptr)) << Why();
    ASSERT_EQ(Moved, Count);
    ASSERT_TRUE(std::equal(Got.begin(), Got.end(), Model.begin() + (ptrdiff_t)Offset))
        << "read at " << Offset;
  };
  auto EndAt = [&](uint64_t End) {
    ASSERT_TRUE(SeekTo(Dump.Get(), End));
    ASSERT_TRUE(SetEndOfFile(Dump.Get())) << Why();
    Model.resize(End);
  };

  const uint64_t C = kCylinder;
  for (int K = 0; K < 3; K++) Write(K * C, C);
  Read(3 * C - 3000, 3000);             // reaches into the bytes short of a block
  Write(3 * C, C);                      // goes on right after the read
  Write(C + 512, 1000);                 // inside a cylinder already written
  Write(4 * C, C);
  Write(6 * C, C);                      // leaves a hole
  Write(2 * C + 100, 10);               // smaller than a block
  Read(C, 2 * C);
  EndAt(6 * C + 4096 * 100 + 7);        // cuts into the last cylinder
  Write(6 * C + 4096 * 100 + 7, 5000);  // and goes on from the new end
  Write(0, 4096);                       // a whole block at the start
  ASSERT_TRUE(FlushFileBuffers(Dump.Get())) << Why();
  EXPECT_EQ(fs::file_size(Name), Model.size());
  EXPECT_TRUE(ReadWholeFile(Name) == Model) << "the file is not the model's bytes";
  EXPECT_TRUE(FlushFileBuffers(Dump.Get())) << Why();
}

INSTANTIATE_TEST_SUITE_P(, FilesWriteOrder,
                         testing::Values(FsKind::Ext4, FsKind::Xfs, FsKind::Tmpfs),
                         [](const testing::TestParamInfo<FsKind>& Info) {
                           return FsName(Info.param);
                         });

// ---------------------------------------------------------------------------
// The page cache.

// A long unbuffered dump must not fill the page cache with the image: a
// streamed one leaves nothing there (its descriptor is O_DIRECT throughout),
// and one through the cache is pushed out and dropped as the writes go.
TEST(FilesWriteCache, UnbufferedDumpLeavesLittleInTheCache) {
  struct CASE {
    FsKind Kind;
    bool Streams;
  } Kinds[] = {{FsKind::Ext4, true}, {FsKind::Xfs, true}, {FsKind::Ext4Journal, false}};
  const struct {
    DWORD WriteSize;
    int Writes;
  } Sizes[] = {{4194304, 20}, {kCylinder, 20}, {kFloppyCylinder, 2000}};
  for (const CASE& Kind : Kinds) {
    REQUIRE_FILE_SYSTEM(Kind.Kind);
    TestFileSystem Fs(Kind.Kind, 400u << 20);
    ASSERT_TRUE(Fs.Ready()) << Fs.Error();

    // The instrument first: a buffered write stays cached.
    std::string Plain = (Fs.Dir() / "plain.img").string();
    ASSERT_TRUE(WriteWholeFile(Plain, Pattern(0, 4u << 20)));
    ASSERT_GE(CachedBytes(Plain), 4u << 20) << "the cache cannot be seen here";

    for (const auto& Size : Sizes) {
      SCOPED_TRACE(std::string(FsName(Kind.Kind)) + ", " + std::to_string(Size.WriteSize) +
                   "-byte writes");
      // At most two units of 1 MiB and two writes through the cache; a
      // stream's few tail bytes at the flush.
      const uint64_t MostCached = Kind.Streams ? 8192 : 2 * ((1u << 20) + Size.WriteSize) + 8192;
      std::string Name = (Fs.Dir() / ("dump" + std::to_string(Size.WriteSize))).string();
      Owned Dump(OpenDump(Name));
      ASSERT_TRUE(Dump.Valid());
      Buffer Cylinder(Size.WriteSize);
      memset(Cylinder.Data(), 0x5A, Size.WriteSize);
      uint64_t MostSeen = 0;
      for (int K = 0; K < Size.Writes; K++) {
        ASSERT_TRUE(SeekTo(Dump.Get(), (uint64_t)K * Size.WriteSize));
        DWORD Written = 0;
        ASSERT_TRUE(WriteFile(Dump.Get(), Cylinder.Data(), Size.WriteSize, &Written, nullptr))
            << Why();
        bool Direct = fcntl(ToPosixHandle(Dump.Get())->Fd, F_GETFL) & O_DIRECT;
        ASSERT_EQ(Direct, Kind.Streams) << "write " << K;
        if (K % 50 == 0 || K + 1 == Size.Writes)
          MostSeen = std::max(MostSeen, CachedBytes(Name));
      }
      EXPECT_LE(MostSeen, MostCached);
      EXPECT_TRUE(FlushFileBuffers(Dump.Get()));
      EXPECT_LE(CachedBytes(Name), 8192u) << "the flush leaves the image in the cache";
      Dump.Reset();
      fs::remove(Name);
    }
  }
}

// Block devices as the image: writes of whole 512-byte sectors onto devices
// of 512- and 4096-byte sectors, the last one ending at the device's end,
// all past the device's cache; one past the end goes in up to it and fails.
TEST(FilesWriteDevice, BlockDevicesOfEitherSectorSizeTakeTheImageToTheirEnd) {
  REQUIRE_ROOT();
  for (uint32_t SectorSize : {512u, 4096u}) {
    SCOPED_TRACE(std::to_string(SectorSize) + "-byte sectors");
    const uint64_t Size = (24u << 20) + 3 * 4096;  // not a whole number of cylinders
    LoopImage Loop(std::vector<unsigned char>(Size), SectorSize);
    ASSERT_TRUE(Loop.Attached()) << Loop.Error();
    Owned Dump(OpenDump(Loop.Device()));
    ASSERT_TRUE(Dump.Valid()) << Why();
    for (uint64_t Offset = 0; Offset < Size; Offset += kCylinder) {
      size_t Count = (size_t)std::min<uint64_t>(kCylinder, Size - Offset);
      ASSERT_TRUE(WriteAt(Dump.Get(), Offset, Pattern(Offset, Count))) << Offset << ": " << Why();
    }
    EXPECT_LE(CachedBytes(Loop.Device()), 8192u);
    EXPECT_TRUE(FlushFileBuffers(Dump.Get())) << Why();
    DWORD Written = 0;
    EXPECT_FALSE(WriteAt(Dump.Get(), Size - 4096, Pattern(0, 8192), &Written));
    EXPECT_EQ(GetLastError(), (DWORD)ENOSPC);
    EXPECT_EQ(Written, 4096u);
    EXPECT_TRUE(FlushFileBuffers(Dump.Get())) << Why();
    Dump.Reset();
    std::vector<unsigned char> Expected = Pattern(0, (size_t)Size);
    std::copy_n(Pattern(0, 4096).begin(), 4096, Expected.end() - 4096);
    EXPECT_TRUE(ReadAt(Loop.Image().string(), 0, (size_t)Size) == Expected);
  }
}

// ---------------------------------------------------------------------------
// Failures.

// A file system that fills up in the middle of a streamed dump: the write
// that finds no room fails itself (not a later one) with what went in, and
// every write before it is in the file, whole.
class FilesWriteFull : public testing::TestWithParam<FsKind> {};

TEST_P(FilesWriteFull, TheWriteThatFindsNoRoomFailsAndTheOnesBeforeItAreWhole) {
  REQUIRE_FILE_SYSTEM(GetParam());
  TestFileSystem Fs(GetParam(), 64u << 20);
  ASSERT_TRUE(Fs.Ready()) << Fs.Error();
  // Leave room for a few cylinders and a bit.
  fs::path Filler = Fs.Dir() / "filler";
  struct statvfs Space;
  ASSERT_EQ(statvfs(Fs.Dir().c_str(), &Space), 0);
  uint64_t Free = (uint64_t)Space.f_bavail * Space.f_frsize;
  const uint64_t Room = 5 * (uint64_t)kCylinder + (3u << 20);
  ASSERT_GT(Free, Room);
  {
    int Fd = open(Filler.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(Fd, 0);
    ASSERT_EQ(fallocate(Fd, 0, 0, (off_t)(Free - Room)), 0) << strerror(errno);
    close(Fd);
  }
  std::string Name = (Fs.Dir() / "dump.img").string();
  Owned Dump(OpenDump(Name));
  ASSERT_TRUE(Dump.Valid());
  int K = 0;
  DWORD Written = 0;
  for (; K < 20; K++)
    if (!WriteAt(Dump.Get(), (uint64_t)K * kCylinder, Pattern((uint64_t)K * kCylinder, kCylinder),
                 &Written))
      break;
  ASSERT_LT(K, 20) << "the file system did not fill up";
  EXPECT_EQ(GetLastError(), (DWORD)ENOSPC);
  EXPECT_GE(K, 4) << "failed before the room was used";
  EXPECT_LT(Written, kCylinder);
  // Later writes find no room either, and say so themselves.
  EXPECT_FALSE(WriteAt(Dump.Get(), (uint64_t)(K + 1) * kCylinder, Pattern(0, kCylinder)));
  EXPECT_EQ(GetLastError(), (DWORD)ENOSPC);
  // Everything was reported: the flush has nothing more to say.
  EXPECT_TRUE(FlushFileBuffers(Dump.Get())) << Why();
  const uint64_t Whole = (uint64_t)K * kCylinder;
  EXPECT_TRUE(ReadAt(Name, 0, (size_t)Whole) == Pattern(0, (size_t)Whole));
  EXPECT_TRUE(ReadAt(Name, Whole, Written) == Pattern(Whole, Written));
}

INSTANTIATE_TEST_SUITE_P(, FilesWriteFull,
                         testing::Values(FsKind::Ext4, FsKind::Xfs, FsKind::Tmpfs),
                         [](const testing::TestParamInfo<FsKind>& Info) {
                           return FsName(Info.param);
                         });

// Streamed bytes that fail on their way to the disk after their write has
// returned: a later call must fail for every write that lost bytes, so that
// a caller counting failed writes never takes a damaged one for whole, and
// the flush fails too, as it would for a failed writeback. The
// disk is a loop device whose backing file lives on a small tmpfs that a
// filler file fills up, until it is removed; the writes after that succeed.
TEST(FilesWriteLate, EveryWriteThatLostBytesIsCountedByAFailedCall) {
  REQUIRE_FILE_SYSTEM(FsKind::Tmpfs);
  TestFileSystem Small(FsKind::Tmpfs, 6u << 20);
  ASSERT_TRUE(Small.Ready()) << Small.Error();
  fs::path Filler = Small.Dir() / "filler";
  ASSERT_TRUE(WriteWholeFile(Filler, std::vector<unsigned char>(5u << 20, 1)));
  fs::path Image = Small.Dir() / "disk.img";
  { std::ofstream Create(Image); }
  ASSERT_EQ(truncate(Image.c_str(), 16u << 20), 0);
  // Sectors of 4 KiB: a write's last bytes share a block with the next one's.
  LoopDevice Loop(Image, 4096);
  ASSERT_TRUE(Loop.Attached()) << Loop.Error();

  Owned Dump(OpenDump(Loop.Device()));
  ASSERT_TRUE(Dump.Valid()) << Why();
  // Each write more than a block, so that a block holds bytes of at most two.
  // 15 of them fill exactly the 256 blocks left on the tmpfs and 3584 bytes
  // of the next: the write whose blocks are all in fails as a whole, and with
  // it the last bytes of the write before it, which were in after their call.
  const DWORD Size = 17 * 4096 + 512;
  const int Writes = (int)((5u << 20) / Size);
  int Failed = 0, FirstFailed = -1;
  for (int K = 0; K < Writes; K++) {
    if (K == Writes / 2) fs::remove(Filler);  // about half of the first half finds no room
    if (!WriteAt(Dump.Get(), (uint64_t)K * Size, Pattern((uint64_t)K * Size, Size))) {
      EXPECT_EQ(GetLastError(), (DWORD)ENOSPC);
      Failed++;
      if (FirstFailed < 0) FirstFailed = K;
    }
  }
  // The flush says so too, once.
  SetLastError(0);
  EXPECT_FALSE(FlushFileBuffers(Dump.Get()));
  EXPECT_EQ(GetLastError(), (DWORD)ENOSPC);
  EXPECT_TRUE(FlushFileBuffers(Dump.Get())) << Why();
  Dump.Reset();
  std::vector<unsigned char> Device = ReadAt(Loop.Device(), 0, (size_t)Writes * Size);
  ASSERT_EQ(Device.size(), (size_t)Writes * Size);
  int Damaged = 0, FirstDamaged = -1;
  for (int K = 0; K < Writes; K++) {
    std::vector<unsigned char> Expected = Pattern((uint64_t)K * Size, Size);
    if (!std::equal(Expected.begin(), Expected.end(), Device.begin() + (ptrdiff_t)K * Size)) {
      Damaged++;
      if (FirstDamaged < 0) FirstDamaged = K;
      EXPECT_LT(K, Writes / 2 + 2) << "a write after the room came back is damaged";
    }
  }
  ASSERT_GT(Damaged, 0) << "nothing failed: the fixture did not fill the disk";
  const size_t Lost = 3584;
  ASSERT_TRUE(std::equal(Device.begin() + (ptrdiff_t)FirstDamaged * Size,
                         Device.begin() + (ptrdiff_t)((FirstDamaged + 1) * Size - Lost),
                         Pattern((uint64_t)FirstDamaged * Size, Size - Lost).begin()))
      << "the fixture did not fill the disk on a block boundary";
  EXPECT_GE(Failed, Damaged);
  // Reported soon: by the write after the one whose job failed at the latest.
  EXPECT_LE(FirstFailed, FirstDamaged + 2);
}

// A process that ends without flushing or closing its image (exit() from
// anywhere) still leaves every accepted byte in the file.
TEST(FilesWriteExit, AcceptedBytesReachTheFileWhenTheProcessExits) {
  REQUIRE_FILE_SYSTEM(FsKind::Ext4);
  TestFileSystem Fs(FsKind::Ext4, 64u << 20);
  ASSERT_TRUE(Fs.Ready()) << Fs.Error();
  const std::string Name = (Fs.Dir() / "dump.img").string();
  const int Writes = 3;
  fflush(nullptr);
  pid_t Child = fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    HANDLE Dump = OpenDump(Name);
    if (Dump == INVALID_HANDLE_VALUE) _exit(11);
    for (int K = 0; K < Writes; K++)
      if (!WriteAt(Dump, (uint64_t)K * kCylinder, Pattern((uint64_t)K * kCylinder, kCylinder)))
        _exit(12);
    exit(0);
  }
  int Status = 0;
  ASSERT_EQ(waitpid(Child, &Status, 0), Child);
  ASSERT_TRUE(WIFEXITED(Status));
  ASSERT_EQ(WEXITSTATUS(Status), 0) << "step that failed, from 11 on";
  EXPECT_TRUE(ReadWholeFile(Name) == Pattern(0, (size_t)Writes * kCylinder));
}

}  // namespace
