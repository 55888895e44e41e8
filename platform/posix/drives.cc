// Drive letters for the POSIX layer: block devices from sysfs and network
// mounts from mountinfo, lettered in the order Windows would give them, and
// GetDriveTypeA / QueryDosDeviceA over that table.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/posix/drive_table.h"
#include "platform/posix/handle.h"
#include "platform/posix/sysfs.h"

namespace {

const unsigned FLOPPY_MAJOR = 2;

bool IsDirectory(const std::string& Path) {
  struct stat Info;
  return stat(Path.c_str(), &Info) == 0 && S_ISDIR(Info.st_mode);
}

bool IsRegularFile(const std::string& Path) {
  struct stat Info;
  return stat(Path.c_str(), &Info) == 0 && S_ISREG(Info.st_mode);
}

std::vector<std::string> ListDirectory(const std::string& Path) {
  std::vector<std::string> Names;
  DIR* Dir = opendir(Path.c_str());
  if (Dir == nullptr) return Names;
  while (struct dirent* Entry = readdir(Dir)) {
    if (strcmp(Entry->d_name, ".") == 0 || strcmp(Entry->d_name, "..") == 0) continue;
    Names.push_back(Entry->d_name);
  }
  closedir(Dir);
  std::sort(Names.begin(), Names.end(), NaturalLess);
  return Names;
}

bool StartsWith(const std::string& Text, const char* Prefix) {
  return Text.compare(0, strlen(Prefix), Prefix) == 0;
}

struct VOLUME {
  std::string Name;
  std::string Node;
  dev_t Device;
  uint64_t DiskSeq;
};

enum DISK_GROUP { GROUP_FIXED, GROUP_REMOVABLE, GROUP_CDROM, GROUP_RAMDISK, GROUP_COUNT };

const UINT GroupKind[GROUP_COUNT] = {DRIVE_FIXED, DRIVE_REMOVABLE, DRIVE_CDROM, DRIVE_RAMDISK};

// The volumes of one disk: its partitions, or the whole disk when it has
// none. Extended-partition placeholders (the kernel gives them 1 KiB, or one
// logical block on disks with larger sectors) and empty devices are no
// volumes.
std::vector<VOLUME> VolumesOf(const std::string& DiskDir, const std::string& DiskName,
                              uint64_t DiskSize512) {
  std::vector<VOLUME> Volumes;
  uint64_t DiskSeq = 0;
  SysfsNumber(DiskDir, "diskseq", &DiskSeq);
  uint64_t BlockSize = 512;
  SysfsNumber(DiskDir, "queue/logical_block_size", &BlockSize);
  const uint64_t Placeholder512 = std::max<uint64_t>(2, BlockSize / 512);

  bool HasPartitions = false;
  for (const std::string& Entry : ListDirectory(DiskDir)) {
    std::string PartDir = JoinPath(DiskDir, Entry);
    if (!IsRegularFile(JoinPath(PartDir, "partition"))) continue;
    HasPartitions = true;
    uint64_t Size512 = 0;
    if (!SysfsNumber(PartDir, "size", &Size512) || Size512 <= Placeholder512) continue;
    dev_t Device = 0;
    SysfsDeviceNumber(PartDir, &Device);
    Volumes.push_back({Entry, SysfsDeviceNode(PartDir, Entry), Device, DiskSeq});
  }
  if (!HasPartitions && DiskSize512 > 0) {
    dev_t Device = 0;
    SysfsDeviceNumber(DiskDir, &Device);
    Volumes.push_back({DiskName, SysfsDeviceNode(DiskDir, DiskName), Device, DiskSeq});
  }
  return Volumes;
}

// The group of a disk that is no floppy drive.
DISK_GROUP GroupOf(const std::string& DiskDir, const std::string& Name, unsigned Major) {
  uint64_t Removable = 0;
  SysfsNumber(DiskDir, "removable", &Removable);
  if (SysfsIsCdrom(DiskDir, Major)) return GROUP_CDROM;
  if (StartsWith(Name, "ram") || StartsWith(Name, "zram")) return GROUP_RAMDISK;
  if (Removable == 1) return GROUP_REMOVABLE;
  return GROUP_FIXED;
}

// File system types whose mounts reach another machine.
bool IsNetworkFileSystem(const std::string& Type) {
  // clang-format off
  static const char* const Types[] = {
      "nfs", "nfs4", "cifs", "smb3", "smbfs", "9p", "virtiofs", "ncpfs", "ncp", "coda",
      "afs", "ceph", "glusterfs", "lustre", "orangefs", "pvfs2", "beegfs", "gpfs", "davfs",
      "fuse.sshfs", "fuse.glusterfs", "fuse.ceph-fuse", "fuse.ceph", "fuse.s3fs",
      "fuse.rclone", "fuse.curlftpfs", "fuse.gcsfuse", "fuse.juicefs", "fuse.smbnetfs"};
  // clang-format on
  for (const char* Known : Types)
    if (Type == Known) return true;
  return false;
}

// mountinfo writes blanks, tabs, line ends and backslashes as \ooo. Whoever
// mounts a file system chooses its source, and the listing prints it to the
// terminal: control characters (a line end that forges a listing line, an
// escape sequence) become '?'.
std::string UnescapeMountField(const std::string& Field) {
  std::string Text;
  for (size_t I = 0; I < Field.size(); I++) {
    char C = Field[I];
    if (C == '\\' && I + 3 < Field.size() && Field[I + 1] >= '0' && Field[I + 1] <= '3' &&
        Field[I + 2] >= '0' && Field[I + 2] <= '7' && Field[I + 3] >= '0' && Field[I + 3] <= '7') {
      C = (char)((Field[I + 1] - '0') * 64 + (Field[I + 2] - '0') * 8 + (Field[I + 3] - '0'));
      I += 3;
    }
    unsigned char Byte = (unsigned char)C;
    Text += (Byte < 0x20 || Byte == 0x7F) ? '?' : C;
  }
  return Text;
}

// The sources of the network mounts, each once, in natural order.
std::vector<std::string> NetworkSources(const std::string& MountInfoPath) {
  std::vector<std::string> Sources;
  std::string Text;
  if (!ReadSmallFile(MountInfoPath, &Text)) return Sources;
  std::set<std::string> Seen;
  size_t Pos = 0;
  while (Pos < Text.size()) {
    size_t End = Text.find('\n', Pos);
    if (End == std::string::npos) End = Text.size();
    std::vector<std::string> Fields;
    size_t FieldStart = Pos;
    for (size_t I = Pos; I <= End; I++) {
      if (I == End || Text[I] == ' ') {
        if (I > FieldStart) Fields.push_back(Text.substr(FieldStart, I - FieldStart));
        FieldStart = I + 1;
      }
    }
    Pos = End + 1;
    // Six fixed fields, optional tagged ones, "-", then type and source.
    if (Fields.size() < 7) continue;
    auto Separator = std::find(Fields.begin() + 6, Fields.end(), std::string("-"));
    if (Separator == Fields.end() || Fields.end() - Separator < 3) continue;
    if (!IsNetworkFileSystem(Separator[1])) continue;
    std::string Source = UnescapeMountField(Separator[2]);
    if (Seen.insert(Source).second) Sources.push_back(Source);
  }
  std::sort(Sources.begin(), Sources.end(), NaturalLess);
  return Sources;
}

// Reads "C:" (and, where RootSlash, "C:\") in either case; anything else
// names no drive.
bool ParseDriveName(LPCSTR Name, bool RootSlash, char* Letter) {
  if (Name == nullptr) return false;
  char C = Name[0];
  if (C >= 'a' && C <= 'z') C = (char)(C - 'a' + 'A');
  if (C < 'A' || C > 'Z' || Name[1] != ':') return false;
  if (Name[2] != '\0' && !(RootSlash && Name[2] == '\\' && Name[3] == '\0')) return false;
  *Letter = C;
  return true;
}

const std::vector<POSIX_DRIVE>& Snapshot() {
  static const std::vector<POSIX_DRIVE> Drives = EnumerateDrives("/");
  return Drives;
}

}  // namespace

bool NaturalLess(const std::string& A, const std::string& B) {
  size_t I = 0, J = 0;
  while (I < A.size() && J < B.size()) {
    bool DigitA = A[I] >= '0' && A[I] <= '9';
    bool DigitB = B[J] >= '0' && B[J] <= '9';
    if (DigitA && DigitB) {
      size_t EndA = I, EndB = J;
      while (EndA < A.size() && A[EndA] >= '0' && A[EndA] <= '9') EndA++;
      while (EndB < B.size() && B[EndB] >= '0' && B[EndB] <= '9') EndB++;
      size_t SigA = I, SigB = J;
      while (SigA + 1 < EndA && A[SigA] == '0') SigA++;
      while (SigB + 1 < EndB && B[SigB] == '0') SigB++;
      if (EndA - SigA != EndB - SigB) return EndA - SigA < EndB - SigB;
      int Order = A.compare(SigA, EndA - SigA, B, SigB, EndB - SigB);
      if (Order != 0) return Order < 0;
      I = EndA;
      J = EndB;
      continue;
    }
    if (A[I] != B[J]) return (unsigned char)A[I] < (unsigned char)B[J];
    I++;
    J++;
  }
  if (I < A.size() || J < B.size()) return J < B.size();
  return A < B;  // equal by value ("a01" and "a1"): still a strict order
}

std::vector<POSIX_DRIVE> EnumerateDrives(const std::string& Root) {
  std::vector<POSIX_DRIVE> Drives;
  std::vector<VOLUME> Groups[GROUP_COUNT];
  POSIX_DRIVE Floppies[2];
  bool FloppyPresent[2] = {false, false};

  for (const std::string& Name : ListDirectory(JoinPath(Root, "sys/block"))) {
    const std::string Dir = SysfsDiskDir(Root, Name);
    if (!IsDirectory(Dir)) continue;
    // Hidden disks (the paths below a multipath NVMe disk) have no node.
    uint64_t Hidden = 0;
    if (SysfsNumber(Dir, "hidden", &Hidden) && Hidden != 0) continue;

    // A disk without a device number has no major to go by.
    dev_t Device = 0;
    const unsigned Major = SysfsDeviceNumber(Dir, &Device) ? major(Device) : ~0u;
    uint64_t Size512 = 0;
    SysfsNumber(Dir, "size", &Size512);

    if (Major == FLOPPY_MAJOR) {
      // Only the first two floppy drives have letters, A: and B:, and they
      // keep them with no medium inserted, as on Windows.
      int Slot = Name == "fd0" ? 0 : Name == "fd1" ? 1 : -1;
      if (Slot >= 0) {
        uint64_t DiskSeq = 0;
        SysfsNumber(Dir, "diskseq", &DiskSeq);
        Floppies[Slot] = {(char)('A' + Slot), DRIVE_REMOVABLE, SysfsDeviceNode(Dir, Name), Name,
                          Device, DiskSeq};
        FloppyPresent[Slot] = true;
      }
      continue;
    }

    DISK_GROUP Group = GroupOf(Dir, Name, Major);
    for (VOLUME& Volume : VolumesOf(Dir, Name, Size512)) Groups[Group].push_back(Volume);
  }

  for (int Slot = 0; Slot < 2; Slot++)
    if (FloppyPresent[Slot]) Drives.push_back(Floppies[Slot]);

  char Next = 'C';
  for (int Group = 0; Group < GROUP_COUNT; Group++) {
    for (const VOLUME& Volume : Groups[Group]) {
      if (Next > 'Z') return Drives;
      Drives.push_back({Next++, GroupKind[Group], Volume.Node, Volume.Name, Volume.Device,
                        Volume.DiskSeq});
    }
  }
  for (const std::string& Source : NetworkSources(JoinPath(Root, "proc/self/mountinfo"))) {
    if (Next > 'Z') break;
    Drives.push_back({Next++, DRIVE_REMOTE, Source, std::string()});
  }
  return Drives;
}

UINT DeviceDriveKind(const std::string& Root, dev_t Device) {
  const dev_t Disk = WholeDiskOf(Root, Device);
  const std::string Dir = SysfsDeviceDir(Root, Disk);
  if (major(Disk) == FLOPPY_MAJOR) return DRIVE_REMOVABLE;
  // The kernel name of the disk is the last part of its directory's target.
  char Target[4096];
  ssize_t Length = readlink(Dir.c_str(), Target, sizeof(Target) - 1);
  std::string Name;
  if (Length > 0) {
    Target[Length] = '\0';
    const char* Slash = strrchr(Target, '/');
    Name = Slash != nullptr ? Slash + 1 : Target;
  }
  return GroupKind[GroupOf(Dir, Name, major(Disk))];
}

const POSIX_DRIVE* FindDriveIn(const std::vector<POSIX_DRIVE>& Drives, char Letter) {
  if (Letter >= 'a' && Letter <= 'z') Letter = (char)(Letter - 'a' + 'A');
  for (const POSIX_DRIVE& Drive : Drives)
    if (Drive.Letter == Letter) return &Drive;
  return nullptr;
}

const POSIX_DRIVE* FindDrive(char Letter) { return FindDriveIn(Snapshot(), Letter); }

UINT DriveTypeIn(const std::vector<POSIX_DRIVE>& Drives, LPCSTR lpRootPathName) {
  char Letter;
  if (!ParseDriveName(lpRootPathName, true, &Letter)) return DRIVE_NO_ROOT_DIR;
  const POSIX_DRIVE* Drive = FindDriveIn(Drives, Letter);
  return Drive != nullptr ? Drive->Kind : DRIVE_NO_ROOT_DIR;
}

// The target comes back as a list of zero-ended texts closed by one more
// zero; the count includes both zeros. Without a name, the list holds every
// drive name ("C:"), as Windows lists its DOS devices.
DWORD QueryDosDeviceIn(const std::vector<POSIX_DRIVE>& Drives, LPCSTR lpDeviceName,
                       LPSTR lpTargetPath, DWORD ucchMax) {
  std::string List;
  if (lpDeviceName == nullptr) {
    for (const POSIX_DRIVE& Drive : Drives) {
      List += Drive.Letter;
      List += ':';
      List += '\0';
    }
    if (List.empty()) List += '\0';
  } else {
    char Letter;
    const POSIX_DRIVE* Drive = nullptr;
    if (ParseDriveName(lpDeviceName, false, &Letter)) Drive = FindDriveIn(Drives, Letter);
    if (Drive == nullptr) {
      SetLastErrorFromErrno(ENOENT);
      return 0;
    }
    List = Drive->Target;
    List += '\0';
  }
  List += '\0';
  if (List.size() > ucchMax) {
    SetLastErrorFromErrno(ERANGE);
    return 0;
  }
  if (lpTargetPath == nullptr) {
    SetLastErrorFromErrno(EINVAL);
    return 0;
  }
  memcpy(lpTargetPath, List.data(), List.size());
  return (DWORD)List.size();
}

// A device path ("/dev/sdb") has the kind its letter would have; any other
// path that is no block device names no drive.
UINT WINAPI GetDriveTypeA(LPCSTR lpRootPathName) {
  struct stat Status;
  if (lpRootPathName != nullptr && lpRootPathName[0] == '/')
    return stat(lpRootPathName, &Status) == 0 && S_ISBLK(Status.st_mode)
               ? DeviceDriveKind("/", Status.st_rdev)
               : DRIVE_NO_ROOT_DIR;
  return DriveTypeIn(Snapshot(), lpRootPathName);
}

DWORD WINAPI QueryDosDeviceA(LPCSTR lpDeviceName, LPSTR lpTargetPath, DWORD ucchMax) {
  return QueryDosDeviceIn(Snapshot(), lpDeviceName, lpTargetPath, ucchMax);
}
