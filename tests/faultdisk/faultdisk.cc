// faultdisk: a one-file FUSE file system that serves an image file as
// MOUNTPOINT/disk and turns chosen reads into real I/O errors, so that a loop
// device over that file behaves like a disk with bad sectors, a slow disk or
// a disk that has been pulled out.
//
//   faultdisk IMAGE MOUNTPOINT [--bad OFFSET:LENGTH]... [--bad-file FILE]
//             [--delay-ms N] [--bad-delay-ms N] [--slow OFFSET:LENGTH:MS]...
//             [--weak OFFSET:LENGTH:K]... [--decay TRIGGER:OFFSET:LENGTH]...
//             [--fail-after-reads N] [--fsname SOURCE] [--subtype TYPE]
//             [--log FILE] [--write-delay-ms N] [--write-log FILE]
//
// A read fails when it touches a bad byte: --bad ranges hold for the whole
// run; --bad-file names a file of "OFFSET:LENGTH" lines that is read again
// whenever it changes (replace it by a rename), so a disk can get worse, or
// better, between two runs or during one; a line "gone" there makes every
// read fail at once, as --fail-after-reads does after N reads. --delay-ms
// slows every read, --bad-delay-ms the reads that fail on a bad range, and
// --slow the reads that touch its range (the longest such delay counts).
// --weak makes a range fail its first K reads (each read that touches it and
// fails counts), then read: a weak sector that a retry gets back.
// --decay makes a range bad from the first read that begins at or beyond
// byte TRIGGER on: a dead area that appears over ground already read, as on
// a drive that is dying. "gone enodev" (or enxio, enomedium) in the
// bad-ranges file makes a gone disk answer with that error instead of EIO.
// --log appends one line per read request: "OFFSET LENGTH ok MS" or
// "OFFSET LENGTH eio MS" (MS: the delay it was given), so a test can see
// where a fault struck and what it cost. --write-delay-ms slows every write
// request (a busy or slow disk under an image written into MOUNTPOINT/disk),
// and --write-log appends one line per write request: "OFFSET LENGTH".
// --fsname and --subtype set the mount's source and its type (fuse.TYPE) as
// the mount table shows them: with a network file system's type the mount
// stands for a network drive.
//
// Runs in the foreground on one thread; ends on unmount (fusermount3 -u) or
// on SIGTERM/SIGINT, unmounting itself in that case.

#define FUSE_USE_VERSION 31

#include <fuse.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "faults.h"

namespace {

const char kDiskName[] = "disk";
const char kDiskPath[] = "/disk";

struct Settings {
  std::string Image;
  std::string MountPoint;
  FAULT_PLAN Plan;
  std::string FsName = "faultdisk";
  std::string SubType;
  std::string Log;
  unsigned WriteDelayMs = 0;
  std::string WriteLog;
};

Settings g_Settings;
int g_ImageFd = -1;
FILE* g_Log = nullptr;
FILE* g_WriteLog = nullptr;

int LogRead(off_t Offset, size_t Size, int Result, unsigned DelayMs) {
  if (g_Log) {
    fprintf(g_Log, "%" PRIu64 " %zu %s %u\n", (uint64_t)Offset, Size, Result < 0 ? "eio" : "ok",
            DelayMs);
    fflush(g_Log);
  }
  return Result;
}

void SleepMs(unsigned Ms) {
  struct timespec Left;
  Left.tv_sec = Ms / 1000;
  Left.tv_nsec = (long)(Ms % 1000) * 1000000L;
  while (nanosleep(&Left, &Left) != 0 && errno == EINTR) {
  }
}

int DiskGetattr(const char* Path, struct stat* St, struct fuse_file_info*) {
  memset(St, 0, sizeof(*St));
  if (strcmp(Path, "/") == 0) {
    St->st_mode = S_IFDIR | 0755;
    St->st_nlink = 2;
    return 0;
  }
  if (strcmp(Path, kDiskPath) != 0) return -ENOENT;
  struct stat Image;
  if (fstat(g_ImageFd, &Image) != 0) return -errno;
  St->st_mode = S_IFREG | 0644;
  St->st_nlink = 1;
  St->st_size = Image.st_size;
  St->st_blocks = Image.st_blocks;
  St->st_mtim = Image.st_mtim;
  St->st_ctim = Image.st_ctim;
  St->st_atim = Image.st_atim;
  return 0;
}

int DiskReaddir(const char* Path, void* Buffer, fuse_fill_dir_t Fill, off_t, struct fuse_file_info*,
                enum fuse_readdir_flags) {
  if (strcmp(Path, "/") != 0) return -ENOENT;
  Fill(Buffer, ".", nullptr, 0, (enum fuse_fill_dir_flags)0);
  Fill(Buffer, "..", nullptr, 0, (enum fuse_fill_dir_flags)0);
  Fill(Buffer, kDiskName, nullptr, 0, (enum fuse_fill_dir_flags)0);
  return 0;
}

int DiskOpen(const char* Path, struct fuse_file_info* Info) {
  if (strcmp(Path, kDiskPath) != 0) return -ENOENT;
  if ((Info->flags & O_ACCMODE) != O_RDONLY &&
      (fcntl(g_ImageFd, F_GETFL) & O_ACCMODE) != O_RDWR)
    return -EROFS;
  // Every read must reach this process: a page cache of the file would
  // answer repeated reads itself and hide the faults.
  Info->direct_io = 1;
  Info->keep_cache = 0;
  return 0;
}

int ServeRead(char* Buffer, size_t Size, off_t Offset, const READ_FATE& Fate) {
  if (Fate.DelayMs) SleepMs(Fate.DelayMs);
  if (Fate.Fail) return -Fate.Errno;

  size_t Done = 0;
  while (Done < Size) {
    ssize_t Got = pread(g_ImageFd, Buffer + Done, Size - Done, Offset + (off_t)Done);
    if (Got < 0) {
      if (errno == EINTR) continue;
      return Done ? (int)Done : -errno;
    }
    if (Got == 0) break;  // end of the image
    Done += (size_t)Got;
  }
  return (int)Done;
}

int DiskRead(const char* Path, char* Buffer, size_t Size, off_t Offset, struct fuse_file_info*) {
  if (strcmp(Path, kDiskPath) != 0) return -ENOENT;
  // Single-threaded loop: the plan needs no locking.
  READ_FATE Fate = DecideRead(&g_Settings.Plan, (uint64_t)Offset, Size);
  return LogRead(Offset, Size, ServeRead(Buffer, Size, Offset, Fate), Fate.DelayMs);
}

int DiskWrite(const char* Path, const char* Buffer, size_t Size, off_t Offset,
              struct fuse_file_info*) {
  if (strcmp(Path, kDiskPath) != 0) return -ENOENT;
  if (g_WriteLog != nullptr) {
    fprintf(g_WriteLog, "%" PRId64 " %zu\n", (int64_t)Offset, Size);
    fflush(g_WriteLog);
  }
  if (g_Settings.WriteDelayMs) SleepMs(g_Settings.WriteDelayMs);
  size_t Done = 0;
  while (Done < Size) {
    ssize_t Put = pwrite(g_ImageFd, Buffer + Done, Size - Done, Offset + (off_t)Done);
    if (Put < 0) {
      if (errno == EINTR) continue;
      return Done ? (int)Done : -errno;
    }
    Done += (size_t)Put;
  }
  return (int)Done;
}

int DiskFsync(const char* Path, int, struct fuse_file_info*) {
  if (strcmp(Path, kDiskPath) != 0) return -ENOENT;
  return fdatasync(g_ImageFd) == 0 ? 0 : -errno;
}

int DiskFlush(const char*, struct fuse_file_info*) { return 0; }

void* DiskInit(struct fuse_conn_info*, struct fuse_config* Config) {
  Config->direct_io = 1;
  Config->kernel_cache = 0;
  Config->auto_cache = 0;
  return nullptr;
}

[[noreturn]] void Usage(const char* Why) {
  if (Why) fprintf(stderr, "faultdisk: %s\n", Why);
  fprintf(stderr,
          "usage: faultdisk IMAGE MOUNTPOINT [--bad OFFSET:LENGTH]... [--bad-file FILE] "
          "[--delay-ms N] [--bad-delay-ms N] [--slow OFFSET:LENGTH:MS]... [--weak OFFSET:LENGTH:K]... "
          "[--decay TRIGGER:OFFSET:LENGTH]... "
          "[--fail-after-reads N] [--fsname SOURCE] [--subtype TYPE] [--log FILE] "
          "[--write-delay-ms N] [--write-log FILE]\n");
  exit(2);
}

void ParseArguments(int argc, char** argv) {
  std::vector<const char*> Positional;
  for (int i = 1; i < argc; i++) {
    std::string Arg = argv[i];
    const char* Value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (Arg == "--bad") {
      BYTE_RANGE Range;
      if (Value == nullptr || !ParseByteRange(Value, &Range)) Usage("--bad needs OFFSET:LENGTH");
      g_Settings.Plan.Bad.push_back(Range);
      i++;
    } else if (Arg == "--bad-file") {
      if (Value == nullptr || *Value == '\0') Usage("--bad-file needs a file");
      g_Settings.Plan.BadFile = Value;
      i++;
    } else if (Arg == "--slow") {
      SLOW_RANGE Range;
      if (Value == nullptr || !ParseSlowRange(Value, &Range))
        Usage("--slow needs OFFSET:LENGTH:MS");
      g_Settings.Plan.Slow.push_back(Range);
      i++;
    } else if (Arg == "--weak") {
      WEAK_RANGE Range;
      if (Value == nullptr || !ParseWeakRange(Value, &Range)) Usage("--weak needs OFFSET:LENGTH:K");
      g_Settings.Plan.Weak.push_back(Range);
      i++;
    } else if (Arg == "--decay") {
      DECAY_RANGE Range;
      if (Value == nullptr || !ParseDecayRange(Value, &Range))
        Usage("--decay needs TRIGGER:OFFSET:LENGTH");
      g_Settings.Plan.Decay.push_back(Range);
      i++;
    } else if (Arg == "--delay-ms" || Arg == "--bad-delay-ms") {
      uint64_t Ms;
      if (!ParseNumber(Value, &Ms) || Ms > 600000) Usage((Arg + " needs milliseconds").c_str());
      (Arg == "--delay-ms" ? g_Settings.Plan.DelayMs : g_Settings.Plan.BadDelayMs) = (unsigned)Ms;
      i++;
    } else if (Arg == "--fail-after-reads") {
      if (!ParseNumber(Value, &g_Settings.Plan.FailAfterReads))
        Usage("--fail-after-reads needs N");
      g_Settings.Plan.FailAfter = true;
      i++;
    } else if (Arg == "--fsname" || Arg == "--subtype") {
      // Commas would split the mount options.
      if (Value == nullptr || *Value == '\0' || strchr(Value, ',') != nullptr)
        Usage((Arg + " needs a name without commas").c_str());
      (Arg == "--fsname" ? g_Settings.FsName : g_Settings.SubType) = Value;
      i++;
    } else if (Arg == "--write-delay-ms") {
      uint64_t Ms;
      if (!ParseNumber(Value, &Ms) || Ms > 600000) Usage("--write-delay-ms needs milliseconds");
      g_Settings.WriteDelayMs = (unsigned)Ms;
      i++;
    } else if (Arg == "--write-log") {
      if (Value == nullptr || *Value == '\0') Usage("--write-log needs a file");
      g_Settings.WriteLog = Value;
      i++;
    } else if (Arg == "--log") {
      if (Value == nullptr || *Value == '\0') Usage("--log needs a file");
      g_Settings.Log = Value;
      i++;
    } else if (Arg == "-h" || Arg == "--help") {
      Usage(nullptr);
    } else if (Arg.size() > 1 && Arg[0] == '-') {
      Usage(("unknown option " + Arg).c_str());
    } else {
      Positional.push_back(argv[i]);
    }
  }
  if (Positional.size() != 2) Usage("needs IMAGE and MOUNTPOINT");
  g_Settings.Image = Positional[0];
  g_Settings.MountPoint = Positional[1];
}

}  // namespace

int main(int argc, char** argv) {
  ParseArguments(argc, argv);

  g_ImageFd = open(g_Settings.Image.c_str(), O_RDWR | O_CLOEXEC);
  if (g_ImageFd < 0 && (errno == EACCES || errno == EROFS))
    g_ImageFd = open(g_Settings.Image.c_str(), O_RDONLY | O_CLOEXEC);
  if (g_ImageFd < 0) {
    fprintf(stderr, "faultdisk: cannot open %s: %s\n", g_Settings.Image.c_str(), strerror(errno));
    return 1;
  }

  if (!g_Settings.Log.empty()) {
    g_Log = fopen(g_Settings.Log.c_str(), "ae");
    if (g_Log == nullptr) {
      fprintf(stderr, "faultdisk: cannot open %s: %s\n", g_Settings.Log.c_str(), strerror(errno));
      return 1;
    }
  }

  if (!g_Settings.WriteLog.empty()) {
    g_WriteLog = fopen(g_Settings.WriteLog.c_str(), "ae");
    if (g_WriteLog == nullptr) {
      fprintf(stderr, "faultdisk: cannot open %s: %s\n", g_Settings.WriteLog.c_str(),
              strerror(errno));
      return 1;
    }
  }

  struct fuse_operations Ops;
  memset(&Ops, 0, sizeof(Ops));
  Ops.getattr = DiskGetattr;
  Ops.readdir = DiskReaddir;
  Ops.open = DiskOpen;
  Ops.read = DiskRead;
  Ops.write = DiskWrite;
  Ops.fsync = DiskFsync;
  Ops.flush = DiskFlush;
  Ops.init = DiskInit;

  // Foreground and single-threaded: the read counter and the order of the
  // faults stay exactly as the requests arrive.
  std::string MountOptions = "-ofsname=" + g_Settings.FsName;
  if (!g_Settings.SubType.empty()) MountOptions += ",subtype=" + g_Settings.SubType;
  char* FuseArgv[] = {argv[0], &MountOptions[0], nullptr};
  struct fuse_args Args = FUSE_ARGS_INIT(2, FuseArgv);
  struct fuse* Fuse = fuse_new(&Args, &Ops, sizeof(Ops), nullptr);
  fuse_opt_free_args(&Args);
  if (Fuse == nullptr) return 1;
  if (fuse_mount(Fuse, g_Settings.MountPoint.c_str()) != 0) {
    fuse_destroy(Fuse);
    return 1;
  }
  struct fuse_session* Session = fuse_get_session(Fuse);
  if (fuse_set_signal_handlers(Session) != 0) {
    fuse_unmount(Fuse);
    fuse_destroy(Fuse);
    return 1;
  }
  // The loop ends with 0 on unmount, or with the number of the signal that
  // asked it to stop; both are an orderly end.
  int Result = fuse_loop(Fuse);
  fuse_remove_signal_handlers(Session);
  fuse_unmount(Fuse);
  fuse_destroy(Fuse);
  int Status = (Result == 0 || Result == SIGTERM || Result == SIGINT || Result == SIGHUP) ? 0 : 1;
  if (g_Log) fclose(g_Log);
  close(g_ImageFd);
  return Status;
}
