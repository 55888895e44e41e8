// Drive letters of the POSIX layer: against sysfs/mountinfo trees built in a
// temporary directory, and against this machine's own devices with loop
// devices attached for the purpose.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/posix/drive_table.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace test_support;

// A root directory with just enough of sys/block and proc/self/mountinfo
// for the enumeration; removed with everything in it at the end.
class FixtureRoot {
  // Memory-backed where there is such a place: the tree is many tiny files,
  // and removing them from a disk mounted with discard is slow.
  ScratchDir Dir_{access("/dev/shm", W_OK) == 0 ? fs::path("/dev/shm")
                                                : fs::temp_directory_path()};

 public:
  FixtureRoot() : Root(Dir_.Path().string()) { fs::create_directories(Root + "/sys/block"); }

  struct DISK {
    std::string Dev;  // "7:0"; empty for no dev file
    unsigned long long Size512 = 0;
    int Removable = 0;
    std::string ScsiType;    // device/type when not empty
    std::string DevName;     // DEVNAME= in uevent when not empty
    unsigned BlockSize = 0;  // queue/logical_block_size when nonzero
    int Hidden = 0;
  };

  void Disk(const std::string& Name, const DISK& D) {
    std::string Dir = Root + "/sys/block/" + Name;
    fs::create_directories(Dir + "/queue");
    if (!D.Dev.empty()) Write(Dir + "/dev", D.Dev + "\n");
    Write(Dir + "/size", std::to_string(D.Size512) + "\n");
    Write(Dir + "/removable", std::to_string(D.Removable) + "\n");
    Write(Dir + "/hidden", std::to_string(D.Hidden) + "\n");
    if (!D.ScsiType.empty()) {
      fs::create_directories(Dir + "/device");
      Write(Dir + "/device/type", D.ScsiType + "\n");
    }
    Write(Dir + "/uevent", "MAJOR=x\nDEVTYPE=disk\n" +
                               (D.DevName.empty() ? std::string() : "DEVNAME=" + D.DevName + "\n"));
    if (D.BlockSize != 0)
      Write(Dir + "/queue/logical_block_size", std::to_string(D.BlockSize) + "\n");
  }
  // A plain fixed disk of some size: "7:N".
  void Fixed(const std::string& Name, unsigned long long Size512 = 2048) {
    DISK D;
    D.Dev = "7:0";
    D.Size512 = Size512;
    Disk(Name, D);
  }

  void Partition(const std::string& Disk, const std::string& Name, int Number,
                 unsigned long long Size512) {
    std::string Dir = Root + "/sys/block/" + Disk + "/" + Name;
    fs::create_directories(Dir);
    Write(Dir + "/partition", std::to_string(Number) + "\n");
    Write(Dir + "/size", std::to_string(Size512) + "\n");
    Write(Dir + "/dev", "259:" + std::to_string(Number) + "\n");
    Write(Dir + "/uevent", "DEVTYPE=partition\nDEVNAME=" + Name + "\n");
  }

  void MountInfo(const std::string& Text) {
    fs::create_directories(Root + "/proc/self");
    Write(Root + "/proc/self/mountinfo", Text);
  }

  std::vector<POSIX_DRIVE> Enumerate() const { return EnumerateDrives(Root); }

  std::string Root;

 private:
  static void Write(const std::string& Path, const std::string& Text) {
    std::ofstream Out(Path, std::ios::binary);
    Out << Text;
    if (!Out) throw std::runtime_error("cannot write " + Path);
  }
};

// "C=3:/dev/sda" per drive, for comparing whole tables at once.
std::vector<std::string> Describe(const std::vector<POSIX_DRIVE>& Drives) {
  std::vector<std::string> Lines;
  for (const POSIX_DRIVE& D : Drives)
    Lines.push_back(std::string(1, D.Letter) + "=" + std::to_string(D.Kind) + ":" + D.Target);
  return Lines;
}

TEST(DriveLetters, FloppiesHoldAAndBAndTheRestStartAtC) {
  FixtureRoot F;
  FixtureRoot::DISK Floppy;
  Floppy.Dev = "2:0";
  Floppy.Size512 = 2880;
  Floppy.Removable = 1;
  F.Disk("fd0", Floppy);
  Floppy.Dev = "2:1";
  Floppy.Size512 = 0;  // no medium: the drive keeps its letter
  F.Disk("fd1", Floppy);
  Floppy.Dev = "2:2";
  Floppy.Size512 = 2880;
  F.Disk("fd2", Floppy);  // a third floppy drive has no letter
  F.Fixed("vda");
  EXPECT_EQ(Describe(F.Enumerate()),
            (std::vector<std::string>{"A=2:/dev/fd0", "B=2:/dev/fd1", "C=3:/dev/vda"}));
}

TEST(DriveLetters, LoneSecondFloppyLeavesANoDrive) {
  FixtureRoot F;
  FixtureRoot::DISK Floppy;
  Floppy.Dev = "2:1";
  Floppy.Size512 = 1440;
  F.Disk("fd1", Floppy);
  F.Fixed("sda");
  EXPECT_EQ(Describe(F.Enumerate()), (std::vector<std::string>{"B=2:/dev/fd1", "C=3:/dev/sda"}));
}

TEST(DriveLetters, GroupsComeFixedRemovableCdromRamThenNetwork) {
  FixtureRoot F;
  FixtureRoot::DISK D;
  // CD-ROMs by major 11, and by SCSI type 5 under another major; an empty
  // one has no letter.
  D = {};
  D.Dev = "11:0";
  D.Size512 = 1000;
  D.Removable = 1;
  F.Disk("sr0", D);
  D = {};
  D.Dev = "11:1";
  D.Size512 = 0;
  D.Removable = 1;
  F.Disk("sr1", D);
  D = {};
  D.Dev = "8:48";
  D.Size512 = 1000;
  D.Removable = 1;
  D.ScsiType = "5";
  F.Disk("sdd", D);
  // Removable disks: one with partitions (only they get letters), one
  // whole. removable=1 with another SCSI type is not a CD-ROM.
  D = {};
  D.Dev = "8:16";
  D.Size512 = 100000;
  D.Removable = 1;
  D.ScsiType = "0";
  F.Disk("sdb", D);
  F.Partition("sdb", "sdb1", 1, 50000);
  F.Partition("sdb", "sdb2", 2, 40000);
  D = {};
  D.Dev = "179:0";
  D.Size512 = 5000;
  D.Removable = 1;
  D.ScsiType = "SD";  // MMC cards say what they are in words
  F.Disk("mmcblk0", D);
  // Fixed: a whole disk, loop devices (one unattached), NVMe with parts.
  F.Fixed("sda", 100000);
  F.Fixed("loop0", 0);
  F.Fixed("loop1", 4096);
  F.Fixed("nvme0n1", 200000);
  F.Partition("nvme0n1", "nvme0n1p1", 1, 1000);
  // RAM disks, one of zero size (zram not set up).
  D = {};
  D.Dev = "1:0";
  D.Size512 = 8192;
  F.Disk("ram0", D);
  D = {};
  D.Dev = "252:0";
  D.Size512 = 0;
  F.Disk("zram0", D);
  D.Dev = "252:1";
  D.Size512 = 4096;
  F.Disk("zram1", D);
  F.MountInfo(
      "26 32 0:24 / /proc rw,relatime - proc proc rw\n"
      "32 2 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
      "60 32 0:50 / /mnt/share rw,relatime shared:5 master:2 - nfs4 files:/export rw\n");

  EXPECT_EQ(Describe(F.Enumerate()), (std::vector<std::string>{
                                         "C=3:/dev/loop1",
                                         "D=3:/dev/nvme0n1p1",
                                         "E=3:/dev/sda",
                                         "F=2:/dev/mmcblk0",
                                         "G=2:/dev/sdb1",
                                         "H=2:/dev/sdb2",
                                         "I=5:/dev/sdd",
                                         "J=5:/dev/sr0",
                                         "K=6:/dev/ram0",
                                         "L=6:/dev/zram1",
                                         "M=4:files:/export",
                                     }));
}

TEST(DriveLetters, NaturalOrderOfDiskAndPartitionNames) {
  FixtureRoot F;
  for (const char* Name : {"loop10", "loop2", "loop1", "sdaa", "sda"}) F.Fixed(Name);
  F.Fixed("loop3");
  for (int N : {10, 2, 1}) F.Partition("loop3", "loop3p" + std::to_string(N), N, 4096);
  std::vector<std::string> Names;
  for (const POSIX_DRIVE& D : F.Enumerate()) Names.push_back(D.Name);
  EXPECT_EQ(Names, (std::vector<std::string>{"loop1", "loop2", "loop3p1", "loop3p2", "loop3p10",
                                             "loop10", "sda", "sdaa"}));
}

TEST(DriveLetters, NaturalLessComparesDigitRunsByValue) {
  struct CASE {
    const char* A;
    const char* B;
    bool Less;
  } Cases[] = {
      {"loop2", "loop10", true},
      {"loop10", "loop2", false},
      {"loop2", "loop2", false},
      {"sda", "sdb", true},
      {"sda", "sda1", true},
      {"sda1", "sda", false},
      {"a9b", "a10a", true},
      {"a01", "a1", true},
      {"a1", "a01", false},
      {"nvme0n1p9", "nvme0n1p10", true},
      {"nvme1n1", "nvme0n2", false},
      {"", "a", true},
      {"loop99999999999999999999", "loop100000000000000000000", true},
  };
  for (const CASE& C : Cases) EXPECT_EQ(NaturalLess(C.A, C.B), C.Less) << C.A << " < " << C.B;
}

TEST(DriveLetters, ExtendedPlaceholdersAndEmptyDevicesGetNoLetter) {
  FixtureRoot F;
  // 512-byte sectors: the placeholder of an extended partition is 1 KiB.
  F.Fixed("loop0", 16384);
  F.Partition("loop0", "loop0p1", 1, 4096);
  F.Partition("loop0", "loop0p2", 2, 2);
  F.Partition("loop0", "loop0p5", 5, 2048);
  F.Partition("loop0", "loop0p6", 6, 3);  // 1.5 KiB is a volume
  // 4096-byte sectors: the placeholder is one logical block.
  FixtureRoot::DISK D;
  D.Dev = "7:1";
  D.Size512 = 16384;
  D.BlockSize = 4096;
  F.Disk("loop1", D);
  F.Partition("loop1", "loop1p1", 1, 4096);
  F.Partition("loop1", "loop1p2", 2, 8);
  F.Partition("loop1", "loop1p5", 5, 2048);
  // A disk whose only partition is a placeholder: the disk itself is not
  // a volume either.
  F.Fixed("loop2", 16384);
  F.Partition("loop2", "loop2p1", 1, 2);
  // A partition of size 0.
  F.Fixed("loop3", 16384);
  F.Partition("loop3", "loop3p1", 1, 0);
  F.Partition("loop3", "loop3p2", 2, 100);
  std::vector<std::string> Names;
  for (const POSIX_DRIVE& Drive : F.Enumerate()) Names.push_back(Drive.Name);
  EXPECT_EQ(Names, (std::vector<std::string>{"loop0p1", "loop0p5", "loop0p6", "loop1p1", "loop1p5",
                                             "loop3p2"}));
}

TEST(DriveLetters, DeviceNodeFromUeventElseFromSysfsName) {
  FixtureRoot F;
  FixtureRoot::DISK D;
  D.Dev = "104:0";
  D.Size512 = 1000;
  F.Disk("cciss!c0d0", D);  // no DEVNAME: "!" stands for "/"
  D.Dev = "8:0";
  D.DevName = "disk/odd-name";
  F.Disk("sda", D);
  D = {};
  D.Dev = "259:0";
  D.Size512 = 1000;
  D.Hidden = 1;  // a hidden disk has no node
  F.Disk("nvme0c0n1", D);
  EXPECT_EQ(Describe(F.Enumerate()),
            (std::vector<std::string>{"C=3:/dev/cciss/c0d0", "D=3:/dev/disk/odd-name"}));
}

TEST(DriveLetters, NetworkMountsEachSourceOnceInNaturalOrder) {
  FixtureRoot F;
  F.Fixed("vda");
  F.MountInfo(
      "32 2 254:0 / / rw - ext4 /dev/vda rw\n"
      "40 32 0:40 / /n1 rw shared:7 - nfs srv10:/export rw,vers=3\n"
      "41 32 0:41 / /n2 rw - nfs4 srv2:/export rw\n"
      "42 32 0:42 / /n3 rw - cifs //host/share rw\n"
      "43 32 0:43 / /n4 rw - smb3 //host/other rw\n"
      "44 32 0:44 / /n5 rw - 9p hostshare rw\n"
      "45 32 0:45 / /n6 rw - fuse.sshfs me@host:/home rw\n"
      "46 32 0:46 / /n7 rw - ceph 10.0.0.1:/ rw\n"
      "47 32 0:47 / /n8 rw - nfs4 srv2:/export rw\n"         // same source again
      "48 32 0:48 / /n9 rw - cifs //host/my\\040share rw\n"  // escaped blank
      "49 32 0:49 / /l1 rw - tmpfs tmpfs rw\n"
      "50 32 0:50 / /l2 rw - fuse /dev/fuse rw\n"
      "51 32 8:1 / /l3 rw - fuseblk /dev/sdb1 rw\n"
      "52 32 0:52 / /l4 rw - fuse.portal portal rw\n"
      "garbage line\n");
  EXPECT_EQ(Describe(F.Enumerate()), (std::vector<std::string>{
                                         "C=3:/dev/vda",
                                         "D=4://host/my share",
                                         "E=4://host/other",
                                         "F=4://host/share",
                                         "G=4:10.0.0.1:/",
                                         "H=4:hostshare",
                                         "I=4:me@host:/home",
                                         "J=4:srv2:/export",
                                         "K=4:srv10:/export",
                                     }));
}

// A mount source is chosen by whoever mounts it; the listing must not carry
// its line ends or escape sequences to the terminal.
TEST(DriveLetters, NetworkSourceControlCharactersAreReplaced) {
  FixtureRoot F;
  F.MountInfo(
      "40 32 0:40 / /n1 rw - fuse.sshfs srv:/e)\\012Z:\\040-\\040Hard rw\n"
      "41 32 0:41 / /n2 rw - nfs host:/x\x1b]0;T\x07\x1b[2J\\177 rw\n");
  EXPECT_EQ(Describe(F.Enumerate()), (std::vector<std::string>{
                                         "C=4:host:/x?]0;T??[2J?",
                                         "D=4:srv:/e)?Z: - Hard",
                                     }));
}

TEST(DriveLetters, NoLettersPastZ) {
  FixtureRoot F;
  for (int N = 0; N < 30; N++) F.Fixed("loop" + std::to_string(N));
  F.MountInfo("40 32 0:40 / /n rw - nfs srv:/x rw\n");
  std::vector<POSIX_DRIVE> Drives = F.Enumerate();
  ASSERT_EQ(Drives.size(), 24u);
  EXPECT_EQ(Drives.front().Letter, 'C');
  EXPECT_EQ(Drives.front().Target, "/dev/loop0");
  EXPECT_EQ(Drives.back().Letter, 'Z');
  EXPECT_EQ(Drives.back().Target, "/dev/loop23");
}

TEST(DriveLetters, NetworkMountsPastZAreLeftOut) {
  FixtureRoot F;
  for (int N = 0; N < 22; N++) F.Fixed("loop" + std::to_string(N));
  F.MountInfo(
      "40 32 0:40 / /n1 rw - nfs srv:/a rw\n"
      "41 32 0:41 / /n2 rw - nfs srv:/b rw\n"
      "42 32 0:42 / /n3 rw - nfs srv:/c rw\n"
      "43 32 0:43 / /n4 rw - nfs srv:/d rw\n");
  std::vector<POSIX_DRIVE> Drives = F.Enumerate();
  ASSERT_EQ(Drives.size(), 24u);
  EXPECT_EQ(Drives[21].Target, "/dev/loop21");
  EXPECT_EQ(Describe({Drives[22], Drives[23]}),
            (std::vector<std::string>{"Y=4:srv:/a", "Z=4:srv:/b"}));
}

TEST(DriveLetters, MissingTreeGivesNoDrives) {
  EXPECT_TRUE(EnumerateDrives("/nonexistent/spinchk-root").empty());
}

// A table of every kind, for the two query functions.
std::vector<POSIX_DRIVE> SampleTable() {
  return {{'A', DRIVE_REMOVABLE, "/dev/fd0", "fd0"},
          {'C', DRIVE_FIXED, "/dev/loop3p1", "loop3p1"},
          {'D', DRIVE_CDROM, "/dev/sr0", "sr0"},
          {'E', DRIVE_RAMDISK, "/dev/zram0", "zram0"},
          {'F', DRIVE_REMOTE, "//host/share", ""}};
}

TEST(DriveQueries, DriveTypeOfRootPathsInEitherCase) {
  std::vector<POSIX_DRIVE> Drives = SampleTable();
  struct CASE {
    const char* Name;
    UINT Kind;
  } Cases[] = {
      {"A:\\", DRIVE_REMOVABLE},
      {"a:\\", DRIVE_REMOVABLE},
      {"C:\\", DRIVE_FIXED},
      {"c:", DRIVE_FIXED},
      {"D:", DRIVE_CDROM},
      {"e:\\", DRIVE_RAMDISK},
      {"F:\\", DRIVE_REMOTE},
      {"B:\\", DRIVE_NO_ROOT_DIR},
      {"Z:\\", DRIVE_NO_ROOT_DIR},
      // Malformed root paths name no drive.
      {"C", DRIVE_NO_ROOT_DIR},
      {"C:\\x", DRIVE_NO_ROOT_DIR},
      {"C:/", DRIVE_NO_ROOT_DIR},
      {"C:\\\\", DRIVE_NO_ROOT_DIR},
      {"CC:\\", DRIVE_NO_ROOT_DIR},
      {"", DRIVE_NO_ROOT_DIR},
      {":\\", DRIVE_NO_ROOT_DIR},
      {"1:\\", DRIVE_NO_ROOT_DIR},
      {"@:\\", DRIVE_NO_ROOT_DIR},
      {"[:\\", DRIVE_NO_ROOT_DIR},
      {"\\\\.\\C:", DRIVE_NO_ROOT_DIR},
  };
  for (const CASE& C : Cases) EXPECT_EQ(DriveTypeIn(Drives, C.Name), C.Kind) << C.Name;
  EXPECT_EQ(DriveTypeIn(Drives, nullptr), DRIVE_NO_ROOT_DIR);
}

TEST(DriveQueries, DosDeviceIsTargetWithTwoZeros) {
  std::vector<POSIX_DRIVE> Drives = SampleTable();
  for (const char* Name : {"C:", "c:"}) {
    char Buffer[100];
    memset(Buffer, 'x', sizeof(Buffer));
    DWORD Count = QueryDosDeviceIn(Drives, Name, Buffer, sizeof(Buffer));
    // "/dev/loop3p1" is 12 characters, then both zeros.
    ASSERT_EQ(Count, 14u) << Name;
    EXPECT_EQ(std::string(Buffer, 14), std::string("/dev/loop3p1\0\0", 14));
    EXPECT_EQ(Buffer[14], 'x') << "wrote past the count";
  }
  // A network drive's target is its mount source.
  char Buffer[100];
  ASSERT_EQ(QueryDosDeviceIn(Drives, "f:", Buffer, sizeof(Buffer)), 14u);
  EXPECT_EQ(std::string(Buffer, 14), std::string("//host/share\0\0", 14));
}

TEST(DriveQueries, DosDeviceBufferSizeLimits) {
  std::vector<POSIX_DRIVE> Drives = SampleTable();
  char Buffer[32];
  // "/dev/sr0" needs 8 + 2 characters: exactly that fits.
  memset(Buffer, 'x', sizeof(Buffer));
  EXPECT_EQ(QueryDosDeviceIn(Drives, "D:", Buffer, 10), 10u);
  EXPECT_EQ(std::string(Buffer, 11), std::string("/dev/sr0\0\0x", 11));
  // One short fails, with the buffer left as it was.
  for (DWORD Size : {9u, 1u, 0u}) {
    memset(Buffer, 'x', sizeof(Buffer));
    SetLastError(0);
    EXPECT_EQ(QueryDosDeviceIn(Drives, "D:", Buffer, Size), 0u) << Size;
    EXPECT_EQ(GetLastError(), (DWORD)ERANGE) << Size;
    EXPECT_EQ(Buffer[0], 'x') << Size;
  }
  SetLastError(0);
  EXPECT_EQ(QueryDosDeviceIn(Drives, "D:", nullptr, 100), 0u);
  EXPECT_EQ(GetLastError(), (DWORD)EINVAL);
}

TEST(DriveQueries, DosDeviceFailsForNamesWithoutDrive) {
  std::vector<POSIX_DRIVE> Drives = SampleTable();
  for (const char* Name : {"B:", "z:", "C:\\", "C", "", "CC:", "1:", "\\\\.\\C:"}) {
    char Buffer[100];
    memset(Buffer, 'x', sizeof(Buffer));
    SetLastError(0);
    EXPECT_EQ(QueryDosDeviceIn(Drives, Name, Buffer, sizeof(Buffer)), 0u) << Name;
    EXPECT_EQ(GetLastError(), (DWORD)ENOENT) << Name;
    EXPECT_EQ(Buffer[0], 'x') << Name;
  }
}

TEST(DriveQueries, DosDeviceWithoutNameListsEveryDrive) {
  std::vector<POSIX_DRIVE> Drives = SampleTable();
  char Buffer[100];
  ASSERT_EQ(QueryDosDeviceIn(Drives, nullptr, Buffer, sizeof(Buffer)), 16u);
  EXPECT_EQ(std::string(Buffer, 16), std::string("A:\0C:\0D:\0E:\0F:\0\0", 16));
  std::vector<POSIX_DRIVE> None;
  ASSERT_EQ(QueryDosDeviceIn(None, nullptr, Buffer, sizeof(Buffer)), 2u);
  EXPECT_EQ(std::string(Buffer, 2), std::string("\0\0", 2));
}

// --- This machine -----------------------------------------------------------

// Checks the ordering rules on any table: letters rise from C: without gaps
// (A:/B: apart), groups come in their order, names naturally within groups.
void ExpectWellOrdered(const std::vector<POSIX_DRIVE>& Drives) {
  auto Rank = [](UINT Kind) {
    switch (Kind) {
      case DRIVE_FIXED:
        return 0;
      case DRIVE_REMOVABLE:
        return 1;
      case DRIVE_CDROM:
        return 2;
      case DRIVE_RAMDISK:
        return 3;
      case DRIVE_REMOTE:
        return 4;
    }
    return 99;
  };
  char Next = 'C';
  const POSIX_DRIVE* Previous = nullptr;
  for (const POSIX_DRIVE& D : Drives) {
    if (D.Letter == 'A' || D.Letter == 'B') continue;
    EXPECT_EQ(D.Letter, Next) << D.Target;
    Next++;
    if (Previous != nullptr) {
      EXPECT_LE(Rank(Previous->Kind), Rank(D.Kind)) << Previous->Target << " then " << D.Target;
      if (Previous->Kind == D.Kind && D.Kind != DRIVE_REMOTE) {
        EXPECT_TRUE(NaturalLess(Previous->Name, D.Name)) << Previous->Name << " then " << D.Name;
      }
    }
    Previous = &D;
  }
  EXPECT_LE(Next, 'Z' + 1);
}

const POSIX_DRIVE* ByTarget(const std::vector<POSIX_DRIVE>& Drives, const std::string& Target) {
  for (const POSIX_DRIVE& D : Drives)
    if (D.Target == Target) return &D;
  return nullptr;
}

TEST(DriveLettersReal, LoopDevicesAndTheirPartitionsGetLetters) {
  REQUIRE_OR_SKIP(geteuid() == 0, "needs root to attach loop devices");
  REQUIRE_OR_SKIP(HaveCommands("losetup partx"), "needs losetup and partx (util-linux)");
  REQUIRE_OR_SKIP(HaveCommands("sfdisk"), "needs sfdisk (Debian package fdisk)");

  // A whole disk, and an MBR disk with a primary, an extended partition
  // and two logical ones, every one of them made visible.
  ScratchDir Scratch;
  ASSERT_TRUE(MakeImage(Scratch.Path() / "whole.img", 1 << 20));
  ASSERT_TRUE(MakeImage(Scratch.Path() / "parted.img", 8 << 20));
  LoopDevice Whole(Scratch.Path() / "whole.img");
  ASSERT_TRUE(Whole.Attached()) << Whole.Error();
  LoopDevice Parted(Scratch.Path() / "parted.img");
  ASSERT_TRUE(Parted.Attached()) << Parted.Error();
  ASSERT_TRUE(Parted.Partition("label: dos\\n,2M,83\\n,,5\\n,1M,83\\n,,83\\n")) << Parted.Error();

  // The two disks in a drive table of their own: the letters run out at Z:
  // on a machine with many volumes.
  DriveTable Table;
  ASSERT_TRUE(Table.Add(Whole.Device()));
  ASSERT_TRUE(Table.Add(Parted.Device()));
  std::vector<POSIX_DRIVE> Drives = EnumerateDrives(Table.Root());
  ExpectWellOrdered(Drives);
  // The whole disk and the three volumes of the other, C: onward.
  ASSERT_EQ(Drives.size(), 4u);
  EXPECT_EQ(Drives.front().Letter, 'C');

  const POSIX_DRIVE* W = ByTarget(Drives, Whole.Device());
  ASSERT_NE(W, nullptr) << Whole.Device() << " has no letter";
  EXPECT_EQ(W->Kind, DRIVE_FIXED);
  EXPECT_EQ("/dev/" + W->Name, Whole.Device());

  // The partitioned disk: its volumes, not the disk or the placeholder.
  EXPECT_EQ(ByTarget(Drives, Parted.Device()), nullptr);
  EXPECT_EQ(ByTarget(Drives, Parted.Device() + "p2"), nullptr);
  std::vector<char> Letters;
  for (const char* Part : {"p1", "p5", "p6"}) {
    const POSIX_DRIVE* P = ByTarget(Drives, Parted.Device() + Part);
    ASSERT_NE(P, nullptr) << Parted.Device() << Part << " has no letter";
    EXPECT_EQ(P->Kind, DRIVE_FIXED);
    Letters.push_back(P->Letter);
  }
  EXPECT_EQ(Letters[1], Letters[0] + 1);
  EXPECT_EQ(Letters[2], Letters[0] + 2);

  // The two disks in the natural order of their names.
  EXPECT_EQ(W->Letter < Letters[0], NaturalLess(Whole.Device(), Parted.Device()));

  // The targets are the block devices' nodes.
  for (const std::string& Node : {Whole.Device(), Parted.Device() + "p1", Parted.Device() + "p6"}) {
    struct stat Info;
    ASSERT_EQ(stat(Node.c_str(), &Info), 0) << Node;
    EXPECT_TRUE(S_ISBLK(Info.st_mode)) << Node;
  }
}

TEST(DriveLettersReal, ApiAnswersFromTheProcessSnapshot) {
  // Whatever this machine has: the two API functions agree with the
  // snapshot for every letter, and the snapshot is well ordered.
  std::vector<POSIX_DRIVE> Snapshot;
  for (char Letter = 'A'; Letter <= 'Z'; Letter++) {
    const POSIX_DRIVE* D = FindDrive(Letter);
    EXPECT_EQ(FindDrive((char)(Letter - 'A' + 'a')), D);
    char Root[] = "Z:\\";
    char Name[] = "Z:";
    Root[0] = Letter;
    Name[0] = Letter;
    char Buffer[300];
    if (D == nullptr) {
      EXPECT_EQ(GetDriveTypeA(Root), DRIVE_NO_ROOT_DIR) << Root;
      EXPECT_EQ(QueryDosDeviceA(Name, Buffer, sizeof(Buffer)), 0u) << Name;
      continue;
    }
    Snapshot.push_back(*D);
    EXPECT_EQ(GetDriveTypeA(Root), D->Kind) << Root;
    EXPECT_EQ(QueryDosDeviceA(Name, Buffer, sizeof(Buffer)), (DWORD)D->Target.size() + 2) << Name;
    EXPECT_EQ(std::string(Buffer), D->Target);
  }
  ExpectWellOrdered(Snapshot);
}

}  // namespace
