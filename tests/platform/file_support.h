// Support shared by the tests of the layer's files and devices: byte
// patterns that show misplaced data, handles and buffers that clean up,
// the dump file's own open, and the file systems and loop devices that the
// writes are tried on.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/posix/drive_table.h"
#include "platform/posix/handle.h"
#include "test_support.h"

namespace file_test {

namespace fs = std::filesystem;
using namespace test_support;

#define REQUIRE_ROOT() \
  REQUIRE_OR_SKIP(geteuid() == 0, "needs root to attach loop devices and mount")

// A child run with a drive table of the test's own (RunChildTest with a
// DriveTable) takes a mount namespace: root, and unshare.
#define REQUIRE_DRIVE_TABLE()                                                        \
  do {                                                                               \
    REQUIRE_ROOT();                                                                  \
    REQUIRE_OR_SKIP(HaveCommands("unshare"), "needs unshare (util-linux) for a drive " \
                                             "table of the test's own");              \
  } while (0)

// This test program's own file, or empty when it cannot be told.
inline std::string ThisProgram() {
  char Self[4096];
  ssize_t Length = readlink("/proc/self/exe", Self, sizeof(Self));
  return Length > 0 && (size_t)Length < sizeof(Self) ? std::string(Self, (size_t)Length)
                                                     : std::string();
}

// The byte that belongs at a file offset: misplaced or missing data shows.
inline unsigned char PatternAt(uint64_t Offset) {
  uint64_t X = (Offset + 1) * 0x9E3779B97F4A7C15ull;
  return (unsigned char)(X >> 56);
}

inline std::vector<unsigned char> Pattern(uint64_t Offset, size_t Count) {
  std::vector<unsigned char> Bytes(Count);
  for (size_t I = 0; I < Count; I++) Bytes[I] = PatternAt(Offset + I);
  return Bytes;
}

inline bool WriteWholeFile(const fs::path& Path, const std::vector<unsigned char>& Bytes) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out.write(reinterpret_cast<const char*>(Bytes.data()), (std::streamsize)Bytes.size());
  return (bool)Out;
}

inline std::vector<unsigned char> ReadWholeFile(const fs::path& Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(In), {});
}

// Count bytes at Offset of a file or device, read past any cache.
inline std::vector<unsigned char> ReadAt(const std::string& Path, uint64_t Offset, size_t Count) {
  std::vector<unsigned char> Bytes(Count);
  int Fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  ssize_t Got = Fd < 0 ? -1 : pread(Fd, Bytes.data(), Count, (off_t)Offset);
  if (Fd >= 0) close(Fd);
  Bytes.resize(Got < 0 ? 0 : (size_t)Got);
  return Bytes;
}

// Bytes of a file or block device that sit in the page cache now.
inline uint64_t CachedBytes(const fs::path& Path) {
  int Fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (Fd < 0) return 0;
  struct stat Status;
  uint64_t Size = 0;
  if (fstat(Fd, &Status) == 0) Size = (uint64_t)Status.st_size;
  if (S_ISBLK(Status.st_mode)) ioctl(Fd, BLKGETSIZE64, &Size);
  uint64_t Cached = 0;
  void* Map = Size ? mmap(nullptr, (size_t)Size, PROT_READ, MAP_SHARED, Fd, 0) : MAP_FAILED;
  if (Map != MAP_FAILED) {
    size_t Page = (size_t)sysconf(_SC_PAGESIZE);
    std::vector<unsigned char> Resident(((size_t)Size + Page - 1) / Page);
    if (mincore(Map, (size_t)Size, Resident.data()) == 0)
      for (unsigned char R : Resident) Cached += (R & 1) ? Page : 0;
    munmap(Map, (size_t)Size);
  }
  close(Fd);
  return Cached;
}

// Page-aligned memory, as the program's read buffer is; Skew bytes in,
// to show that nothing relies on that alignment.
class Buffer {
 public:
  Buffer(size_t Bytes, size_t Skew = 0) : Size_(Bytes + Skew + 4096) {
    Map_ = mmap(nullptr, Size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    Data_ = Map_ == MAP_FAILED ? nullptr : static_cast<unsigned char*>(Map_) + Skew;
  }
  ~Buffer() {
    if (Map_ != MAP_FAILED) munmap(Map_, Size_);
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  unsigned char* Data() { return Data_; }

 private:
  size_t Size_;
  void* Map_;
  unsigned char* Data_;
};

// A handle closed at the end of the scope.
class Owned {
 public:
  explicit Owned(HANDLE Handle = INVALID_HANDLE_VALUE) : Handle_(Handle) {}
  ~Owned() { Reset(); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  HANDLE Get() const { return Handle_; }
  bool Valid() const { return Handle_ != INVALID_HANDLE_VALUE; }
  void Reset(HANDLE Handle = INVALID_HANDLE_VALUE) {
    if (Handle_ != INVALID_HANDLE_VALUE) CloseHandle(Handle_);
    Handle_ = Handle;
  }

 private:
  HANDLE Handle_;
};

inline const DWORD kDumpFlags = FILE_FLAG_NO_BUFFERING | FILE_FLAG_SEQUENTIAL_SCAN;

// The dump file's open, exactly as the program makes it.
inline HANDLE OpenDump(const std::string& Name) {
  return CreateFileA(Name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, kDumpFlags, nullptr);
}

// A block device is read the way the program reads a drive, by the path of
// its device ("\\.\/dev/loop3"): a plain name opened only to read must be a
// file.
inline HANDLE OpenForReading(const std::string& Name, DWORD Flags = 0) {
  struct stat Status;
  const std::string Opened =
      stat(Name.c_str(), &Status) == 0 && S_ISBLK(Status.st_mode) ? "\\\\.\\" + Name : Name;
  return CreateFileA(Opened.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, Flags, nullptr);
}

inline bool SeekTo(HANDLE Handle, uint64_t Offset) {
  LONG High = (LONG)(uint32_t)(Offset >> 32);
  SetLastError(0);
  DWORD Low = SetFilePointer(Handle, (LONG)(uint32_t)Offset, &High, FILE_BEGIN);
  return !(Low == INVALID_SET_FILE_POINTER && GetLastError() != 0);
}

inline uint64_t PositionOf(HANDLE Handle) {
  LONG High = 0;
  DWORD Low = SetFilePointer(Handle, 0, &High, FILE_CURRENT);
  return ((uint64_t)(uint32_t)High << 32) | Low;
}

// Whether the running kernel knows a file system type (or can load it).
inline bool KernelHas(const std::string& Type) {
  std::ifstream Known("/proc/filesystems");
  std::string Line;
  while (std::getline(Known, Line))
    if (Line.size() > Type.size() && Line.compare(Line.size() - Type.size(), Type.size(), Type) == 0 &&
        (Line[Line.size() - Type.size() - 1] == '\t' || Line[Line.size() - Type.size() - 1] == ' '))
      return true;
  return Shell("modprobe -n " + Quoted(Type) + " 2>/dev/null") == 0;
}

// The file systems the writes are tried on: the scratch directory's own
// (whatever the machine has there), a size-limited tmpfs, which takes no
// direct I/O, an ext4 and an xfs with 4 KiB blocks on a loop device, which
// do, and an ext4 mounted with data=journal, a disk-backed file system that
// takes no direct I/O either.
enum class FsKind { Scratch, Tmpfs, Ext4, Xfs, Ext4Journal };

inline const char* FsName(FsKind Kind) {
  switch (Kind) {
    case FsKind::Scratch: return "Scratch";
    case FsKind::Tmpfs: return "Tmpfs";
    case FsKind::Ext4: return "Ext4";
    case FsKind::Xfs: return "Xfs";
    case FsKind::Ext4Journal: return "Ext4Journal";
  }
  return "?";
}

inline void PrintTo(FsKind Kind, std::ostream* Out) { *Out << FsName(Kind); }

class TestFileSystem {
 public:
  TestFileSystem(FsKind Kind, uint64_t Bytes) {
    if (Kind == FsKind::Scratch) {
      Dir_ = Holder_.Path();
      Ready_ = !Dir_.empty();
      return;
    }
    Dir_ = Holder_.Path() / "mnt";
    std::error_code Failed;
    if (!fs::create_directory(Dir_, Failed)) {
      Error_ = "no scratch directory";
      return;
    }
    if (Kind == FsKind::Tmpfs) {
      Mounted_ = Shell("mount -t tmpfs -o size=" + std::to_string(Bytes) + " spinchk-test " +
                         Quoted(Dir_.string()),
                     &Error_) == 0;
      Ready_ = Mounted_;
      return;
    }
    fs::path Image = Holder_.Path() / "fs.img";
    { std::ofstream Create(Image); }
    const uint64_t MiB = 1u << 20;
    // xfs takes no file system under 300 MiB; the image is sparse.
    if (Kind == FsKind::Xfs && Bytes < (300u << 20)) Bytes = 300u << 20;
    const bool Xfs = Kind == FsKind::Xfs;
    if (truncate(Image.c_str(), (off_t)((Bytes + MiB - 1) / MiB * MiB)) != 0 ||
        Shell((Xfs ? "mkfs.xfs -q -f -b size=4096 " : "mkfs.ext4 -q -F -b 4096 ") +
                  Quoted(Image.string()),
              &Error_) != 0)
      return;
    Loop_ = std::make_unique<LoopDevice>(Image);
    if (!Loop_->Attached()) {
      Error_ = Loop_->Error();
      return;
    }
    const char* Mount = Xfs                             ? "mount -t xfs "
                        : Kind == FsKind::Ext4Journal ? "mount -t ext4 -o data=journal "
                                                      : "mount -t ext4 ";
    Mounted_ = Shell(Mount + Quoted(Loop_->Device()) + " " + Quoted(Dir_.string()), &Error_) == 0;
    Ready_ = Mounted_;
  }
  ~TestFileSystem() {
    if (Mounted_ && Shell("umount " + Quoted(Dir_.string())) != 0)
      Shell("umount -l " + Quoted(Dir_.string()));
    Loop_.reset();
  }
  TestFileSystem(const TestFileSystem&) = delete;
  TestFileSystem& operator=(const TestFileSystem&) = delete;

  bool Ready() const { return Ready_; }
  const std::string& Error() const { return Error_; }
  const fs::path& Dir() const { return Dir_; }
  const std::string& Device() const { return Loop_->Device(); }

 private:
  ScratchDir Holder_;
  fs::path Dir_;
  std::unique_ptr<LoopDevice> Loop_;
  bool Mounted_ = false;
  bool Ready_ = false;
  std::string Error_;
};

#define REQUIRE_FILE_SYSTEM(Kind)                                                         \
  do {                                                                                    \
    if ((Kind) != FsKind::Scratch) {                                                      \
      REQUIRE_ROOT();                                                                     \
      REQUIRE_OR_SKIP(HaveCommands("losetup mkfs.ext4"),                                  \
                      "needs losetup (util-linux) and mkfs.ext4 (e2fsprogs)");            \
    }                                                                                     \
    if ((Kind) == FsKind::Xfs) {                                                          \
      /* A kernel without it is not a fault of the machine: skipped even under CI. */     \
      if (!KernelHas("xfs")) GTEST_SKIP() << "the kernel has no xfs";                     \
      REQUIRE_OR_SKIP(HaveCommands("mkfs.xfs"), "needs mkfs.xfs (xfsprogs)");             \
    }                                                                                     \
  } while (0)

// An image file of the given bytes in a scratch directory of its own, and a
// loop device over it.
class LoopImage {
 public:
  explicit LoopImage(const std::vector<unsigned char>& Bytes, uint32_t SectorSize = 512)
      : Written_(WriteWholeFile(Image(), Bytes)), Loop_(Image(), SectorSize) {}
  fs::path Image() const { return Dir_.Path() / "disk.img"; }
  bool Attached() const { return Written_ && Loop_.Attached(); }
  const std::string& Device() const { return Loop_.Device(); }
  std::string Error() const {
    return Written_ ? Loop_.Error() : "cannot write " + Image().string();
  }

 private:
  ScratchDir Dir_;
  bool Written_;
  LoopDevice Loop_;
};

// The drive letter of a device node in this process's drive table; 0 when
// it has none.
inline char LetterOf(const std::string& Device) {
  for (char L = 'A'; L <= 'Z'; L++) {
    const POSIX_DRIVE* Drive = FindDrive(L);
    if (Drive != nullptr && Drive->Target == Device) return L;
  }
  return 0;
}

// Runs one disabled test of this program in a process of its own (so that
// it takes a fresh drive table) with Environment ("NAME=value ...", quoted
// already) in front, and with Drives as its only drives when given
// (tests/drive_table.sh); true when it ran and passed, *Output its text.
inline bool RunChildTest(const std::string& Environment, const std::string& Test,
                         std::string* Output, const DriveTable* Drives = nullptr) {
  const std::string Self = ThisProgram();
  if (Self.empty()) {
    *Output = "cannot tell where this test program lies";
    return false;
  }
  const std::string Table =
      Drives != nullptr
          ? Quoted(SPINCHK_TEST_DATA_DIR "/../drive_table.sh") + " " + Quoted(Drives->Disks()) + " "
          : "";
  int Status = Shell(Environment + " " + Table + Quoted(Self) +
                         " --gtest_also_run_disabled_tests --gtest_filter=" + Quoted(Test),
                     Output);
  return Status == 0 && Output->find("[  PASSED  ] 1 test") != std::string::npos;
}

// The text of an error code, as the program prints it.
inline std::string MessageOf(DWORD Code) {
  char* Text = nullptr;
  if (FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                         FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, Code, 0x400, reinterpret_cast<LPSTR>(&Text), 0, nullptr) == 0)
    return "(no text)";
  std::string Message = Text;
  LocalFree(Text);
  return Message;
}

}  // namespace file_test
