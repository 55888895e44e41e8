// Simulated virtual memory: page-aligned, zero-filled blocks that the
// reads and writes are checked against, with allocations failing on cue.
#include <sys/mman.h>

#include <cstdint>

#include "sim_platform_state.h"

namespace sim {
namespace impl {

// Rounds each block up to whole pages before comparing. A block asked for with 5000 bytes spans
// 8192, so an address 5000 bytes in still has 3192 left, and one 8192 bytes in is outside.
size_t RoomInBlock(const void* P) {
  uintptr_t A = (uintptr_t)P;
  for (auto& B : S().Blocks) {
    size_t Committed = (B.second + kPage - 1) / kPage * kPage;
    if (A >= B.first && A < B.first + Committed) return B.first + Committed - A;
  }
  return SIZE_MAX;
}

}  // namespace impl

using namespace impl;

// Call numbers start at 1 and restart after Reset. Calls refused for their arguments count too,
// because VirtualAlloc counts before it checks them.
void FailVirtualAlloc(int CallNumber) { S().FailingAllocs.insert(CallNumber); }

}  // namespace sim

using namespace sim;
using namespace sim::impl;

LPVOID WINAPI VirtualAlloc(LPVOID lpAddress, SIZE_T dwSize, DWORD flAllocationType,
                           DWORD flProtect) {
  size_t Entry =
      Log(VirtualAllocCall{Given(lpAddress), dwSize, flAllocationType, flProtect, false});
  int Number = ++S().Allocs;
  if (S().FailingAllocs.count(Number)) {
    SetError(kErrorNotEnoughMemory);
    return nullptr;
  }
  if (lpAddress != nullptr || dwSize == 0 || !(flAllocationType & MEM_COMMIT) ||
      !(flAllocationType & MEM_RESERVE) || flProtect != PAGE_READWRITE) {
    SetError(kErrorInvalidParameter);
    return nullptr;
  }
  // Rounds up to whole pages: 1 and 4096 both give 4096, 4097 gives 8192.
  size_t Size = (dwSize + kPage - 1) / kPage * kPage;
  void* P = mmap(nullptr, Size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (P == MAP_FAILED) {
    SetError(kErrorNotEnoughMemory);
    return nullptr;
  }
  // Keeps the size asked for, not the rounded one, so each reader of Blocks that needs the mapped
  // length rounds again.
  S().Blocks[(uintptr_t)P] = dwSize;
  Logged<VirtualAllocCall>(Entry).Result = true;
  return P;
}

BOOL WINAPI VirtualFree(LPVOID lpAddress, SIZE_T dwSize, DWORD dwFreeType) {
  // Matches base addresses only, so a pointer into the middle of a block counts as unknown.
  auto It = S().Blocks.find((uintptr_t)lpAddress);
  bool Known = It != S().Blocks.end();
  size_t Entry = Log(VirtualFreeCall{Known, dwSize, dwFreeType, FALSE});
  if (!Known) {
    Misuse("VirtualFree of a block VirtualAlloc never gave out");
    SetError(kErrorInvalidParameter);
    return FALSE;
  }
  if (dwFreeType != MEM_RELEASE || dwSize != 0) {
    SetError(kErrorInvalidParameter);
    return FALSE;
  }
  // Unmap before erasing, since the length comes from the entry. Once it is gone, a second free of
  // the same base is reported as misuse.
  munmap(lpAddress, (It->second + kPage - 1) / kPage * kPage);
  S().Blocks.erase(It);
  Logged<VirtualFreeCall>(Entry).Result = TRUE;
  return TRUE;
}
