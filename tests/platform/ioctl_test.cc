// The disk controls against real loop devices (as root), regular files and
// character devices; sysfs facts this machine cannot show (a CD-ROM, a
// removable disk) come from small fixture trees over a real loop device.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/handle.h"
#include "platform/posix/ioctl.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

using namespace test_support;

// Wrapped in do-while so that both checks act as one statement and take a semicolon at the call.
// Root comes first, so an ordinary user is told about that before any tool is looked for.
#define REQUIRE_LOOP_TOOLS()                                                            \
  do {                                                                                  \
    REQUIRE_OR_SKIP(geteuid() == 0, "needs root to attach loop devices");               \
    REQUIRE_OR_SKIP(HaveCommands("losetup partx sfdisk"),                               \
                    "needs losetup, partx and sfdisk (util-linux, fdisk)");             \
  } while (0)

// A device opened read-only with plain open(), in the layer's handle record.
class OpenedDevice {
 public:
  // Tries for about two seconds (50 times, 40 ms apart) and retries on any failure of open, so a
  // path that never opens costs the full wait. Nothing is reported from here; the caller has to
  // check IsOpen().
  explicit OpenedDevice(const std::string& Path) {
    // A partition's node may show up a moment after partx has added it.
    for (int Try = 0; Try < 50; ++Try) {
      Record_.Fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
      if (Record_.Fd >= 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    struct stat Status;
    // The && chain matters: Status is read only after fstat has filled it. A loop device or its
    // partition gives true; a regular file or /dev/null gives false and is still usable as an open
    // handle.
    Record_.IsBlockDevice = Record_.Fd >= 0 && fstat(Record_.Fd, &Status) == 0 &&
                            S_ISBLK(Status.st_mode);
  }
  ~OpenedDevice() {
    if (Record_.Fd >= 0) close(Record_.Fd);
  }
  // A copy would hold the same descriptor, and the second destructor would close a number that
  // might by then belong to another file.
  OpenedDevice(const OpenedDevice&) = delete;
  OpenedDevice& operator=(const OpenedDevice&) = delete;

  bool IsOpen() const { return Record_.Fd >= 0; }
  // The handle is the address of the record inside this object, so it is valid only while the
  // object lives, and changes made through Record() are seen by the next control.
  HANDLE Handle() { return &Record_; }
  POSIX_HANDLE& Record() { return Record_; }

 private:
  // The values are positional, so they have to follow the field order of POSIX_HANDLE.
  POSIX_HANDLE Record_{-1, false, false, 0, 0, 0, false};
};

// Outcome of one control, with the error taken at once so that later calls in the test cannot
// overwrite it.
struct CONTROL_RESULT {
  BOOL Ok;
  DWORD Error;
  DWORD Returned;
};

// Runs one control with a buffer of exactly the record's size, taken from the type of Out. Without
// SysRoot it goes through the public DeviceIoControl; with one it calls DeviceIoControlBelow, so
// that sysfs facts come from a fixture tree while the handle is still a real device.
template <typename Output>
CONTROL_RESULT Control(HANDLE Device, DWORD Code, Output* Out, const char* SysRoot = nullptr) {
  // An unlikely count, so that a control which never writes it is noticed: success must give the
  // record's size and failure must give 0.
  DWORD Returned = 12345;
  // Clears any error from earlier calls, so the value returned below belongs to this control.
  SetLastError(0);
  BOOL Ok = SysRoot == nullptr
                ? DeviceIoControl(Device, Code, nullptr, 0, Out, sizeof(*Out), &Returned, nullptr)
                : DeviceIoControlBelow(SysRoot, Device, Code, Out, sizeof(*Out), &Returned,
                                       nullptr);
  return {Ok, GetLastError(), Returned};
}

// Asks the kernel for the size in bytes without going through the controls under test, which gives
// the geometry test an independent figure. The result stays 0 if the ioctl fails.
uint64_t RawSize(HANDLE Device) {
  uint64_t Size = 0;
  ioctl(ToPosixHandle(Device)->Fd, BLKGETSIZE64, &Size);
  return Size;
}

// ---------------------------------------------------------------------------
// Geometry of whole loop devices.

struct GEOMETRY_CASE {
  // Also becomes the suffix of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* Name;
  uint64_t ImageBytes;
  uint32_t SectorSize;
  DWORD Heads;
  DWORD SectorsPerTrack;
  // Whole cylinders only; what is left over at the end of the device is not counted.
  LONGLONG Cylinders;
  MEDIA_TYPE Media;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in messages
// instead of the raw bytes of the struct.
void PrintTo(const GEOMETRY_CASE& Case, std::ostream* Out) { *Out << Case.Name; }

const uint64_t kBigCylinder = 255ull * 63 * 512;  // 8,225,280 bytes

// Apart from the floppy sizes, the rows expect 255 x 63 when at least one such cylinder fits, else
// 64 x 32, else 1 x 1. One sector less than 8,225,280 bytes is 8,224,768, which holds 7 whole
// cylinders of 1 MiB. With 4096-byte sectors the 64 x 32 cylinder grows to 8 MiB, so 1,474,560
// bytes falls through to 1 x 1 with 360 cylinders. The 1680K row has a floppy's layout, 2 x 21 x
// 80, but is reported as fixed media.
const GEOMETRY_CASE kGeometryCases[] = {
    // Every floppy format, each by its exact size.
    {"160K", 163840, 512, 1, 8, 40, F5_160_512},
    {"180K", 184320, 512, 1, 9, 40, F5_180_512},
    {"320K", 327680, 512, 2, 8, 40, F5_320_512},
    {"360K", 368640, 512, 2, 9, 40, F5_360_512},
    {"720K", 737280, 512, 2, 9, 80, F3_720_512},
    {"1200K", 1228800, 512, 2, 15, 80, F5_1Pt2_512},
    {"1440K", 1474560, 512, 2, 18, 80, F3_1Pt44_512},
    {"1680K_DMF", 1720320, 512, 2, 21, 80, FixedMedia},
    {"2880K", 2949120, 512, 2, 36, 80, F3_2Pt88_512},
    // One sector off a floppy size is no floppy.
    {"1440K_plus_sector", 1474560 + 512, 512, 64, 32, 1, FixedMedia},
    // Around the customary translations.
    {"100_cylinders_plus_sector", 100 * kBigCylinder + 512, 512, 255, 63, 100, FixedMedia},
    {"one_big_cylinder", kBigCylinder, 512, 255, 63, 1, FixedMedia},
    {"big_cylinder_less_sector", kBigCylinder - 512, 512, 64, 32, 7, FixedMedia},
    {"2M", 2 << 20, 512, 64, 32, 2, FixedMedia},
    {"1M", 1 << 20, 512, 64, 32, 1, FixedMedia},
    {"1M_less_sector", (1 << 20) - 512, 512, 1, 1, 2047, FixedMedia},
    {"tiny", 100 * 1024, 512, 1, 1, 200, FixedMedia},
    // 4096-byte sectors: cylinders scale with the sector, floppies do not apply.
    {"4K_1440K", 1474560, 4096, 1, 1, 360, FixedMedia},
    {"4K_odd_size", (10 << 20) + 1000, 4096, 64, 32, 1, FixedMedia},
    {"4K_100_cylinders", 100 * 255ull * 63 * 4096 + 3 * 4096, 4096, 255, 63, 100, FixedMedia},
};

class DiskGeometryTest : public ::testing::TestWithParam<GEOMETRY_CASE> {};

TEST_P(DiskGeometryTest, LoopDevice) {
  REQUIRE_LOOP_TOOLS();
  const GEOMETRY_CASE& Case = GetParam();
  // Scratch, Loop and Device are declared in this order because they are destroyed in reverse: the
  // descriptor is closed before the loop device goes, and the loop device goes before the
  // directory with its image.
  ScratchDir Scratch;
  ASSERT_FALSE(Scratch.Path().empty());
  fs::path Image = Scratch.Path() / "disk.img";
  ASSERT_TRUE(MakeImage(Image, Case.ImageBytes));
  LoopDevice Loop(Image, Case.SectorSize);
  ASSERT_TRUE(Loop.Attached()) << Loop.Error();
  OpenedDevice Device(Loop.Device());
  ASSERT_TRUE(Device.IsOpen()) << Loop.Device();

  DISK_GEOMETRY Geometry;
  // Filled with a pattern so that a field the control fails to set does not pass by chance.
  memset(&Geometry, 0xAA, sizeof(Geometry));
  CONTROL_RESULT Result = Control(Device.Handle(), IOCTL_DISK_GET_DRIVE_GEOMETRY, &Geometry);
  ASSERT_TRUE(Result.Ok) << "last error " << Result.Error;
  EXPECT_EQ(Result.Returned, sizeof(DISK_GEOMETRY));
  EXPECT_EQ(Geometry.BytesPerSector, Case.SectorSize);
  EXPECT_EQ(Geometry.TracksPerCylinder, Case.Heads);
  EXPECT_EQ(Geometry.SectorsPerTrack, Case.SectorsPerTrack);
  EXPECT_EQ(Geometry.Cylinders.QuadPart, Case.Cylinders);
  EXPECT_EQ(Geometry.MediaType, Case.Media);

  // Never more than the device holds in whole sectors.
  uint64_t Rounded = RawSize(Device.Handle()) / Case.SectorSize * Case.SectorSize;
  // The two checks below pin the count from both sides: the reported cylinders fit, and one more
  // would not. For big_cylinder_less_sector, 7 x 1,048,576 = 7,340,032 is within 8,224,768 bytes,
  // while 8 x 1,048,576 = 8,388,608 is beyond it.
  uint64_t Cylinder = (uint64_t)Case.Heads * Case.SectorsPerTrack * Case.SectorSize;
  EXPECT_LE((uint64_t)Geometry.Cylinders.QuadPart * Cylinder, Rounded);
  EXPECT_GT(((uint64_t)Geometry.Cylinders.QuadPart + 1) * Cylinder, Rounded);
}

INSTANTIATE_TEST_SUITE_P(Sizes, DiskGeometryTest, ::testing::ValuesIn(kGeometryCases),
                         [](const ::testing::TestParamInfo<GEOMETRY_CASE>& Info) {
                           return std::string(Info.param.Name);
                         });

// ---------------------------------------------------------------------------
// Partition information.

TEST(PartitionInfoTest, WholeDiskGivesRawLength) {
  REQUIRE_LOOP_TOOLS();
  struct CASE {
    uint64_t ImageBytes;
    uint32_t SectorSize;
    uint64_t Length;  // BLKGETSIZE64: whole 512-byte units of the file
  };
  // In the second row the 1000 extra bytes hold one whole 512-byte unit, and the other 488 are
  // lost. The geometry control rounds such a device down to 4096-byte sectors; the partition
  // length does not.
  const CASE Cases[] = {
      {100 * kBigCylinder + 512, 512, 100 * kBigCylinder + 512},
      // Not a multiple of the 4096-byte sector: the odd length, unrounded.
      {(10 << 20) + 1000, 4096, (10 << 20) + 512},
  };
  for (const CASE& Case : Cases) {
    SCOPED_TRACE(Case.ImageBytes);
    ScratchDir Scratch;
    fs::path Image = Scratch.Path() / "disk.img";
    ASSERT_TRUE(MakeImage(Image, Case.ImageBytes));
    LoopDevice Loop(Image, Case.SectorSize);
    ASSERT_TRUE(Loop.Attached()) << Loop.Error();
    OpenedDevice Device(Loop.Device());
    ASSERT_TRUE(Device.IsOpen());

    PARTITION_INFORMATION Partition;
    // Most of the values expected below are 0 or FALSE, so the record must not start out as zeros:
    // the pattern shows that the control really wrote them.
    memset(&Partition, 0xAA, sizeof(Partition));
    CONTROL_RESULT Result = Control(Device.Handle(), IOCTL_DISK_GET_PARTITION_INFO, &Partition);
    ASSERT_TRUE(Result.Ok) << "last error " << Result.Error;
    EXPECT_EQ(Result.Returned, sizeof(PARTITION_INFORMATION));
    EXPECT_EQ((uint64_t)Partition.PartitionLength.QuadPart, Case.Length);
    EXPECT_EQ(Partition.StartingOffset.QuadPart, 0);
    EXPECT_EQ(Partition.PartitionNumber, 0u);
    EXPECT_EQ(Partition.HiddenSectors, 0u);
    EXPECT_EQ(Partition.PartitionType, 0);
    EXPECT_EQ(Partition.BootIndicator, FALSE);
    EXPECT_EQ(Partition.RecognizedPartition, TRUE);
    EXPECT_EQ(Partition.RewritePartition, FALSE);
  }
}

// A primary and a logical partition (number 5, inside an extended one), at
// both sector sizes; the table counts in the device's own sectors.
TEST(PartitionInfoTest, PartitionsOfLoopDevice) {
  REQUIRE_LOOP_TOOLS();
  for (uint32_t SectorSize : {512u, 4096u}) {
    SCOPED_TRACE(SectorSize);
    ScratchDir Scratch;
    fs::path Image = Scratch.Path() / "disk.img";
    // 65,536 sectors at either size: 32 MiB with 512-byte sectors, 256 MiB with 4096. The extended
    // partition ends at sector 40,960, so the whole table fits.
    ASSERT_TRUE(MakeImage(Image, 64ull * SectorSize * 1024));
    LoopDevice Loop(Image, SectorSize);
    ASSERT_TRUE(Loop.Attached()) << Loop.Error();
    // The third entry starts at 10240, inside the extended partition's range of 8192 to 40959,
    // which makes it logical. Logical partitions of a DOS table are numbered from 5, so it is
    // number 5 although it is the third line.
    ASSERT_TRUE(Loop.Partition("label: dos\\n"
                               "start=2048, size=4096, type=83\\n"
                               "start=8192, size=32768, type=5\\n"
                               "start=10240, size=6144, type=83\\n",
                               {1, 5}))
        << Loop.Error();

    struct PART {
      int Number;
      uint64_t Start;  // in the device's sectors
      uint64_t Sectors;
    };
    for (PART Part : {PART{1, 2048, 4096}, PART{5, 10240, 6144}}) {
      SCOPED_TRACE(Part.Number);
      // A loop partition's node is the disk's name with "p" and the number, as in loop0p5. It may
      // not exist yet, which the constructor's retries allow for.
      OpenedDevice Device(Loop.Device() + "p" + std::to_string(Part.Number));
      ASSERT_TRUE(Device.IsOpen()) << "no node for partition " << Part.Number;
      PARTITION_INFORMATION Partition;
      CONTROL_RESULT Result = Control(Device.Handle(), IOCTL_DISK_GET_PARTITION_INFO, &Partition);
      ASSERT_TRUE(Result.Ok) << "last error " << Result.Error;
      EXPECT_EQ((uint64_t)Partition.StartingOffset.QuadPart, Part.Start * SectorSize);
      EXPECT_EQ((uint64_t)Partition.PartitionLength.QuadPart, Part.Sectors * SectorSize);
      EXPECT_EQ(Partition.PartitionNumber, (DWORD)Part.Number);
      // HiddenSectors counts the device's own sectors, while the start file in sysfs counts
      // 512-byte units. At 4096-byte sectors partition 1 starts at unit 16384 there, yet 2048 is
      // expected here; the 512-byte run alone would not show a mix-up.
      EXPECT_EQ(Partition.HiddenSectors, (DWORD)Part.Start);
      EXPECT_EQ(Partition.RecognizedPartition, TRUE);

      // The partition is a device of its own size.
      DISK_GEOMETRY Geometry;
      ASSERT_TRUE(Control(Device.Handle(), IOCTL_DISK_GET_DRIVE_GEOMETRY, &Geometry).Ok);
      EXPECT_EQ(Geometry.BytesPerSector, SectorSize);
      // Built from the heads and sectors just returned, so only the cylinder count is checked
      // here, not the choice of translation. It must follow the partition's size, not the disk's:
      // partition 1 at 512-byte sectors is 2 MiB, or 2 cylinders of 64 x 32.
      uint64_t Cylinder =
          (uint64_t)Geometry.TracksPerCylinder * Geometry.SectorsPerTrack * SectorSize;
      EXPECT_EQ((uint64_t)Geometry.Cylinders.QuadPart, Part.Sectors * SectorSize / Cylinder);
    }
  }
}

// ---------------------------------------------------------------------------
// Failures.

// The record is left as it was and the count is 0 whenever a control fails.
void ExpectFailure(HANDLE Device, DWORD Code, DWORD OutSize, DWORD Expected,
                   LPOVERLAPPED Overlapped = nullptr) {
  // Larger than both records (24 and 32 bytes), so a write beyond OutSize is caught as well.
  // OutSize must not exceed these 64 bytes.
  unsigned char Out[64];
  memset(Out, 0xAA, sizeof(Out));
  DWORD Returned = 12345;
  SetLastError(0);
  EXPECT_FALSE(DeviceIoControl(Device, Code, nullptr, 0, Out, OutSize, &Returned, Overlapped));
  EXPECT_EQ(GetLastError(), Expected);
  EXPECT_EQ(Returned, 0u);
  // ASSERT rather than EXPECT stops at the first changed byte; it leaves only this helper, and the
  // calling test goes on.
  for (unsigned char Byte : Out) ASSERT_EQ(Byte, 0xAA);
}

TEST(DeviceControlFailureTest, NotABlockDevice) {
  ScratchDir Scratch;
  fs::path File = Scratch.Path() / "plain.img";
  ASSERT_TRUE(MakeImage(File, 1474560));  // a floppy's size, but a file
  for (const std::string& Path : {File.string(), std::string("/dev/null")}) {
    SCOPED_TRACE(Path);
    OpenedDevice Device(Path);
    ASSERT_TRUE(Device.IsOpen());
    // The size passed is the larger record's, enough for the geometry as well, so ENOTTY can only
    // come from the kind of file and not from a short buffer.
    for (DWORD Code : {IOCTL_DISK_GET_DRIVE_GEOMETRY, IOCTL_DISK_GET_PARTITION_INFO,
                       IOCTL_CDROM_GET_DRIVE_GEOMETRY})
      ExpectFailure(Device.Handle(), Code, sizeof(PARTITION_INFORMATION), ENOTTY);
  }
}

// Both null and INVALID_HANDLE_VALUE must be refused with EBADF before any record is read through
// them.
TEST(DeviceControlFailureTest, NoHandle) {
  ExpectFailure(nullptr, IOCTL_DISK_GET_DRIVE_GEOMETRY, sizeof(DISK_GEOMETRY), EBADF);
  ExpectFailure(INVALID_HANDLE_VALUE, IOCTL_DISK_GET_DRIVE_GEOMETRY, sizeof(DISK_GEOMETRY),
                EBADF);
}

TEST(DeviceControlFailureTest, OnLoopDevice) {
  REQUIRE_LOOP_TOOLS();
  ScratchDir Scratch;
  fs::path Image = Scratch.Path() / "disk.img";
  ASSERT_TRUE(MakeImage(Image, 4 << 20));
  LoopDevice Loop(Image, 512);
  ASSERT_TRUE(Loop.Attached()) << Loop.Error();
  OpenedDevice Device(Loop.Device());
  ASSERT_TRUE(Device.IsOpen());
  HANDLE H = Device.Handle();

  struct CASE {
    const char* What;
    DWORD Code;
    DWORD OutSize;
    DWORD Error;
  };
  // The records are 24 and 32 bytes, so 23 and 31 are each one byte short and must give EINVAL
  // instead of a partial record. The ENOTTY rows have room enough, which leaves the control code
  // as the only reason to fail.
  const CASE Cases[] = {
      {"CD-ROM geometry of a disk", IOCTL_CDROM_GET_DRIVE_GEOMETRY, 24, ENOTTY},
      {"unknown control", 0x00070048u, 64, ENOTTY},  // the extended geometry control
      {"no control", 0, 64, ENOTTY},
      {"geometry into 23 bytes", IOCTL_DISK_GET_DRIVE_GEOMETRY, 23, EINVAL},
      {"partition into 31 bytes", IOCTL_DISK_GET_PARTITION_INFO, 31, EINVAL},
      {"geometry into nothing", IOCTL_DISK_GET_DRIVE_GEOMETRY, 0, EINVAL},
  };
  for (const CASE& Case : Cases) {
    SCOPED_TRACE(Case.What);
    ExpectFailure(H, Case.Code, Case.OutSize, Case.Error);
  }

  OVERLAPPED Overlapped;
  memset(&Overlapped, 0, sizeof(Overlapped));
  // Any OVERLAPPED is refused, even a zeroed one: the buffer and handle here are good, so the
  // pointer alone brings EINVAL.
  ExpectFailure(H, IOCTL_DISK_GET_DRIVE_GEOMETRY, 24, EINVAL, &Overlapped);
  DISK_GEOMETRY Geometry;
  SetLastError(0);
  // The count pointer is required when there is no OVERLAPPED; leaving it null gives EINVAL.
  // ExpectFailure always passes one, hence the direct call.
  EXPECT_FALSE(DeviceIoControl(H, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &Geometry,
                               sizeof(Geometry), nullptr, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)EINVAL);

  // A larger buffer than the record is fine; only the record is written.
  unsigned char Big[64];
  memset(Big, 0xAA, sizeof(Big));
  DWORD Returned = 0;
  ASSERT_TRUE(DeviceIoControl(H, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, Big, sizeof(Big),
                              &Returned, nullptr));
  EXPECT_EQ(Returned, 24u);
  for (size_t i = 24; i < sizeof(Big); ++i) EXPECT_EQ(Big[i], 0xAA) << i;
}

// ---------------------------------------------------------------------------
// What sysfs says, from a fixture tree over a real loop device.

// A fixture "sys/dev/block/MAJ:MIN" for a real device, pointing at a disk
// directory with the given attributes, or at a partition inside it.
class SysfsFixture {
 public:
  // Makes the directories and works out the link's name, for example 7:0 for loop0, but does not
  // create the link. A test has to call one of the PointAt methods, and only once, since creating
  // a link that exists throws.
  SysfsFixture(const fs::path& Root, dev_t Device) : Root_(Root) {
    Disk_ = Root / "devices" / "fixture" / "block" / "sdz";
    fs::create_directories(Disk_);
    fs::create_directories(Root / "sys" / "dev" / "block");
    Link_ = Root / "sys" / "dev" / "block" /
            (std::to_string(major(Device)) + ":" + std::to_string(minor(Device)));
  }
  // Name may contain a directory, as in "device/type"; Write creates it.
  void DiskAttribute(const std::string& Name, const std::string& Value) {
    Write(Disk_ / Name, Value);
  }
  void PointAtDisk() { fs::create_directory_symlink(Disk_, Link_); }
  // The partition's directory lies inside the disk's, as in sysfs, so disk attributes such as
  // "removable" are found one level above the link's target. An empty Start leaves the file out
  // altogether, which is how the failing case is made.
  void PointAtPartition(const std::string& Start, const std::string& Number) {
    fs::path Partition = Disk_ / "sdz3";
    fs::create_directories(Partition);
    if (!Start.empty()) Write(Partition / "start", Start);
    Write(Partition / "partition", Number);
    fs::create_directory_symlink(Partition, Link_);
  }

 private:
  static void Write(const fs::path& Path, const std::string& Value) {
    fs::create_directories(Path.parent_path());
    // Ends the value with a newline, as sysfs does, so the reader has to cope with it.
    std::ofstream(Path) << Value << "\n";
  }
  fs::path Root_;
  fs::path Disk_;
  fs::path Link_;
};

class SysfsFactsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Neither partx nor sfdisk is needed, because the partitions of these tests exist only in the
    // fixture tree. A skip or a fatal failure in SetUp keeps the test body from running, so the
    // bodies can use the pointers unchecked.
    REQUIRE_OR_SKIP(geteuid() == 0 && HaveCommands("losetup"),
                    "needs root and losetup to attach a loop device");
    ASSERT_TRUE(MakeImage(Scratch_.Path() / "disk.img", ImageBytes()));
    Loop_ = std::make_unique<LoopDevice>(Scratch_.Path() / "disk.img", 512);
    ASSERT_TRUE(Loop_->Attached()) << Loop_->Error();
    Device_ = std::make_unique<OpenedDevice>(Loop_->Device());
    ASSERT_TRUE(Device_->IsOpen());
    struct stat Status;
    ASSERT_EQ(fstat(Device_->Record().Fd, &Status), 0);
    // st_rdev is the number of the device itself; st_dev would be that of the file system holding
    // its node, and the link would then never match.
    Fixture_ = std::make_unique<SysfsFixture>(Root(), Status.st_rdev);
  }
  // Called from SetUp and not from a constructor, so a derived fixture's override takes effect.
  // The default is 20,975,616 bytes, a little over 20 MiB, so that rounding down shows.
  virtual uint64_t ImageBytes() const { return (20 << 20) + 4096; }
  fs::path Root() const { return Scratch_.Path() / "root"; }
  std::string RootText() const { return Root().string() + "/"; }

  // Declaration order is teardown order reversed: the device is closed before the loop device is
  // destroyed, and the scratch directory goes last.
  ScratchDir Scratch_;
  std::unique_ptr<LoopDevice> Loop_;
  std::unique_ptr<OpenedDevice> Device_;
  std::unique_ptr<SysfsFixture> Fixture_;
};

// SCSI type 5 is a CD-ROM. The cylinder is 64 x 32 x 2048 = 4,194,304 bytes, and 20,975,616 bytes
// hold 5 of them. The loop device has 512-byte sectors, so the 2048 expected here is the CD-ROM's
// fixed layout and not the device's own.
TEST_F(SysfsFactsTest, CdromByScsiType) {
  Fixture_->DiskAttribute("device/type", "5");
  Fixture_->DiskAttribute("removable", "1");
  Fixture_->PointAtDisk();
  DISK_GEOMETRY Geometry;
  CONTROL_RESULT Result = Control(Device_->Handle(), IOCTL_CDROM_GET_DRIVE_GEOMETRY, &Geometry,
                                  RootText().c_str());
  ASSERT_TRUE(Result.Ok) << "last error " << Result.Error;
  EXPECT_EQ(Result.Returned, 24u);
  EXPECT_EQ(Geometry.BytesPerSector, 2048u);
  EXPECT_EQ(Geometry.SectorsPerTrack, 32u);
  EXPECT_EQ(Geometry.TracksPerCylinder, 64u);
  EXPECT_EQ(Geometry.Cylinders.QuadPart, 5);  // 20 MiB and a bit, in 4 MiB cylinders
  EXPECT_EQ(Geometry.MediaType, RemovableMedia);
}

// Type 0 is an ordinary disk, so the CD-ROM control must fail even though the type file is there
// and readable.
TEST_F(SysfsFactsTest, OtherScsiTypeIsNoCdrom) {
  Fixture_->DiskAttribute("device/type", "0");
  Fixture_->PointAtDisk();
  DISK_GEOMETRY Geometry;
  CONTROL_RESULT Result = Control(Device_->Handle(), IOCTL_CDROM_GET_DRIVE_GEOMETRY, &Geometry,
                                  RootText().c_str());
  EXPECT_FALSE(Result.Ok);
  EXPECT_EQ(Result.Error, (DWORD)ENOTTY);
}

// The removable flag is set on the disk only and must be found from the partition. At over
// 8,225,280 bytes the device gets 255 heads.
TEST_F(SysfsFactsTest, RemovableDiskAndItsPartition) {
  Fixture_->DiskAttribute("removable", "1");
  Fixture_->PointAtPartition("63", "3");
  DISK_GEOMETRY Geometry;
  CONTROL_RESULT Result = Control(Device_->Handle(), IOCTL_DISK_GET_DRIVE_GEOMETRY, &Geometry,
                                  RootText().c_str());
  ASSERT_TRUE(Result.Ok) << "last error " << Result.Error;
  EXPECT_EQ(Geometry.MediaType, RemovableMedia);
  EXPECT_EQ(Geometry.TracksPerCylinder, 255u);

  PARTITION_INFORMATION Partition;
  Result = Control(Device_->Handle(), IOCTL_DISK_GET_PARTITION_INFO, &Partition,
                   RootText().c_str());
  ASSERT_TRUE(Result.Ok) << "last error " << Result.Error;
  EXPECT_EQ(Partition.StartingOffset.QuadPart, 63 * 512);
  EXPECT_EQ(Partition.PartitionNumber, 3u);
  EXPECT_EQ(Partition.HiddenSectors, 63u);
  // The fixture states no size, so the length is that of the real loop device; only the start and
  // the number come from the tree.
  EXPECT_EQ((uint64_t)Partition.PartitionLength.QuadPart, (20u << 20) + 4096);
}

// A partition whose start cannot be read must fail with EIO; reporting offset 0 would make it look
// like a whole disk.
TEST_F(SysfsFactsTest, PartitionWithoutStartFails) {
  Fixture_->PointAtPartition("", "3");
  PARTITION_INFORMATION Partition;
  CONTROL_RESULT Result = Control(Device_->Handle(), IOCTL_DISK_GET_PARTITION_INFO, &Partition,
                                  RootText().c_str());
  EXPECT_FALSE(Result.Ok);
  EXPECT_EQ(Result.Error, (DWORD)EIO);
  EXPECT_EQ(Result.Returned, 0u);
}

// A floppy's size keeps the floppy's code on a removable drive too, and a
// drive opened by letter as removable counts as removable media.
class FloppySizedFactsTest : public SysfsFactsTest {
 protected:
  uint64_t ImageBytes() const override { return 1474560; }
};

// The exact floppy size wins over the removable flag: 2 x 18 x 80 sectors of 512 bytes are
// 1,474,560, so the floppy's own media code is kept and not RemovableMedia.
TEST_F(FloppySizedFactsTest, FloppyCodeOnRemovableDisk) {
  Fixture_->DiskAttribute("removable", "1");
  Fixture_->PointAtDisk();
  DISK_GEOMETRY Geometry;
  ASSERT_TRUE(Control(Device_->Handle(), IOCTL_DISK_GET_DRIVE_GEOMETRY, &Geometry,
                      RootText().c_str())
                  .Ok);
  EXPECT_EQ(Geometry.MediaType, F3_1Pt44_512);
  EXPECT_EQ(Geometry.Cylinders.QuadPart, 80);
}

TEST_F(SysfsFactsTest, DriveKindRemovableMeansRemovableMedia) {
  Fixture_->PointAtDisk();  // sysfs says fixed
  // OpenedDevice uses plain open(), so the drive fields are set by hand here, in the same record
  // that Handle() points to. The fixture has no "removable" file, which leaves DriveKind as the
  // only source of the answer.
  Device_->Record().IsDrive = true;
  Device_->Record().DriveKind = DRIVE_REMOVABLE;
  DISK_GEOMETRY Geometry;
  ASSERT_TRUE(Control(Device_->Handle(), IOCTL_DISK_GET_DRIVE_GEOMETRY, &Geometry,
                      RootText().c_str())
                  .Ok);
  EXPECT_EQ(Geometry.MediaType, RemovableMedia);
}

}  // namespace
