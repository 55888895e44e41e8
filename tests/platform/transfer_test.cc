// Reads through the layer's handles: a file's end, a block device's last
// whole sector, a device that shrank while open, and a disk that returns
// I/O errors (the fault-injecting FUSE disk under a loop device).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "file_support.h"

namespace {

using namespace file_test;

// ---------------------------------------------------------------------------
// Files.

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
  EXPECT_TRUE(Record->IsDrive);  // read as a drive is: by the path of its device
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
