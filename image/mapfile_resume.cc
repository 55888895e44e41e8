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

const DWORD kFileChunk = 64 * 1024;

// How a read of a whole file went.
typedef enum _FILE_READ {
  FILE_MISSING,
  FILE_WHOLE,
  FILE_UNREADABLE,
  FILE_TOO_LARGE,
  FILE_NOT_FILE
} FILE_READ;

void LoadBlock(void* Loader, const MAP_BLOCK& Block) {
  LoadMapBlock(static_cast<MAP_LOADER*>(Loader), Block);
}

// The file Name, at most kLargestMapfile bytes, read piece by piece into
// Parser (which loads its blocks as they come); *Heading keeps the text up
// to the status line, where the drive's identity lies.
FILE_READ ReadMapfileInto(const char* Name, MAPFILE_PARSER* Parser, std::string* Heading) {
  HANDLE File = CreateFileA(Name, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
  if (File == INVALID_HANDLE_VALUE)
    return GetLastError() == ERROR_FILE_NOT_FOUND ? FILE_MISSING : FILE_UNREADABLE;
  // What opened must be a file before anything is read from it: where the
  // open itself does not refuse a device behind the name, this does.
  if (GetImageKind(File) != IMAGE_KIND_FILE) {
    CloseHandle(File);
    return FILE_NOT_FILE;
  }
  static char Piece[kFileChunk];
  FILE_READ Result = FILE_WHOLE;
  uint64_t Total = 0;
  for (;;) {
    DWORD Got = 0;
    if (!ReadFile(File, Piece, kFileChunk, &Got, NULL)) {
      Result = FILE_UNREADABLE;
      break;
    }
    if (Got == 0) break;
    Total += Got;
    if (Total > kLargestMapfile) {
      Result = FILE_TOO_LARGE;
      break;
    }
    if (!Parser->bHaveStatus && !Parser->bFailed) Heading->append(Piece, Got);
    // Once the text no longer parses, the rest is only counted: a file too
    // large is refused as such whatever it holds.
    FeedMapfile(Parser, Piece, Got);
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

RESUME_RESULT ResumeFromMapfile(MAPFILE* Map, DUMP_FILE* Dump, int64_t TotalBytes,
                                MAP_RECORD* Record) {
  if (Map == NULL || Map->Name == NULL ||
      (Dump->hDumpFile == INVALID_HANDLE_VALUE && !Dump->bCreateLater))
    return RESUME_FRESH;
  // A name that is no file the saves would replace (a directory, a device,
  // a FIFO, the drive's own backing file) is neither opened nor read: the
  // run goes on as without a mapfile, and its saves say why they fail.
  if (!CheckReplaceableA(Map->Name)) return RESUME_FRESH;
  // The blocks go into the record as they are read, so that neither the
  // text nor a list of its blocks is held beside it; a mapfile refused below
  // leaves the run ending with that record unused.
  MAPFILE_CONTENTS Contents;
  MAPFILE_PARSER Parser;
  InitMapfileParser(&Parser, &Contents);
  MAP_LOADER Loader;
  StartMapLoad(&Loader, Record);
  Parser.OnBlock = LoadBlock;
  Parser.Context = &Loader;
  std::string Text;  // the heading
  switch (ReadMapfileInto(Map->Name, &Parser, &Text)) {
    case FILE_MISSING:
      return RESUME_FRESH;
    case FILE_UNREADABLE:
      return RefuseWithError(Map);
    case FILE_TOO_LARGE:
      return Refuse(Map, "it is larger than " + std::to_string(kLargestMapfile) + " bytes");
    case FILE_NOT_FILE:
      return Refuse(Map, "it is no file");
    case FILE_WHOLE:
      break;
  }
  if (!FinishMapfile(&Parser)) return Refuse(Map, "it cannot be parsed: " + Parser.Error);
  int Loaded = FinishMapLoad(&Loader);
  int64_t Extent = Parser.BlocksEnd;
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
  uint64_t Claimed = (uint64_t)Loader.FinishedEnd;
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
  if (!Loaded) return Refuse(Map, "there is no memory for its blocks");
  // NAME.map says what the record says: until the run changes it, there is
  // nothing to save.
  if (MapLoadExact(&Loader)) NoteMapfileHoldsRecord(Map, Record);
  PrintText(ResumingLine(BytesOf(Record, "+"), BytesOf(Record, "-"), BytesOf(Record, "*/"),
                         BytesOf(Record, "?")));
  return RESUME_LOADED;
}
