// Committed, zero-filled blocks of anonymous memory. Large blocks sit on
// 2 MiB boundaries and ask for transparent huge pages: direct I/O pins the
// buffer's pages on every read, and a huge page is pinned as one where 512
// small ones would each cost their own. Where the kernel gives no huge pages
// they are plain pages.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "platform/posix/errors.h"
#include "platform/posix/memory.h"

namespace {

const size_t kHugePage = (size_t)2 << 20;

struct MAPPING {
  size_t Length;  // what was mapped at the block's base
};

std::mutex MappingsLock;  // constant-initialized: no constructor runs at start-up

// The blocks handed out, by base address. Made on first use and never
// destroyed, so that a release late in the process's exit still finds it.
std::unordered_map<void*, MAPPING>& Mappings() {
  static auto* Table = new std::unordered_map<void*, MAPPING>();
  return *Table;
}

// Rounds Value up to a multiple of the power of two Unit; false on overflow.
bool RoundUp(size_t Value, size_t Unit, size_t* Rounded) {
  if (Value > SIZE_MAX - (Unit - 1)) return false;
  *Rounded = (Value + Unit - 1) & ~(Unit - 1);
  return true;
}

void* MapAnonymous(size_t Length) {
  void* Base = mmap(nullptr, Length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return Base == MAP_FAILED ? nullptr : Base;
}

// Whole huge pages on a huge-page boundary: map one huge page more than
// needed and give back the ends that lie off the boundary.
void* MapHugeAligned(size_t Length) {
  if (Length > SIZE_MAX - kHugePage) {
    errno = ENOMEM;
    return nullptr;
  }
  size_t Span = Length + kHugePage;
  char* Raw = static_cast<char*>(MapAnonymous(Span));
  if (Raw == nullptr) return nullptr;
  uintptr_t Start = ((uintptr_t)Raw + kHugePage - 1) & ~(uintptr_t)(kHugePage - 1);
  char* Base = reinterpret_cast<char*>(Start);
  size_t Head = (size_t)(Base - Raw);
  size_t Tail = Span - Head - Length;
  if (Head != 0) munmap(Raw, Head);
  if (Tail != 0) munmap(Base + Length, Tail);
  // Refused where the kernel has no transparent huge pages: plain pages then.
  madvise(Base, Length, MADV_HUGEPAGE);
  return Base;
}

}  // namespace

size_t PageSize() {
  static const size_t Size = [] {
    long Reported = sysconf(_SC_PAGESIZE);
    return Reported > 0 ? (size_t)Reported : (size_t)4096;
  }();
  return Size;
}

LPVOID WINAPI VirtualAlloc(LPVOID lpAddress, SIZE_T dwSize, DWORD flAllocationType,
                           DWORD flProtect) {
  // Only new, committed, read-write blocks: the one kind the program asks for.
  bool Commits = flAllocationType == (MEM_COMMIT | MEM_RESERVE) || flAllocationType == MEM_COMMIT;
  if (lpAddress != nullptr || dwSize == 0 || !Commits || flProtect != PAGE_READWRITE) {
    SetLastErrorFromErrno(EINVAL);
    return nullptr;
  }

  size_t Length = 0;
  void* Base = nullptr;
  if (dwSize >= kHugePage) {
    if (RoundUp(dwSize, kHugePage, &Length)) Base = MapHugeAligned(Length);
  } else if (RoundUp(dwSize, PageSize(), &Length)) {
    Base = MapAnonymous(Length);
  }
  if (Base == nullptr) {
    SetLastErrorFromErrno(Length == 0 || errno == 0 ? ENOMEM : errno);
    return nullptr;
  }

  try {
    std::lock_guard<std::mutex> Guard(MappingsLock);
    Mappings()[Base] = MAPPING{Length};
  } catch (...) {
    munmap(Base, Length);
    SetLastErrorFromErrno(ENOMEM);
    return nullptr;
  }
  return Base;
}

BOOL WINAPI VirtualFree(LPVOID lpAddress, SIZE_T dwSize, DWORD dwFreeType) {
  // A block goes back whole, named by its base, as on Windows.
  if (lpAddress == nullptr || dwSize != 0 || dwFreeType != MEM_RELEASE) {
    SetLastErrorFromErrno(EINVAL);
    return FALSE;
  }
  size_t Length = 0;
  {
    std::lock_guard<std::mutex> Guard(MappingsLock);
    auto Found = Mappings().find(lpAddress);
    if (Found == Mappings().end()) {
      SetLastErrorFromErrno(EINVAL);
      return FALSE;
    }
    Length = Found->second.Length;
    Mappings().erase(Found);
  }
  if (munmap(lpAddress, Length) != 0) {
    SetLastErrorFromErrno(errno);
    return FALSE;
  }
  return TRUE;
}
