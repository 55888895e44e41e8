/*
 * Answers a storage property query with a descriptor and, right behind it, the text that
 * identifies the disk. StorageQueryBelow checks the arguments, takes the device number from the
 * open handle and passes it to SysfsDriveSerial, which tries the sysfs attributes in a fixed order
 * and tidies the first one that holds text. The answer is built whole and only then cut to the
 * caller's buffer, so its Size gives the full length even when the copy is short.
 */
#include "platform/posix/storage_query.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/posix/errors.h"
#include "platform/posix/handle.h"
#include "platform/posix/sysfs.h"

namespace {

// Runs of blanks become one blank, none at the ends, control characters
// '?': kernels pad ATA serials with blanks.
std::string Tidy(const std::string& Text) {
  std::string Out;
  for (char C : Text) {
    if (C == ' ' || C == '\t') {
      if (!Out.empty() && Out.back() != ' ') Out += ' ';
      continue;
    }
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and count
    // as control characters.
    Out += ((unsigned char)C < 0x20 || C == 0x7f) ? '?' : C;
  }
  while (!Out.empty() && Out.back() == ' ') Out.pop_back();
  return Out;
}

}  // namespace

bool SysfsDriveSerial(const std::string& Root, dev_t Device, std::string* Serial) {
  std::string Dir = SysfsDeviceDir(Root, Device);
  uint64_t Number = 0;
  if (SysfsNumber(Dir, "partition", &Number) && Number != 0) Dir += "/..";
  for (const char* Attribute : {"wwid", "device/wwid", "device/serial", "serial"}) {
    std::string Text;
    // An attribute that is there but holds only blanks counts as missing, and the search goes on.
    if (SysfsText(Dir, Attribute, &Text) && !Tidy(Text).empty()) {
      *Serial = Tidy(Text);
      return true;
    }
  }
  std::string File;
  if (SysfsText(Dir, "loop/backing_file", &File) && !File.empty()) {
    // Stays 0 when the offset cannot be read, so the text then ends in "+0".
    uint64_t Offset = 0;
    SysfsNumber(Dir, "loop/offset", &Offset);
    *Serial = Tidy(File) + "+" + std::to_string(Offset);
    return true;
  }
  return false;
}

BOOL StorageQueryBelow(const char* SysRoot, HANDLE hDevice, LPVOID lpInBuffer,
                       DWORD nInBufferSize, LPVOID lpOutBuffer, DWORD nOutBufferSize,
                       LPDWORD lpBytesReturned) {
  if (lpBytesReturned != nullptr) *lpBytesReturned = 0;
  POSIX_HANDLE* Handle = ToPosixHandle(hDevice);
  if (Handle == nullptr) return Fail(EBADF);
  if (lpBytesReturned == nullptr || lpInBuffer == nullptr ||
      nInBufferSize < offsetof(STORAGE_PROPERTY_QUERY, AdditionalParameters) ||
      lpOutBuffer == nullptr || nOutBufferSize < 2 * sizeof(DWORD))
    return Fail(EINVAL);
  STORAGE_PROPERTY_QUERY Query;
  memset(&Query, 0, sizeof(Query));
  // Only the fixed part is copied, since the caller's buffer may end before the full size of the
  // structure.
  memcpy(&Query, lpInBuffer, offsetof(STORAGE_PROPERTY_QUERY, AdditionalParameters));
  if (Query.PropertyId != StorageDeviceProperty || Query.QueryType != PropertyStandardQuery)
    return Fail(EINVAL);
  struct stat Status;
  if (fstat(Handle->Fd, &Status) != 0) return Fail(errno);
  if (!S_ISBLK(Status.st_mode)) return Fail(ENOTTY);

  std::string Serial;
  bool Known = SysfsDriveSerial(SysRoot, Status.st_rdev, &Serial);
  STORAGE_DEVICE_DESCRIPTOR Descriptor;
  memset(&Descriptor, 0, sizeof(Descriptor));
  Descriptor.Version = sizeof(Descriptor);
  Descriptor.SerialNumberOffset = Known ? (DWORD)sizeof(Descriptor) : 0;
  std::vector<unsigned char> Answer(sizeof(Descriptor));
  // The + 1 takes the terminating null along: a serial of 4 characters adds 5 bytes to Size.
  if (Known) Answer.insert(Answer.end(), Serial.c_str(), Serial.c_str() + Serial.size() + 1);
  Descriptor.Size = (DWORD)Answer.size();
  memcpy(Answer.data(), &Descriptor, sizeof(Descriptor));
  DWORD Given = Answer.size() < nOutBufferSize ? (DWORD)Answer.size() : nOutBufferSize;
  memcpy(lpOutBuffer, Answer.data(), Given);
  *lpBytesReturned = Given;
  return TRUE;
}
