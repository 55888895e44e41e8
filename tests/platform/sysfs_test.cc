// What sysfs says about block devices, read from fixture trees laid out as
// the kernel lays out its own: disks in the device tree with their
// partitions inside, and "sys/dev/block/MAJ:MIN" links to both.
#include <gtest/gtest.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "platform/posix/image_guard.h"
#include "platform/posix/sysfs.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace test_support;

class SysfsTree {
  ScratchDir Dir_;  // first: Root is made from it

 public:
  SysfsTree() : Root(Dir_.Path().string()) { fs::create_directories(Root + "/sys/dev/block"); }

  // A disk "devices/.../block/NAME" with its "dev" and the attributes given
  // as "name=value" pairs, linked from its number.
  std::string Disk(const std::string& Name, dev_t Device,
                   std::initializer_list<std::pair<std::string, std::string>> Attributes) {
    std::string Dir = Root + "/devices/virtual/block/" + Name;
    Entry(Dir, Device, Attributes);
    return Dir;
  }
  void Partition(const std::string& DiskDir, const std::string& Name, dev_t Device,
                 std::initializer_list<std::pair<std::string, std::string>> Attributes) {
    Entry(DiskDir + "/" + Name, Device, Attributes);
  }

  // A stacked device (device-mapper, md) with its members under "slaves".
  void Stacked(const std::string& Name, dev_t Device, std::initializer_list<std::string> Members) {
    std::string Dir = Disk(Name, Device, {});
    fs::create_directories(Dir + "/slaves");
    for (const std::string& Member : Members)
      fs::create_directory_symlink(fs::canonical(SysfsDeviceDir(Root, Numbers_.at(Member))),
                                   Dir + "/slaves/" + Member);
  }

  const std::string Root;

 private:
  std::map<std::string, dev_t> Numbers_;
  void Entry(const std::string& Dir, dev_t Device,
             std::initializer_list<std::pair<std::string, std::string>> Attributes) {
    fs::create_directories(Dir);
    Numbers_[fs::path(Dir).filename().string()] = Device;
    Write(Dir + "/dev", std::to_string(major(Device)) + ":" + std::to_string(minor(Device)));
    for (const auto& Attribute : Attributes) Write(Dir + "/" + Attribute.first, Attribute.second);
    fs::create_directory_symlink(Dir, SysfsDeviceDir(Root, Device));
  }
  static void Write(const std::string& Path, const std::string& Value) {
    fs::create_directories(fs::path(Path).parent_path());
    std::ofstream(Path) << Value << "\n";
  }
};

TEST(Sysfs, FactsOfDisksAndPartitions) {
  SysfsTree T;
  std::string Stick = T.Disk("sdb", makedev(8, 16), {{"removable", "1"}});
  T.Partition(Stick, "sdb2", makedev(8, 18), {{"partition", "2"}, {"start", "2048"}});
  T.Partition(Stick, "sdb3", makedev(8, 19), {{"partition", "3"}});  // no start
  T.Disk("sda", makedev(8, 0), {{"removable", "0"}, {"device/type", "0"}});
  T.Disk("sr0", makedev(11, 0), {{"removable", "1"}});           // by its major
  T.Disk("sdc", makedev(8, 32), {{"device/type", "5"}});         // by its SCSI type

  struct CASE {
    dev_t Device;
    bool Ok;
    bool IsPartition;
    uint64_t Start;
    uint32_t Number;
    bool Removable;
    bool Cdrom;
  } Cases[] = {
      {makedev(8, 0), true, false, 0, 0, false, false},
      {makedev(8, 16), true, false, 0, 0, true, false},
      {makedev(8, 18), true, true, 2048, 2, true, false},  // removable as its disk is
      {makedev(11, 0), true, false, 0, 0, true, true},
      {makedev(8, 32), true, false, 0, 0, false, true},
      {makedev(8, 48), true, false, 0, 0, false, false},   // not in sysfs: no facts
  };
  for (const CASE& Case : Cases) {
    SCOPED_TRACE(std::to_string(major(Case.Device)) + ":" + std::to_string(minor(Case.Device)));
    SYSFS_FACTS Facts;
    ASSERT_EQ(ReadSysfsFacts(T.Root, Case.Device, &Facts), Case.Ok);
    EXPECT_EQ(Facts.IsPartition, Case.IsPartition);
    EXPECT_EQ(Facts.Start, Case.Start);
    EXPECT_EQ(Facts.PartitionNumber, Case.Number);
    EXPECT_EQ(Facts.Removable, Case.Removable);
    EXPECT_EQ(Facts.Cdrom, Case.Cdrom);
  }
  // A partition that does not say where it starts is not guessed at.
  SYSFS_FACTS Facts;
  errno = 0;
  EXPECT_FALSE(ReadSysfsFacts(T.Root, makedev(8, 19), &Facts));
  EXPECT_EQ(errno, EIO);
}

TEST(Sysfs, WholeDiskOfAPartitionIsItsDiskAndOfAnythingElseItself) {
  SysfsTree T;
  std::string Loop = T.Disk("loop3", makedev(7, 3), {});
  T.Partition(Loop, "loop3p1", makedev(259, 5), {{"partition", "1"}, {"start", "2048"}});
  T.Partition(Loop, "loop3p2", makedev(259, 6), {{"partition", "0"}});  // says it is none
  EXPECT_EQ(WholeDiskOf(T.Root, makedev(259, 5)), makedev(7, 3));
  EXPECT_EQ(WholeDiskOf(T.Root, makedev(7, 3)), makedev(7, 3));
  EXPECT_EQ(WholeDiskOf(T.Root, makedev(259, 6)), makedev(259, 6));
  EXPECT_EQ(WholeDiskOf(T.Root, makedev(259, 7)), makedev(259, 7));  // unknown
  // A disk whose number cannot be read leaves the partition its own.
  fs::remove(Loop + "/dev");
  EXPECT_EQ(WholeDiskOf(T.Root, makedev(259, 5)), makedev(259, 5));
}

TEST(Sysfs, AttributesAreTrimmedAndNumbersAreDigitsOnly) {
  ScratchDir Dir;
  const std::string D = Dir.Path().string();
  struct CASE {
    const char* Text;
    bool Ok;
    uint64_t Value;
  } Cases[] = {
      {"42\n", true, 42},
      {" \t42 \r\n2\n", true, 42},  // the first line only
      {"18446744073709551615", true, UINT64_MAX},
      {"18446744073709551616", false, 0},
      {"-1", false, 0},
      {"4x", false, 0},
      {"", false, 0},
  };
  for (const CASE& Case : Cases) {
    std::ofstream(D + "/size", std::ios::trunc) << Case.Text;
    uint64_t Value = 7;
    EXPECT_EQ(SysfsNumber(D, "size", &Value), Case.Ok) << '"' << Case.Text << '"';
    EXPECT_EQ(Value, Case.Ok ? Case.Value : 7u) << '"' << Case.Text << '"';
  }
  uint64_t Value = 0;
  EXPECT_FALSE(SysfsNumber(D, "missing", &Value));

  dev_t Device = 0;
  std::ofstream(D + "/dev") << "259:65536\n";
  ASSERT_TRUE(SysfsDeviceNumber(D, &Device));
  EXPECT_EQ(Device, makedev(259, 65536));
  for (const char* Bad : {"7", "7:", ":3", "a:b"}) {
    std::ofstream(D + "/dev", std::ios::trunc) << Bad << "\n";
    EXPECT_FALSE(SysfsDeviceNumber(D, &Device)) << Bad;
  }
}

}  // namespace

// Where the image's file system and the drive being read share sectors:
// a partition and its disk, a stacked device and its members, but not two
// partitions of one disk side by side.
TEST(Sysfs, FileSystemSharesStorageWithTheDriveThroughPartitionsAndStacks) {
  SysfsTree T;
  const dev_t Sda = makedev(8, 0), Sdb = makedev(8, 16), Sdb1 = makedev(8, 17),
              Sdb2 = makedev(8, 18), Dm0 = makedev(253, 0);
  T.Disk("sda", Sda, {{"size", "100000"}});
  std::string Disk = T.Disk("sdb", Sdb, {{"size", "100000"}});
  T.Partition(Disk, "sdb1", Sdb1, {{"partition", "1"}, {"start", "2048"}, {"size", "2048"}});
  T.Partition(Disk, "sdb2", Sdb2, {{"partition", "2"}, {"start", "4096"}, {"size", "2048"}});
  T.Stacked("dm-0", Dm0, {"sdb2"});

  struct CASE {
    dev_t FileSystem;
    dev_t Drive;
    bool Shares;
  } Cases[] = {
      {Sdb1, Sdb1, true},   // the drive itself
      {Sdb1, Sdb, true},    // a partition of the drive
      {Sdb, Sdb1, true},    // the disk under the drive
      {Sdb2, Sdb1, false},  // beside it on the same disk
      {Dm0, Sdb2, true},    // stacked over the drive
      {Dm0, Sdb, true},
      {Dm0, Sdb1, false},
      {Sdb2, Dm0, true},    // under a stacked drive
      {Sda, Sdb, false},
      {makedev(0, 42), Sdb, false},  // no block device (tmpfs, btrfs subvolumes)
  };
  for (const CASE& C : Cases) {
    dev_t Through = 0;
    EXPECT_EQ(SharesStorage(T.Root, C.FileSystem, C.Drive, &Through), C.Shares)
        << major(C.FileSystem) << ":" << minor(C.FileSystem) << " and " << major(C.Drive) << ":"
        << minor(C.Drive);
  }
}
