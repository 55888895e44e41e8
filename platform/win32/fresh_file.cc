// Fresh files on Windows: CREATE_NEW (which never opens an existing entry,
// a link or a device among them) under a name with random bytes, and the
// checks before one is moved over its destination.
//
// The random bytes come from RtlGenRandom (advapi32's SystemFunction036,
// on XP and later), looked up at run time so that the program imports from
// kernel32 alone and still starts on systems without it; there the counter,
// the clock, the process and a running count stand in. The name need not be
// secret to be safe (CREATE_NEW refuses every existing name); unpredictable,
// it cannot be taken in advance.
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace {

const int kTries = 8;
const size_t kRandomBytes = 8;

typedef BOOLEAN(WINAPI* GEN_RANDOM)(PVOID, ULONG);

void RandomBytes(unsigned char* Out, size_t Size) {
  static GEN_RANDOM Generate = [] {
    HMODULE Advapi = LoadLibraryA("advapi32.dll");
    return Advapi != NULL
               ? reinterpret_cast<GEN_RANDOM>(
                     reinterpret_cast<void*>(GetProcAddress(Advapi, "SystemFunction036")))
               : (GEN_RANDOM)NULL;
  }();
  if (Generate != NULL && Generate(Out, (ULONG)Size)) return;
  static DWORD Count = 0;
  LARGE_INTEGER Counter;
  QueryPerformanceCounter(&Counter);
  unsigned long long Mix = (unsigned long long)Counter.QuadPart ^
                           ((unsigned long long)GetTickCount() << 32) ^
                           ((unsigned long long)GetCurrentProcessId() << 16) ^ ++Count;
  for (size_t I = 0; I < Size; I++) {
    Mix ^= Mix >> 33;
    Mix *= 0xff51afd7ed558ccdull;
    Mix ^= Mix >> 29;
    Out[I] = (unsigned char)Mix;
  }
}

}  // namespace

HANDLE WINAPI CreateFreshFileA(LPCSTR lpDestination, LPSTR lpFreshName, DWORD nSize) {
  if (lpDestination == NULL || lpFreshName == NULL || lpDestination[0] == '\0' ||
      strncmp(lpDestination, "\\\\.\\", 4) == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  const size_t Needed = strlen(lpDestination) + 1 + 2 * kRandomBytes + 4 + 1;
  if (Needed > nSize || Needed > FRESH_NAME_MAX) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return INVALID_HANDLE_VALUE;
  }
  for (int Try = 0; Try < kTries; Try++) {
    unsigned char Bytes[kRandomBytes];
    RandomBytes(Bytes, sizeof(Bytes));
    int Used = snprintf(lpFreshName, nSize, "%s.", lpDestination);
    for (size_t I = 0; I < sizeof(Bytes); I++)
      Used += snprintf(lpFreshName + Used, nSize - (DWORD)Used, "%02x", Bytes[I]);
    snprintf(lpFreshName + Used, nSize - (DWORD)Used, ".tmp");
    HANDLE File = CreateFileA(lpFreshName, GENERIC_WRITE, 0, NULL, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (File != INVALID_HANDLE_VALUE) return File;
    DWORD Error = GetLastError();
    if (Error != ERROR_FILE_EXISTS && Error != ERROR_ALREADY_EXISTS) return File;
  }
  SetLastError(ERROR_FILE_EXISTS);
  return INVALID_HANDLE_VALUE;
}

BOOL WINAPI CheckReplaceableA(LPCSTR lpDestination) {
  if (lpDestination == NULL || strncmp(lpDestination, "\\\\.\\", 4) == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD Attributes = GetFileAttributesA(lpDestination);
  if (Attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD Error = GetLastError();
    return Error == ERROR_FILE_NOT_FOUND || Error == ERROR_PATH_NOT_FOUND;
  }
  if (Attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return TRUE;
}

LPCSTR WINAPI GetDestinationKindA(LPCSTR lpDestination) {
  if (lpDestination == NULL) return NULL;
  DWORD Attributes = GetFileAttributesA(lpDestination);
  if (strncmp(lpDestination, "\\\\.\\", 4) == 0 ||
      (Attributes != INVALID_FILE_ATTRIBUTES &&
       (Attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE))))
    return "a directory or a device";
  return NULL;
}

DWORD WINAPI GetErrorTextA(DWORD dwError, LPSTR lpBuffer, DWORD nSize) {
  char Text[32];
  int Length = snprintf(Text, sizeof(Text), "error %lu", (unsigned long)dwError);
  if (lpBuffer != NULL && nSize > 0) snprintf(lpBuffer, nSize, "%s", Text);
  return (DWORD)Length;
}

DWORD WINAPI GetImageKind(HANDLE hFile) {
  SetLastError(NO_ERROR);
  switch (GetFileType(hFile)) {
    case FILE_TYPE_DISK: {
      // A disk or a volume answers the disk controls; a file does not.
      DISK_GEOMETRY Geometry;
      DWORD Returned = 0;
      if (DeviceIoControl(hFile, IOCTL_DISK_GET_DRIVE_GEOMETRY, NULL, 0, &Geometry,
                          sizeof(Geometry), &Returned, NULL))
        return IMAGE_KIND_DEVICE;
      return IMAGE_KIND_FILE;
    }
    case FILE_TYPE_CHAR:
    case FILE_TYPE_PIPE:
      return IMAGE_KIND_STREAM;
    default:
      return GetLastError() == NO_ERROR ? IMAGE_KIND_FILE : 0;
  }
}
