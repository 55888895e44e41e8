// The guard that refuses the drive while this process holds something open
// for writing that would write over it: the drive's device, its disk, its
// partition, or the file behind its loop device by any name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "file_support.h"
#include "platform/posix/errors.h"

namespace {

using namespace file_test;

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

// The drive's table is taken once per process, so the drives are opened in
// a child process that takes it after these devices are there: a disk whose
// partition table is written but whose partition is shown only later (so
// that the whole disk has a letter), a disk whose partition is shown at
// once (so that the partition has one), and a device that is neither.
TEST(DriveGuard, DriveIsRefusedWhileThisProcessCanWriteOverIt) {
  REQUIRE_FILE_SYSTEM(FsKind::Ext4);
  REQUIRE_DRIVE_TABLE();
  REQUIRE_OR_SKIP(HaveCommands("sfdisk partx"), "needs sfdisk and partx (util-linux)");
  LoopImage Disk(Pattern(0, 8u << 20));
  ASSERT_TRUE(Disk.Attached()) << Disk.Error();
  PartitionsShown DiskCleanup(Disk.Device());
  LoopImage Parted(Pattern(1u << 20, 8u << 20));
  ASSERT_TRUE(Parted.Attached()) << Parted.Error();
  PartitionsShown PartedCleanup(Parted.Device());
  LoopImage Other(Pattern(0, 2u << 20));
  ASSERT_TRUE(Other.Attached()) << Other.Error();
  std::string Output;
  for (const LoopImage* Loop : {&Disk, &Parted})
    ASSERT_EQ(Shell("printf 'start=2048, size=8192\\n' | sfdisk -q --no-reread " +
                        Quoted(Loop->Device()),
                    &Output),
              0)
        << Output;
  ASSERT_EQ(Shell("partx -a " + Quoted(Parted.Device()), &Output), 0) << Output;
  const std::string PartedPartition = Parted.Device() + "p1";
  for (int Try = 0; Try < 100 && access(PartedPartition.c_str(), F_OK) != 0; Try++)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::vector<unsigned char> DiskBefore = ReadWholeFile(Disk.Image());
  const std::vector<unsigned char> PartedBefore = ReadWholeFile(Parted.Image());
  DriveTable Drives;
  for (const LoopImage* Loop : {&Disk, &Parted, &Other}) ASSERT_TRUE(Drives.Add(Loop->Device()));

  EXPECT_TRUE(RunChildTest("SPINCHK_GUARD_DISK=" + Quoted(Disk.Device()) +
                               " SPINCHK_GUARD_DISK_IMAGE=" + Quoted(Disk.Image().string()) +
                               " SPINCHK_GUARD_PARTED=" + Quoted(Parted.Device()) +
                               " SPINCHK_GUARD_PARTED_IMAGE=" + Quoted(Parted.Image().string()) +
                               " SPINCHK_GUARD_OTHER=" + Quoted(Other.Device()),
                           "FilesDriveChild.DISABLED_RefusedWhileHeldForWriting", &Output,
                           &Drives))
      << Output;
  EXPECT_TRUE(ReadWholeFile(Disk.Image()) == DiskBefore) << "the disk was written";
  EXPECT_TRUE(ReadWholeFile(Parted.Image()) == PartedBefore) << "the parted disk was written";
}

// Run only by the test above, in its own process.
TEST(FilesDriveChild, DISABLED_RefusedWhileHeldForWriting) {
  auto Env = [](const char* Name) {
    const char* Value = getenv(Name);
    return std::string(Value != nullptr ? Value : "");
  };
  const std::string Disk = Env("SPINCHK_GUARD_DISK"), DiskImage = Env("SPINCHK_GUARD_DISK_IMAGE");
  const std::string Parted = Env("SPINCHK_GUARD_PARTED");
  const std::string PartedImage = Env("SPINCHK_GUARD_PARTED_IMAGE");
  const std::string Other = Env("SPINCHK_GUARD_OTHER");
  ASSERT_FALSE(Disk.empty() || DiskImage.empty() || Parted.empty() || PartedImage.empty() ||
               Other.empty());
  const std::string PartedPartition = Parted + "p1";
  const char DiskLetter = LetterOf(Disk), PartitionLetter = LetterOf(PartedPartition);
  ASSERT_NE(DiskLetter, 0) << Disk << " has no drive letter";
  ASSERT_NE(PartitionLetter, 0) << PartedPartition << " has no drive letter";

  // Other names of the disk's image: a symlink, a hard link; and a copy,
  // which is another file.
  ScratchDir Dir;
  const std::string Symlink = (Dir.Path() / "symlink.img").string();
  const std::string HardLink = fs::path(DiskImage).parent_path() / "hardlink.img";
  const std::string Copy = (Dir.Path() / "copy.img").string();
  fs::create_symlink(DiskImage, Symlink);
  fs::create_hard_link(DiskImage, HardLink);
  fs::copy_file(DiskImage, Copy);

  auto DriveName = [](char Letter) {
    std::string Name = "\\\\.\\Z:";
    Name[4] = Letter;
    return Name;
  };
  auto OpenTheDrive = [&](char Letter) {
    return CreateFileA(DriveName(Letter).c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_NO_BUFFERING, nullptr);
  };
  struct CASE {
    char Letter;
    std::string Node;  // of the drive
    std::string Dump;  // held open for writing while the drive is opened
    const char* What;
  };
  auto ExpectRefused = [&](const CASE& Case) {
    SCOPED_TRACE(Case.Dump + " while opening " + Case.Node);
    Owned Held(OpenDump(Case.Dump));
    ASSERT_TRUE(Held.Valid()) << strerror((int)GetLastError());
    SetLastError(0);
    HANDLE Drive = OpenTheDrive(Case.Letter);
    EXPECT_EQ(Drive, INVALID_HANDLE_VALUE);
    if (Drive != INVALID_HANDLE_VALUE) CloseHandle(Drive);
    DWORD Code = GetLastError();
    EXPECT_EQ(Code, ERROR_IMAGE_OVER_DRIVE);
    EXPECT_EQ(MessageOf(Code), Case.Dump + Case.What + DriveName(Case.Letter) + " (" +
                                   Case.Node + "); writing it would destroy the drive's data\n");
  };
  auto ExpectOpens = [&](char Letter, const char* While) {
    Owned Drive(OpenTheDrive(Letter));
    EXPECT_TRUE(Drive.Valid()) << While << ": " << strerror((int)GetLastError());
  };

  const CASE Refused[] = {
      {DiskLetter, Disk, Disk, " is the device of "},
      {DiskLetter, Disk, DiskImage, " is the file behind "},
      {DiskLetter, Disk, Symlink, " is the file behind "},
      {DiskLetter, Disk, HardLink, " is the file behind "},
      {PartitionLetter, PartedPartition, PartedImage, " is the file behind "},
      {PartitionLetter, PartedPartition, Parted, " is the disk under "},
  };
  for (const CASE& Case : Refused) ExpectRefused(Case);
  ExpectOpens(DiskLetter, "the handles are closed");
  ExpectOpens(PartitionLetter, "the handles are closed");
  {
    Owned Reader(OpenForReading(Disk));
    Owned File(OpenDump((Dir.Path() / "dump.img").string()));
    Owned Copied(OpenDump(Copy));
    Owned Elsewhere(OpenDump(Other));
    ASSERT_TRUE(Reader.Valid() && File.Valid() && Copied.Valid() && Elsewhere.Valid())
        << strerror((int)GetLastError());
    ExpectOpens(DiskLetter, "it is only read, and a file, a copy and another device are written");
  }

  std::string Output;
  ASSERT_EQ(Shell("partx -a " + Quoted(Disk), &Output), 0) << Output;
  const std::string Partition = Disk + "p1";
  for (int Try = 0; Try < 100 && access(Partition.c_str(), F_OK) != 0; Try++)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ExpectRefused({DiskLetter, Disk, Partition, " is a partition of "});
  ExpectOpens(DiskLetter, "the partition is closed");
  fs::remove(HardLink);
}

}  // namespace
