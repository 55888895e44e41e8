// The guard that refuses the drive while this process holds something open
// for writing that would write over it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "file_support.h"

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

  EXPECT_TRUE(RunChildTest("SPINCHK_FILES_TEST_DEVICE=" + Quoted(Disk.Device()) +
                               " SPINCHK_FILES_TEST_OTHER=" + Quoted(Other.Device()),
                           "FilesDriveChild.DISABLED_RefusedWhileHeldForWriting", &Output))
      << Output;
  EXPECT_TRUE(ReadWholeFile(Disk.Image()) == Before) << "the disk was written";
}

// Run only by the test above, in its own process.
TEST(FilesDriveChild, DISABLED_RefusedWhileHeldForWriting) {
  const char* Device = getenv("SPINCHK_FILES_TEST_DEVICE");
  const char* Other = getenv("SPINCHK_FILES_TEST_OTHER");
  ASSERT_TRUE(Device != nullptr && Other != nullptr);
  const char Letter = LetterOf(Device);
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

}  // namespace
