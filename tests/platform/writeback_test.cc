// The write-back of unbuffered writes: exact images whatever the write sizes
// and the file system (scratch directory, tmpfs, a loop-mounted ext4), little
// of the image left in the page cache, direct writes where they fit, and a
// writeback failure reported at the flush.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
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

}  // namespace
