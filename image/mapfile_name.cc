/*
 * Derives the name of an image's mapfile: a file's path is kept whole and gets .map appended, a
 * disk device's is cut to its last component with unusual characters replaced, and other kinds
 * give null.
 */
#include "image/mapfile_name.h"

#include <cstdlib>
#include <cstring>

namespace {

// Characters that every file system takes in a name; others become '_'.
bool PlainNameCharacter(char C) {
  return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') ||
         C == '.' || C == '-' || C == '_';
}

}  // namespace

char* MapfileNameFor(const char* Name, DWORD Kind) {
  const char* Base = Name;
  if (Kind == IMAGE_KIND_DEVICE) {
    for (const char* C = Name; *C != '\0'; C++)
      if (*C == '/' || *C == '\\') Base = C + 1;
    // "/dev/sdb" gives "sdb.map", "\\.\PhysicalDrive1" "PhysicalDrive1.map".
    if (*Base == '\0' || strcmp(Base, ".") == 0 || strcmp(Base, "..") == 0) Base = "device";
  } else if (Kind != IMAGE_KIND_FILE) {
    return NULL;
  }
  size_t Length = strlen(Base);
  // sizeof counts the terminating null, so the allocation and the memcpy below both cover it.
  char* Out = (char*)malloc(Length + sizeof(".map"));
  if (Out == NULL) return NULL;
  for (size_t I = 0; I < Length; I++)
    Out[I] = Kind == IMAGE_KIND_DEVICE && !PlainNameCharacter(Base[I]) ? '_' : Base[I];
  memcpy(Out + Length, ".map", sizeof(".map"));
  return Out;
}
