// The drive is refused while this process could write over it: a handle
// open for writing on its device, its disk or one of its partitions.
#include "platform/posix/device_guard.h"

#include <sys/stat.h>

#include "platform/posix/file_record.h"
#include "platform/posix/ioctl.h"

bool DevicesOverlap(dev_t A, dev_t B) {
  return A == B || WholeDiskOf(A) == B || WholeDiskOf(B) == A;
}

bool HeldForWriting(dev_t Device) {
  for (const FILE_RECORD* Record = FirstRecord(); Record != nullptr; Record = Record->Next)
    if (Record->Handle.Writable && S_ISBLK(Record->Type) && DevicesOverlap(Record->Rdev, Device))
      return true;
  return false;
}
