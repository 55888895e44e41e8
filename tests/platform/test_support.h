// Support shared by the tests of the POSIX layer: the rule for tests that
// need root, tools or devices (tests/require_or_skip.h), a shell runner,
// scratch directories and loop devices that go away again however a test
// ends.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <sstream>
#include <stdexcept>
#include <string>

#include "tests/require_or_skip.h"

namespace test_support {

// Text as one word for the shell, whatever characters it holds.
inline std::string Quoted(const std::string& Text) {
  std::string Word = "'";
  for (char C : Text) Word += C == '\'' ? std::string("'\\''") : std::string(1, C);
  return Word + "'";
}

// Runs a shell command; its exit status (-1 when it could not start) and its
// output, with the error output unless told otherwise, trimmed.
inline int Shell(const std::string& Command, std::string* Output = nullptr,
                 bool WithErrors = true) {
  FILE* Pipe = popen((WithErrors ? Command + " 2>&1" : Command).c_str(), "r");
  if (Pipe == nullptr) return -1;
  std::string Text;
  char Chunk[256];
  size_t Got;
  while ((Got = fread(Chunk, 1, sizeof(Chunk), Pipe)) > 0) Text.append(Chunk, Got);
  int Status = pclose(Pipe);
  while (!Text.empty() && (Text.back() == '\n' || Text.back() == ' ')) Text.pop_back();
  if (Output != nullptr) *Output = Text;
  return Status;
}

// Whether every one of the blank-separated commands is on the PATH. Each is
// asked for on its own: dash's "command -v" looks at its first name only.
inline bool HaveCommands(const std::string& Names) {
  std::istringstream Words(Names);
  std::string Name;
  bool Any = false;
  while (Words >> Name) {
    if (system(("command -v " + Quoted(Name) + " >/dev/null 2>&1").c_str()) != 0) return false;
    Any = true;
  }
  return Any;
}

// A directory of its own below Parent, removed with everything in it. A test
// cannot go on without one, so not getting it throws.
class ScratchDir {
 public:
  explicit ScratchDir(
      const std::filesystem::path& Parent = std::filesystem::temp_directory_path()) {
    std::string Template = (Parent / "spinchk-test-XXXXXX").string();
    if (mkdtemp(Template.data()) == nullptr)
      throw std::runtime_error("no scratch directory in " + Parent.string() + ": " +
                               strerror(errno));
    Path_ = Template;
  }
  ~ScratchDir() {
    std::error_code Ignored;
    std::filesystem::remove_all(Path_, Ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& Path() const { return Path_; }

 private:
  std::filesystem::path Path_;
};

// A sparse image file of Bytes bytes.
inline bool MakeImage(const std::filesystem::path& Path, uint64_t Bytes) {
  int Fd = open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (Fd < 0) return false;
  bool Ok = ftruncate(Fd, (off_t)Bytes) == 0;
  close(Fd);
  return Ok;
}

// One loop device attached here over Image, and only that one detached again
// (with the partitions made visible on it), whatever way the test ends.
class LoopDevice {
 public:
  explicit LoopDevice(const std::filesystem::path& Image, uint32_t SectorSize = 512) {
    std::string Command = "losetup -f --show";
    if (SectorSize != 512) Command += " --sector-size " + std::to_string(SectorSize);
    // Only the device's name on standard output; warnings go to the test's log.
    std::string Output;
    int Status = Shell(Command + " " + Quoted(Image.string()), &Output, false);
    if (Output.rfind("/dev/loop", 0) == 0) Device_ = Output;  // detached again even if odd
    Attached_ = Status == 0 && !Device_.empty();
    if (!Attached_) Error_ = "losetup failed: " + Output;
  }
  ~LoopDevice() {
    if (Device_.empty()) return;
    if (Partitioned_) Shell("partx -d " + Quoted(Device_));
    Shell("losetup -d " + Quoted(Device_));
  }
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;

  bool Attached() const { return Attached_; }
  const std::string& Device() const { return Device_; }
  const std::string& Error() const { return Error_; }

  // Writes an MBR table with sfdisk (Script in printf's escapes) and makes
  // the partitions visible: the numbered ones one by one (partx cannot add
  // an extended partition's placeholder on a device with 4096-byte sectors,
  // and gives up on the rest then), or with no numbers all of them.
  bool Partition(const std::string& Script, std::initializer_list<int> Numbers = {}) {
    Partitioned_ = true;
    if (Shell("printf " + Quoted(Script) + " | sfdisk -q --no-reread " + Quoted(Device_),
              &Error_) != 0)
      return false;
    if (Numbers.size() == 0) return Shell("partx -a " + Quoted(Device_), &Error_) == 0;
    for (int Number : Numbers)
      if (Shell("partx -a --nr " + std::to_string(Number) + " " + Quoted(Device_), &Error_) != 0)
        return false;
    return true;
  }

 private:
  std::string Device_;
  std::string Error_;
  bool Attached_ = false;
  bool Partitioned_ = false;
};

// A drive table that the test lays out itself: Root()/sys/block holds a
// link per disk added, to its directory in the device tree, so that
// EnumerateDrives(Root()) letters these disks (and their partitions) alone,
// and a program run under tests/drive_table.sh with Disks() has them as its
// only drives, C: onward, however many volumes the machine has.
class DriveTable {
 public:
  DriveTable() { std::filesystem::create_directories(Dir_.Path() / "sys" / "block"); }
  // Adds the disk of node Device ("/dev/loop7"); false when it has no sysfs
  // directory.
  bool Add(const std::string& Device) {
    const std::string Name = std::filesystem::path(Device).filename().string();
    std::error_code Code;
    const std::filesystem::path Target =
        std::filesystem::canonical("/sys/block/" + Name, Code);
    if (Code) return false;
    std::filesystem::create_directory_symlink(Target, std::filesystem::path(Disks()) / Name,
                                              Code);
    return !Code;
  }
  std::string Root() const { return Dir_.Path().string(); }
  std::string Disks() const { return (Dir_.Path() / "sys" / "block").string(); }

 private:
  ScratchDir Dir_;
};

}  // namespace test_support
