/*
 * Writes the text to a sibling file and renames that onto the destination, so the name holds
 * either the old content or the new, not a half-written mix. The guarantee rests on the order: the
 * data is written, synced and given its final mode before the close, and only a file that passed
 * all of this is renamed. Once the fresh file exists, a failure to write or rename it unlinks it
 * before the error is reported.
 */
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "map/out_file.h"

namespace {

const int kTries = 8;

bool FreshName(const std::string& Name, std::string* Out) {
  unsigned char Bytes[8];
  size_t Got = 0;
  while (Got < sizeof(Bytes)) {
    ssize_t N = getrandom(Bytes + Got, sizeof(Bytes) - Got, 0);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) return false;
    Got += (size_t)N;
  }
  char Hex[2 * sizeof(Bytes) + 1];
  // Each call writes two digits and a terminator that the next call overwrites, so 8 bytes give 16
  // characters and the last terminator takes the 17th place.
  for (size_t I = 0; I < sizeof(Bytes); I++) snprintf(Hex + 2 * I, 3, "%02x", Bytes[I]);
  *Out = Name + "." + Hex + ".tmp";
  return true;
}

std::string DirectoryOf(const std::string& Name) {
  size_t Slash = Name.find_last_of('/');
  if (Slash == std::string::npos) return ".";
  return Slash == 0 ? "/" : Name.substr(0, Slash);
}

const char* KindName(mode_t Mode) {
  if (S_ISDIR(Mode)) return "a directory";
  if (S_ISBLK(Mode)) return "a block device";
  if (S_ISCHR(Mode)) return "a character device";
  if (S_ISFIFO(Mode)) return "a FIFO";
  if (S_ISSOCK(Mode)) return "a socket";
  return "not a regular file";
}

bool WriteAll(int Fd, const std::string& Text) {
  for (size_t Done = 0; Done < Text.size();) {
    ssize_t N = write(Fd, Text.data() + Done, Text.size() - Done);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) {
      // A write that takes nothing sets no errno, so one is given here for the caller's message.
      if (N == 0) errno = EIO;
      return false;
    }
    Done += (size_t)N;
  }
  return true;
}

int Failed(std::string* Error, const std::string& What, int Code) {
  *Error = What + ": " + strerror(Code);
  return 0;
}

}  // namespace

int ReplaceWithNewFile(const std::string& Name, const std::string& Text, std::string* Error) {
  struct stat Status;
  if (lstat(Name.c_str(), &Status) == 0) {
    if (!S_ISREG(Status.st_mode) && !S_ISLNK(Status.st_mode)) {
      *Error = Name + " is " + KindName(Status.st_mode) +
               ", not a regular file; name a file to write the picture to";
      return 0;
    }
  } else if (errno != ENOENT) {
    return Failed(Error, "cannot look at " + Name, errno);
  }

  std::string Fresh;
  int Fd = -1;
  for (int Try = 0; Try < kTries && Fd < 0; Try++) {
    if (!FreshName(Name, &Fresh)) return Failed(Error, "no random bytes for a file name", errno);
    do {
      Fd = open(Fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (Fd < 0 && errno == EINTR);
    // Only a name that is already taken is worth another try; other errors would meet the next
    // name too.
    if (Fd < 0 && errno != EEXIST) return Failed(Error, "cannot create " + Fresh, errno);
  }
  if (Fd < 0) return Failed(Error, "cannot create a new file beside " + Name, EEXIST);

  // The mask can be read only by setting it, so it is put back at once. With a mask of 022 the
  // file goes from 0600 to 0644.
  mode_t Mask = umask(0);
  umask(Mask);
  bool Ok = WriteAll(Fd, Text) && fsync(Fd) == 0 && fchmod(Fd, 0666 & ~Mask) == 0;
  // Kept before close and unlink, which may overwrite errno.
  int Code = errno;
  if (close(Fd) != 0 && Ok) {
    Ok = false;
    Code = errno;
  }
  if (!Ok) {
    unlink(Fresh.c_str());
    return Failed(Error, "cannot write " + Fresh, Code);
  }
  if (rename(Fresh.c_str(), Name.c_str()) != 0) {
    Code = errno;
    unlink(Fresh.c_str());
    return Failed(Error, "cannot rename " + Fresh + " to " + Name, Code);
  }
  // The rename itself made durable, as the file's data already is.
  int Directory = open(DirectoryOf(Name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (Directory >= 0) {
    fsync(Directory);
    close(Directory);
  }
  return 1;
}
