#include "drive/drive_identity.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

// Room for the descriptor and the texts after it; serial numbers are short.
const DWORD kAnswerSize = 1024;

// The serial number text of an answer of Returned bytes: within the answer,
// ending with a zero inside it; blanks at both ends left out.
bool SerialOf(const unsigned char* Answer, DWORD Returned, char* Serial, size_t Size) {
  STORAGE_DEVICE_DESCRIPTOR Descriptor;
  if (Returned < sizeof(Descriptor)) return false;
  memcpy(&Descriptor, Answer, sizeof(Descriptor));
  DWORD At = Descriptor.SerialNumberOffset;
  if (At < sizeof(Descriptor) || At >= Returned) return false;
  const char* Text = (const char*)Answer + At;
  size_t Length = strnlen(Text, Returned - At);
  if (Length == Returned - At) return false;  // no end inside the answer
  while (Length > 0 && Text[0] == ' ') {
    Text++;
    Length--;
  }
  while (Length > 0 && Text[Length - 1] == ' ') Length--;
  if (Length == 0) return false;
  if (Length >= Size) Length = Size - 1;
  memcpy(Serial, Text, Length);
  Serial[Length] = '\0';
  return true;
}

}  // namespace

int QueryDriveIdentity(const DRIVE_INFO* Drive, char* Identity) {
  Identity[0] = '\0';
  if (!Drive->bIsNT) return 0;
  DWORD Error = GetLastError();
  STORAGE_PROPERTY_QUERY Query;
  memset(&Query, 0, sizeof(Query));
  Query.PropertyId = StorageDeviceProperty;
  Query.QueryType = PropertyStandardQuery;
  static unsigned char Answer[kAnswerSize];
  DWORD Returned = 0;
  char Serial[kDriveIdentitySize / 2];
  BOOL Answered = DeviceIoControl(Drive->hDevice, IOCTL_STORAGE_QUERY_PROPERTY, &Query,
                                  sizeof(Query), Answer, sizeof(Answer), &Returned, NULL);
  if (!Answered || !SerialOf(Answer, Returned, Serial, sizeof(Serial))) {
    SetLastError(Error);
    return 0;
  }
  PARTITION_INFORMATION Partition;
  if (DeviceIoControl(Drive->hDevice, IOCTL_DISK_GET_PARTITION_INFO, NULL, 0, &Partition,
                      sizeof(Partition), &Returned, NULL))
    snprintf(Identity, kDriveIdentitySize, "%s, from byte %" PRIu64, Serial,
             (uint64_t)Partition.StartingOffset.QuadPart);
  else
    snprintf(Identity, kDriveIdentitySize, "%s", Serial);
  SetLastError(Error);
  return 1;
}
