#include "image/mapfile_resume.h"

#include <cinttypes>
#include <cstdio>
#include <string>

#include "print/last_error.h"
#include "print/output.h"
#include "log/mapfile_lines.h"
#include "record/mapfile_load.h"
#include "record/mapfile_text.h"

namespace {

const DWORD kReadPiece = 64 * 1024;

typedef enum _READ_RESULT {
  READ_MISSING,
  READ_DONE,
  READ_FAILED,
  READ_TOO_LARGE,
  READ_NOT_FILE
} READ_RESULT;

// The whole of the file Name into *Text, at most kLargestMapfile bytes.
READ_RESULT ReadWholeFile(const char* Name, std::string* Text) {
  HANDLE File = CreateFileA(Name, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
  if (File == INVALID_HANDLE_VALUE)
    return GetLastError() == ERROR_FILE_NOT_FOUND ? READ_MISSING : READ_FAILED;
  // What opened must be a file before anything is read from it: where the
  // open itself does not refuse a device behind the name, this does.
  if (GetImageKind(File) != IMAGE_KIND_FILE) {
    CloseHandle(File);
    return READ_NOT_FILE;
  }
  static char Piece[kReadPiece];
  READ_RESULT Result = READ_DONE;
  for (;;) {
    DWORD Got = 0;
    if (!ReadFile(File, Piece, kReadPiece, &Got, NULL)) {
      Result = READ_FAILED;
      break;
    }
    if (Got == 0) break;
    if (Text->size() + Got > kLargestMapfile) {
      Result = READ_TOO_LARGE;
      break;
    }
    Text->append(Piece, Got);
  }
  DWORD Error = GetLastError();
  CloseHandle(File);
  SetLastError(Error);
  return Result;
}

// The image's length; false (last error set) when it cannot be told.
bool ImageLength(DUMP_FILE* Dump, uint64_t* Length) {
  LONG High = 0;
  SetLastError(ERROR_SUCCESS);
  DWORD Low = SetFilePointer(Dump->hDumpFile, 0, &High, FILE_END);
  if (Low == INVALID_SET_FILE_POINTER && GetLastError() != ERROR_SUCCESS) return false;
  *Length = ((uint64_t)(uint32_t)High << 32) | Low;
  SetFilePointer(Dump->hDumpFile, 0, NULL, FILE_BEGIN);
  return true;
}

std::string Figure(const char* Format, uint64_t A, uint64_t B) {
  char Text[160];
  snprintf(Text, sizeof(Text), Format, A, B);
  return Text;
}

RESUME_RESULT Refuse(const MAPFILE* Map, const std::string& Why) {
  PrintText(MapfileRefusedLine(Map->Name, Why));
  PrintText(MapfileLeftAloneLine(Map->Name));
  return RESUME_REFUSED;
}

RESUME_RESULT RefuseWithError(const MAPFILE* Map) {
  PrintWithLastError(MapfileUnreadableText(Map->Name).c_str());
  PrintText(MapfileLeftAloneLine(Map->Name));
  return RESUME_REFUSED;
}

uint64_t BytesOf(const MAP_RECORD* Record, const char* Statuses) {
  return (uint64_t)CountMapStatus(Record, Statuses) * Record->SectorSize;
}

}  // namespace

RESUME_RESULT ResumeFromMapfile(const MAPFILE* Map, DUMP_FILE* Dump, int64_t TotalBytes,
                                MAP_RECORD* Record) {
  if (Map == NULL || Map->Name == NULL ||
      (Dump->hDumpFile == INVALID_HANDLE_VALUE && !Dump->bCreateLater))
    return RESUME_FRESH;
  // A name that is no file the saves would replace (a directory, a device,
  // a FIFO, the drive's own backing file) is neither opened nor read: the
  // run goes on as without a mapfile, and its saves say why they fail.
  if (!CheckReplaceableA(Map->Name)) return RESUME_FRESH;
  std::string Text;
  switch (ReadWholeFile(Map->Name, &Text)) {
    case READ_MISSING:
      return RESUME_FRESH;
    case READ_FAILED:
      return RefuseWithError(Map);
    case READ_TOO_LARGE:
      return Refuse(Map, "it is larger than " + std::to_string(kLargestMapfile) + " bytes");
    case READ_NOT_FILE:
      return Refuse(Map, "it is no file");
    case READ_DONE:
      break;
  }
  MAPFILE_CONTENTS Contents;
  std::string Error;
  if (!ParseMapfile(Text, &Contents, &Error)) return Refuse(Map, "it cannot be parsed: " + Error);
  int64_t Extent = MapfileExtent(Contents);
  if (Extent != TotalBytes)
    return Refuse(Map, Figure("it covers %" PRIu64 " bytes, the drive has %" PRIu64,
                              (uint64_t)Extent, (uint64_t)TotalBytes));
  std::string Made;
  if (Map->Identity != NULL && Map->Identity[0] != '\0' && MapfileDriveIdentity(Text, &Made) &&
      Made != Map->Identity)
    return Refuse(Map, "it was made on drive '" + Made + "', this drive is '" + Map->Identity +
                           "'");
  // An image still to be made holds nothing.
  uint64_t Length = 0;
  if (!Dump->bCreateLater && !ImageLength(Dump, &Length)) return RefuseWithError(Map);
  uint64_t Claimed = (uint64_t)MapfileFinishedEnd(Contents);
  if (Length < Claimed)
    return Refuse(Map, Figure("its '+' areas reach byte %" PRIu64 ", the image holds %" PRIu64
                              " bytes", Claimed, Length));
  // A disk device as image: another disk can stand at that node today, so
  // '+' claims are taken only where the mapfile names the disk it was made
  // for and this is that disk.
  if (Claimed > 0 && !Dump->bCreateLater && GetImageKind(Dump->hDumpFile) == IMAGE_KIND_DEVICE) {
    std::string For;
    if (Map->ImageIdentity == NULL || !MapfileImageIdentity(Text, &For))
      return Refuse(Map, "the image is a disk device, which it cannot tell from another; it "
                         "claims data there");
    if (For != Map->ImageIdentity)
      return Refuse(Map, "it was made for image '" + For + "', this image is '" +
                             Map->ImageIdentity + "'");
  }
  if (!LoadMapRecord(Contents, Record))
    return Refuse(Map, "there is no memory for its blocks");
  PrintText(ResumingLine(BytesOf(Record, "+"), BytesOf(Record, "-"), BytesOf(Record, "*/"),
                         BytesOf(Record, "?")));
  return RESUME_LOADED;
}
