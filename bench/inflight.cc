// Does keeping several pieces of one large read in flight beat one read?
//
// Reads a whole block device one cylinder at a time, as the scan does, in
// several ways, round by round and interleaved so that a busy machine hurts
// every way alike:
//
//   A      one synchronous pread of the cylinder (a pread loop, as ReadFile);
//   Bn     the cylinder split into n pieces of a multiple of 4096 bytes, all
//          handed to io_uring at once and waited for together;
//   Cn     Bn from a buffer registered with the ring, so the kernel does not
//          pin its pages again for each piece.
//
// Every way reads into the same kind of buffer the Linux layer's VirtualAlloc
// gives: anonymous memory on a 2 MiB boundary with MADV_HUGEPAGE, touched once.
// Before the timed rounds each way reads the device once more, untimed, and
// its digest of everything read must equal A's, so a fast way that reads the
// wrong bytes shows up as a failure and not as a win.
//
// Not part of the product. Build and run as root:
//   g++ -std=c++17 -O2 -Wall -Wextra -o /tmp/inflight bench/inflight.cc -luring
//   /tmp/inflight /dev/loopN [rounds] [ways, e.g. A,B2,B4,B8,C2,C4,C8]
// The first way named is the one the others are checked and measured against.
#include <fcntl.h>
#include <liburing.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

const size_t kCylinder = 255 * 63 * 512;  // 8,225,280 bytes
const size_t kHugePage = (size_t)2 << 20;
const size_t kPiece = 4096;
const unsigned kMaxPieces = 64;

struct Way {
  std::string Name;
  unsigned Pieces = 0;  // 0: a plain pread
  bool Registered = false;
  std::vector<double> MBps;
  std::vector<double> CpuPerGB;
};

// A reader for one pass over the device: returns the bytes read at Offset,
// fewer only where the device ends, or -1 with errno set.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual ssize_t Read(int Fd, unsigned char* Buffer, size_t Count, uint64_t Offset) = 0;
};

class PlainReader : public Reader {
 public:
  ssize_t Read(int Fd, unsigned char* Buffer, size_t Count, uint64_t Offset) override {
    size_t Done = 0;
    while (Done < Count) {
      ssize_t Moved = pread(Fd, Buffer + Done, Count - Done, (off_t)(Offset + Done));
      if (Moved < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      if (Moved == 0) break;
      Done += (size_t)Moved;
    }
    return (ssize_t)Done;
  }
};

class RingReader : public Reader {
 public:
  RingReader(unsigned Pieces, bool Registered, unsigned char* Buffer, size_t Length)
      : Pieces_(Pieces), Registered_(Registered) {
    int Error = io_uring_queue_init(Pieces * 2, &Ring_, 0);
    if (Error < 0) Die("io_uring_queue_init", -Error);
    if (Registered_) {
      struct iovec Whole = {Buffer, Length};
      Error = io_uring_register_buffers(&Ring_, &Whole, 1);
      if (Error < 0) Die("io_uring_register_buffers", -Error);
    }
  }
  ~RingReader() override { io_uring_queue_exit(&Ring_); }

  ssize_t Read(int Fd, unsigned char* Buffer, size_t Count, uint64_t Offset) override {
    // Equal pieces on 4096-byte boundaries; the last one takes the rest, so
    // it alone may be a multiple of the sector only.
    size_t Each = Count / Pieces_ / kPiece * kPiece;
    unsigned Used = Each == 0 ? 1 : Pieces_;
    if (Each == 0) Each = Count;
    size_t Start[kMaxPieces], Length[kMaxPieces], Got[kMaxPieces];
    bool Ended[kMaxPieces];
    for (unsigned I = 0; I < Used; ++I) {
      Start[I] = I * Each;
      Length[I] = I + 1 == Used ? Count - Start[I] : Each;
      Got[I] = 0;
      Ended[I] = false;
      Queue(Fd, Buffer, Offset, Start[I], Length[I], I);
    }
    unsigned Open = Used;
    int Failure = 0;
    while (Open > 0) {
      int Error = io_uring_submit_and_wait(&Ring_, 1);
      if (Error < 0 && Error != -EINTR) Die("io_uring_submit_and_wait", -Error);
      struct io_uring_cqe* Cqe;
      unsigned Head, Seen = 0;
      io_uring_for_each_cqe(&Ring_, Head, Cqe) {
        ++Seen;
        unsigned I = (unsigned)Cqe->user_data;
        int Result = Cqe->res;
        if (Result == -EINTR || Result == -EAGAIN) {
          Queue(Fd, Buffer, Offset, Start[I] + Got[I], Length[I] - Got[I], I);
          continue;
        }
        if (Result < 0) {
          if (Failure == 0) Failure = -Result;
          --Open;
          continue;
        }
        Got[I] += (size_t)Result;
        if (Result == 0) Ended[I] = true;
        if (Got[I] < Length[I] && !Ended[I])
          Queue(Fd, Buffer, Offset, Start[I] + Got[I], Length[I] - Got[I], I);  // short: go on
        else
          --Open;
      }
      io_uring_cq_advance(&Ring_, Seen);
    }
    if (Failure != 0) {
      errno = Failure;
      return -1;  // any piece failing fails the whole read
    }
    // Where the device ends inside the read, what counts is what lies
    // before the first piece that came back short.
    size_t Done = 0;
    for (unsigned I = 0; I < Used; ++I) {
      Done += Got[I];
      if (Got[I] < Length[I]) break;
    }
    return (ssize_t)Done;
  }

 private:
  void Queue(int Fd, unsigned char* Buffer, uint64_t Offset, size_t At, size_t Count, unsigned I) {
    struct io_uring_sqe* Sqe = io_uring_get_sqe(&Ring_);
    if (Sqe == nullptr) {
      io_uring_submit(&Ring_);
      Sqe = io_uring_get_sqe(&Ring_);
      if (Sqe == nullptr) Die("io_uring_get_sqe", EBUSY);
    }
    if (Registered_)
      io_uring_prep_read_fixed(Sqe, Fd, Buffer + At, (unsigned)Count, Offset + At, 0);
    else
      io_uring_prep_read(Sqe, Fd, Buffer + At, (unsigned)Count, Offset + At);
    io_uring_sqe_set_data64(Sqe, I);
  }

  [[noreturn]] static void Die(const char* What, int Error) {
    std::fprintf(stderr, "inflight: %s: %s\n", What, std::strerror(Error));
    std::exit(2);
  }

  unsigned Pieces_;
  bool Registered_;
  struct io_uring Ring_;
};

double Now() {
  struct timespec Ts;
  clock_gettime(CLOCK_MONOTONIC, &Ts);
  return (double)Ts.tv_sec + (double)Ts.tv_nsec / 1e9;
}

double CpuSeconds() {
  struct rusage Usage;
  getrusage(RUSAGE_SELF, &Usage);  // all threads, io_uring's workers among them
  return (double)Usage.ru_utime.tv_sec + (double)Usage.ru_utime.tv_usec / 1e6 +
         (double)Usage.ru_stime.tv_sec + (double)Usage.ru_stime.tv_usec / 1e6;
}

unsigned char* HugeAligned(size_t Length) {
  size_t Span = Length + kHugePage;
  void* Raw = mmap(nullptr, Span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (Raw == MAP_FAILED) {
    std::perror("mmap");
    std::exit(2);
  }
  uintptr_t Start = ((uintptr_t)Raw + kHugePage - 1) & ~(uintptr_t)(kHugePage - 1);
  unsigned char* Base = reinterpret_cast<unsigned char*>(Start);
  size_t Head = (size_t)(Base - static_cast<unsigned char*>(Raw));
  if (Head != 0) munmap(Raw, Head);
  if (Span - Head - Length != 0) munmap(Base + Length, Span - Head - Length);
  madvise(Base, Length, MADV_HUGEPAGE);
  std::memset(Base, 0, Length);  // touched once, as a zero-filled commit is
  return Base;
}

// Kilobytes of the mapping at Base that sit in transparent huge pages.
long HugeKiB(const unsigned char* Base) {
  FILE* Maps = std::fopen("/proc/self/smaps", "r");
  if (Maps == nullptr) return -1;
  char Line[512];
  bool Inside = false;
  long Found = -1;
  while (std::fgets(Line, sizeof Line, Maps) != nullptr) {
    uintptr_t From, To;
    if (std::sscanf(Line, "%" SCNxPTR "-%" SCNxPTR " ", &From, &To) == 2) {  // a mapping's header
      Inside = From <= (uintptr_t)Base && (uintptr_t)Base < To;
      continue;
    }
    long KiB;
    if (Inside && std::sscanf(Line, "AnonHugePages: %ld kB", &KiB) == 1) Found = KiB;
  }
  std::fclose(Maps);
  return Found;
}

uint64_t DeviceSize(int Fd) {
  uint64_t Size = 0;
  if (ioctl(Fd, BLKGETSIZE64, &Size) != 0) {
    std::perror("BLKGETSIZE64");
    std::exit(2);
  }
  return Size;
}

// Mixes every 64-bit word with its place in the device.
uint64_t Digest(uint64_t Into, const unsigned char* Bytes, size_t Count, uint64_t Offset) {
  for (size_t I = 0; I + 8 <= Count; I += 8) {
    uint64_t Word;
    std::memcpy(&Word, Bytes + I, 8);
    Into = (Into ^ (Word + Offset + I)) * 0x100000001b3ULL;
  }
  return Into;
}

// One pass over the whole device; false if a read failed or came up short
// before the device's end.
bool Pass(const std::string& Device, Reader* With, unsigned char* Buffer, bool Check,
          uint64_t* Bytes, uint64_t* Sum) {
  int Fd = open(Device.c_str(), O_RDONLY | O_DIRECT);
  if (Fd < 0) {
    std::perror(Device.c_str());
    std::exit(2);
  }
  uint64_t Size = DeviceSize(Fd), Offset = 0, Hash = 0xcbf29ce484222325ULL;
  bool Ok = true;
  while (Offset < Size) {
    size_t Want = (size_t)std::min<uint64_t>(kCylinder, Size - Offset);
    if (Check) std::memset(Buffer, 0xa5, kCylinder);  // stale bytes must not pass
    ssize_t Got = With->Read(Fd, Buffer, Want, Offset);
    if (Got != (ssize_t)Want) {
      std::fprintf(stderr, "inflight: read at %" PRIu64 ": %zd of %zu (%s)\n", Offset, Got, Want,
                   Got < 0 ? std::strerror(errno) : "short");
      Ok = false;
      break;
    }
    if (Check) Hash = Digest(Hash, Buffer, Want, Offset);
    Offset += Want;
  }
  close(Fd);
  *Bytes = Offset;
  *Sum = Hash;
  return Ok;
}

Reader* MakeReader(const Way& W, unsigned char* Buffer, size_t Length) {
  if (W.Pieces == 0) return new PlainReader();
  return new RingReader(W.Pieces, W.Registered, Buffer, Length);
}

double Median(std::vector<double> V) {
  std::sort(V.begin(), V.end());
  size_t N = V.size();
  return N % 2 ? V[N / 2] : (V[N / 2 - 1] + V[N / 2]) / 2;
}

bool ParseWays(const char* Text, std::vector<Way>* Ways) {
  std::stringstream In(Text);
  std::string Item;
  while (std::getline(In, Item, ',')) {
    Way W;
    W.Name = Item;
    if (Item == "A") {
      Ways->push_back(W);
      continue;
    }
    if (Item.size() < 2 || (Item[0] != 'B' && Item[0] != 'C')) return false;
    W.Registered = Item[0] == 'C';
    W.Pieces = (unsigned)std::atoi(Item.c_str() + 1);
    if (W.Pieces < 1 || W.Pieces > kMaxPieces) return false;
    Ways->push_back(W);
  }
  return !Ways->empty();
}

}  // namespace

int main(int Argc, char** Argv) {
  if (Argc < 2) {
    std::fprintf(stderr, "usage: %s DEVICE [ROUNDS] [A,B2,B4,B8,C2,C4,C8]\n", Argv[0]);
    return 2;
  }
  std::string Device = Argv[1];
  int Rounds = Argc > 2 ? std::atoi(Argv[2]) : 5;
  std::vector<Way> Ways;
  if (!ParseWays(Argc > 3 ? Argv[3] : "A,B2,B4,B8,C2,C4,C8", &Ways) || Rounds < 1) {
    std::fprintf(stderr, "inflight: ways are A, Bn or Cn (1 <= n <= %u)\n", kMaxPieces);
    return 2;
  }

  size_t Length = (kCylinder + kHugePage - 1) / kHugePage * kHugePage;
  unsigned char* Buffer = HugeAligned(Length);
  std::printf("buffer: %zu bytes at %p, %ld KiB in huge pages\n", Length, (void*)Buffer,
              HugeKiB(Buffer));

  // Untimed: every way must read the same bytes as the first, which the
  // others are also measured against.
  uint64_t Expected = 0;
  for (Way& W : Ways) {
    Reader* R = MakeReader(W, Buffer, Length);
    uint64_t Bytes, Sum;
    bool Ok = Pass(Device, R, Buffer, true, &Bytes, &Sum);
    delete R;
    if (!Ok) return 1;
    if (&W == &Ways[0]) Expected = Sum;
    std::printf("check %-3s %" PRIu64 " bytes, digest %016" PRIx64 " %s\n", W.Name.c_str(), Bytes,
                Sum, Sum == Expected ? "ok" : "DIFFERS");
    if (Sum != Expected) return 1;
  }

  std::vector<std::vector<double>> Paired(Ways.size());  // way / first, round by round
  for (int Round = 0; Round < Rounds; ++Round) {
    std::printf("round %d:", Round + 1);
    double RoundFirst = 0;
    for (size_t I = 0; I < Ways.size(); ++I) {
      Way& W = Ways[I];
      Reader* R = MakeReader(W, Buffer, Length);
      uint64_t Bytes, Sum;
      double Cpu0 = CpuSeconds(), T0 = Now();
      bool Ok = Pass(Device, R, Buffer, false, &Bytes, &Sum);
      double Wall = Now() - T0, Cpu = CpuSeconds() - Cpu0;
      delete R;
      if (!Ok) return 1;
      double MBps = (double)Bytes / 1e6 / Wall;
      W.MBps.push_back(MBps);
      W.CpuPerGB.push_back(Cpu / ((double)Bytes / 1e9));
      if (I == 0) RoundFirst = MBps;
      Paired[I].push_back(MBps / RoundFirst);
      std::printf(" %s %.0f", W.Name.c_str(), MBps);
      std::fflush(stdout);
    }
    std::printf("\n");
  }

  double BaseMedian = Median(Ways[0].MBps);
  std::printf("\n%d rounds, %" PRIu64 "-byte reads\n", Rounds, (uint64_t)kCylinder);
  std::string First = Ways[0].Name;
  std::printf("%-4s %9s %17s %10s %10s %12s\n", "way", "MB/s med", "min-max", "CPU s/GB",
              ("vs " + First + " med").c_str(), ("vs " + First + " paired").c_str());
  for (size_t I = 0; I < Ways.size(); ++I) {
    const Way& W = Ways[I];
    double Med = Median(W.MBps);
    char Range[64];
    std::snprintf(Range, sizeof Range, "%.0f-%.0f", *std::min_element(W.MBps.begin(), W.MBps.end()),
                  *std::max_element(W.MBps.begin(), W.MBps.end()));
    std::printf("%-4s %9.0f %17s %10.4f %+9.1f%% %+11.1f%%\n", W.Name.c_str(), Med, Range,
                Median(W.CpuPerGB), (Med / BaseMedian - 1) * 100, (Median(Paired[I]) - 1) * 100);
  }
  return 0;
}
