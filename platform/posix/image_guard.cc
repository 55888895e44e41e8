// ImageOnDrive: the file system of an image (and of its mapfile) compared
// with the drive through what sysfs tells of partitions, stacked devices and
// loop devices.
#include "platform/posix/image_guard.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/posix/device_guard.h"
#include "platform/posix/drive_table.h"
#include "platform/posix/errors.h"
#include "platform/posix/sysfs.h"

namespace {

// A run of 512-byte sectors of one device; Count kAll runs to its end.
struct EXTENT {
  dev_t Device;
  uint64_t Start;
  uint64_t Count;
};
const uint64_t kAll = UINT64_MAX;
// Stacks deeper than this are not followed further (nor loops of them).
const int kDepth = 16;

std::vector<std::string> Entries(const std::string& Dir) {
  std::vector<std::string> Names;
  DIR* Handle = opendir(Dir.c_str());
  if (Handle == nullptr) return Names;
  while (struct dirent* Entry = readdir(Handle))
    if (Entry->d_name[0] != '.') Names.push_back(Entry->d_name);
  closedir(Handle);
  return Names;
}

// Every device (with its sectors) that a run of Device's sectors is kept
// on, Device itself first. ThroughFiles: a loop device over a file counts
// as lying on the file system that holds the file.
void StorageOf(const std::string& Root, dev_t Device, uint64_t Start, uint64_t Count,
               bool ThroughFiles, int Depth, std::vector<EXTENT>* Out) {
  Out->push_back({Device, Start, Count});
  if (Depth >= kDepth || major(Device) == 0) return;
  const std::string Dir = SysfsDeviceDir(Root, Device);
  uint64_t Number = 0, First = 0, Size = 0;
  if (SysfsNumber(Dir, "partition", &Number) && Number != 0 && SysfsNumber(Dir, "start", &First)) {
    dev_t Disk = WholeDiskOf(Root, Device);
    if (Disk == Device) return;
    SysfsNumber(Dir, "size", &Size);
    uint64_t Length = Count == kAll ? (Size > Start ? Size - Start : 0) : Count;
    StorageOf(Root, Disk, First + Start, Length, ThroughFiles, Depth + 1, Out);
    return;
  }
  // Stacked devices (device-mapper, md) keep their sectors on their
  // members somewhere: all of each member counts.
  for (const std::string& Name : Entries(JoinPath(Dir, "slaves"))) {
    dev_t Member = 0;
    if (SysfsDeviceNumber(JoinPath(JoinPath(Dir, "slaves"), Name), &Member))
      StorageOf(Root, Member, 0, kAll, ThroughFiles, Depth + 1, Out);
  }
  std::string Backing;
  struct stat Status;
  if (SysfsText(Dir, "loop/backing_file", &Backing) && !Backing.empty() &&
      stat(Backing.c_str(), &Status) == 0) {
    if (S_ISBLK(Status.st_mode))
      StorageOf(Root, Status.st_rdev, 0, kAll, ThroughFiles, Depth + 1, Out);
    else if (ThroughFiles)
      StorageOf(Root, Status.st_dev, 0, kAll, ThroughFiles, Depth + 1, Out);
  }
}

bool Overlap(const EXTENT& A, const EXTENT& B) {
  if (A.Device != B.Device) return false;
  uint64_t EndA = A.Count == kAll || A.Start + A.Count < A.Start ? kAll : A.Start + A.Count;
  uint64_t EndB = B.Count == kAll || B.Start + B.Count < B.Start ? kAll : B.Start + B.Count;
  return A.Start < EndB && B.Start < EndA;
}

// The device a drive name opens: a letter's from the drive table, a path's
// by looking at it. False for anything else. *Named and *Node: the drive as
// the refusals name it (its path alone, or the letter's device path and its
// node).
bool DriveDevice(const char* DriveName, dev_t* Device, std::string* Shown, std::string* Named,
                 std::string* Node) {
  if (DriveName == nullptr || strncmp(DriveName, "\\\\.\\", 4) != 0) return false;
  const char* Rest = DriveName + 4;
  struct stat Status;
  if (Rest[0] == '/') {
    if (stat(Rest, &Status) != 0 || !S_ISBLK(Status.st_mode)) return false;
    *Device = Status.st_rdev;
    *Shown = *Named = *Node = Rest;
    return true;
  }
  if (Rest[0] == '\0' || Rest[1] != ':' || Rest[2] != '\0') return false;
  const POSIX_DRIVE* Drive = FindDrive(Rest[0]);
  if (Drive == nullptr || Drive->Device == 0) return false;
  *Device = Drive->Device;
  *Shown = std::string(DriveName) + " (" + Drive->Target + ")";
  *Named = DriveName;
  *Node = Drive->Target;
  return true;
}

// The device of the file system that holds Path, or that would hold it
// once made: the file's own, and the directory's where the name would be
// made (and the mapfile beside it).
std::vector<dev_t> FileSystemsOf(const std::string& Path) {
  std::vector<dev_t> Devices;
  struct stat Status;
  if (stat(Path.c_str(), &Status) == 0 && !S_ISBLK(Status.st_mode) && !S_ISCHR(Status.st_mode))
    Devices.push_back(Status.st_dev);
  size_t Slash = Path.rfind('/');
  std::string Dir = Slash == std::string::npos ? "." : Slash == 0 ? "/" : Path.substr(0, Slash);
  if (stat(Dir.c_str(), &Status) == 0) Devices.push_back(Status.st_dev);
  return Devices;
}

std::string DeviceName(const std::string& Root, dev_t Device) {
  std::string Dir = SysfsDeviceDir(Root, Device);
  std::string Name;
  char Target[4096];
  ssize_t Length = readlink(Dir.c_str(), Target, sizeof(Target) - 1);
  if (Length <= 0) return std::to_string(major(Device)) + ":" + std::to_string(minor(Device));
  Target[Length] = '\0';
  const char* Last = strrchr(Target, '/');
  return SysfsDeviceNode(Dir, Last != nullptr ? Last + 1 : Target);
}

}  // namespace

bool SharesStorage(const std::string& Root, dev_t FileSystem, dev_t Drive, dev_t* Through) {
  std::vector<EXTENT> Image, Read;
  StorageOf(Root, FileSystem, 0, kAll, true, 0, &Image);
  StorageOf(Root, Drive, 0, kAll, false, 0, &Read);
  for (const EXTENT& A : Image)
    for (const EXTENT& B : Read)
      if (Overlap(A, B)) {
        *Through = A.Device;
        return true;
      }
  return false;
}

BOOL WINAPI ImageOnDrive(LPCSTR lpDriveName, LPCSTR lpImageName) {
  dev_t Drive = 0;
  std::string Shown, Named, Node;
  if (lpImageName == nullptr || lpImageName[0] == '\0') return FALSE;
  if (!DriveDevice(lpDriveName, &Drive, &Shown, &Named, &Node)) return FALSE;
  // A block device as the image: the drive's own, its disk or a partition
  // of it, told by number before anything opens it.
  struct stat Status;
  if (stat(lpImageName, &Status) == 0 && S_ISBLK(Status.st_mode) &&
      RefuseDeviceOverDrive(lpImageName, Status.st_rdev, Named.c_str(), Node, Drive))
    return TRUE;
  for (dev_t FileSystem : FileSystemsOf(lpImageName)) {
    dev_t Through = 0;
    if (!SharesStorage("/", FileSystem, Drive, &Through)) continue;
    std::string Where = FileSystem == Drive ? Shown
                                            : DeviceName("/", FileSystem) +
                                                  ", which shares its storage with " + Shown;
    SetLastErrorWithText(ERROR_IMAGE_OVER_DRIVE,
                         std::string(lpImageName) + " is on a file system of " + Where +
                             "; writing it would write to the drive being read");
    return TRUE;
  }
  return FALSE;
}
