// VirtualAlloc and VirtualFree of the POSIX layer: what the mappings look
// like from the kernel's side (/proc/self/maps, smaps, status).
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/posix/api.h"

namespace {

// Allocates blocks, then checks them twice: through the returned pointer, and through what the
// kernel reports about the address range. Sizes run on both sides of one page and of 2 MiB,
// because blocks from 2 MiB up are expected to start on a 2 MiB boundary and span whole 2 MiB
// units, smaller ones whole pages. The helpers probe ranges, parse the /proc and /sys text and
// round sizes; the tests combine them. A test releases its block itself, so an ASSERT that fails
// earlier leaves it mapped.
const size_t kPage = (size_t)sysconf(_SC_PAGESIZE);
const size_t kHuge = (size_t)2 << 20;
const size_t kCylinder = 255 * 63 * 512;  // the scan's usual buffer

// Unit need not be a power of two, but Value + Unit - 1 must not wrap. kCylinder is 8225280 bytes,
// so with kHuge it gives 8388608, four huge pages.
size_t RoundUp(size_t Value, size_t Unit) { return (Value + Unit - 1) / Unit * Unit; }

// Start must be page-aligned: msync also fails on an unaligned address, which would read as
// unmapped here.
bool IsMapped(const void* Start, size_t Length) {
  // msync refuses a range with any unmapped page in it.
  return msync(const_cast<void*>(Start), Length, MS_ASYNC) == 0;
}

// A field of /proc/self/smaps ("AnonHugePages") for the mapping at Start, in kB.
long SmapsField(const void* Start, const std::string& Field, uintptr_t* End = nullptr) {
  std::ifstream Smaps("/proc/self/smaps");
  std::string Line;
  bool Inside = false;
  while (std::getline(Smaps, Line)) {
    unsigned long long From = 0, To = 0;
    // A mapping's header has a blank before its first colon ("7f00-7f20 rw-p 0 08:01"), a field
    // line its colon first ("Rss:   4 kB"). The second test keeps field lines from passing as
    // headers.
    if (sscanf(Line.c_str(), "%llx-%llx ", &From, &To) == 2 && Line.find(':') > Line.find(' ')) {
      Inside = From <= (uintptr_t)Start && (uintptr_t)Start < To;
      // Set as soon as the header matches, so End is valid even when the field is missing and the
      // result is -1.
      if (Inside && End != nullptr) *End = (uintptr_t)To;
      continue;
    }
    // The colon keeps a field from matching a longer name; stol skips the padding and stops before
    // " kB".
    if (Inside && Line.rfind(Field + ":", 0) == 0) return std::stol(Line.substr(Field.size() + 1));
  }
  return -1;
}

long VmSizeKb() {
  std::ifstream Status("/proc/self/status");
  std::string Line;
  while (std::getline(Status, Line))
    if (Line.rfind("VmSize:", 0) == 0) return std::stol(Line.substr(7));
  return -1;
}

// The kernel brackets the active choice: "always [madvise] never" gives "madvise". A missing file
// leaves Text empty and so returns "".
std::string ThpMode() {
  std::ifstream Enabled("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string Text;
  std::getline(Enabled, Text);
  size_t Open = Text.find('['), Close = Text.find(']');
  if (Open == std::string::npos || Close == std::string::npos) return "";
  return Text.substr(Open + 1, Close - Open - 1);
}

LPVOID Alloc(SIZE_T Size) { return VirtualAlloc(nullptr, Size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE); }

TEST(VirtualAllocTest, ZeroFilledAlignedWritableAndReleased) {
  const size_t Sizes[] = {1,         kPage - 1, kPage,    kPage + 1,        65537,
                          kHuge - 1, kHuge,     kHuge + 1, kCylinder, 16 * kHuge + 512};
  for (size_t Size : Sizes) {
    SCOPED_TRACE(Size);
    auto* Block = static_cast<unsigned char*>(Alloc(Size));
    ASSERT_NE(Block, nullptr) << "last error " << GetLastError();
    size_t Alignment = Size >= kHuge ? kHuge : kPage;
    EXPECT_EQ((uintptr_t)Block % Alignment, 0u);
    size_t Reach = RoundUp(Size, Alignment);  // what the block really spans
    EXPECT_TRUE(IsMapped(Block, Reach));

    size_t NonZero = 0;
    // Counted before the memset below, so these are the contents as handed out; a sum gives one
    // failure instead of one per byte.
    for (size_t i = 0; i < Size; ++i) NonZero += Block[i] != 0;
    EXPECT_EQ(NonZero, 0u);
    memset(Block, 0x5A, Size);
    EXPECT_EQ(Block[Size - 1], 0x5A);

    ASSERT_TRUE(VirtualFree(Block, 0, MEM_RELEASE));
    EXPECT_FALSE(IsMapped(Block, kPage));
    // The last page is probed too, since unmapping only the requested Size, or only the front,
    // could leave a tail.
    EXPECT_FALSE(IsMapped(Block + Reach - kPage, kPage));
  }
}

// Memory that comes back after a release is fresh: no pool hands out a
// used block again with its old contents.
TEST(VirtualAllocTest, ReallocatedBlockIsZeroAgain) {
  // One size below the 2 MiB threshold and one above it, so both alignments are covered.
  for (size_t Size : {kPage * 3, kCylinder}) {
    SCOPED_TRACE(Size);
    auto* First = static_cast<unsigned char*>(Alloc(Size));
    ASSERT_NE(First, nullptr);
    memset(First, 0xFF, Size);
    ASSERT_TRUE(VirtualFree(First, 0, MEM_RELEASE));
    auto* Second = static_cast<unsigned char*>(Alloc(Size));
    ASSERT_NE(Second, nullptr);
    size_t NonZero = 0;
    for (size_t i = 0; i < Size; ++i) NonZero += Second[i] != 0;
    EXPECT_EQ(NonZero, 0u);
    ASSERT_TRUE(VirtualFree(Second, 0, MEM_RELEASE));
  }
}

// The over-sized mapping that finds the 2 MiB boundary must not leave its
// trimmed ends behind: many large blocks come and go without the address
// space growing.
TEST(VirtualAllocTest, ReleaseReturnsTheWholeMapping) {
  long Before = VmSizeKb();
  ASSERT_GT(Before, 0);
  for (int Round = 0; Round < 64; ++Round) {
    void* Block = Alloc(kCylinder);
    ASSERT_NE(Block, nullptr);
    ASSERT_TRUE(VirtualFree(Block, 0, MEM_RELEASE));
  }
  // The limit allows 256 kB per round on average; 2 MiB left behind each time would add up to 128
  // MiB.
  EXPECT_LT(VmSizeKb() - Before, 16 * 1024) << "kB of address space left behind";
}

TEST(VirtualAllocTest, LargeBlockLiesInHugePages) {
  std::string Mode = ThpMode();
  if (Mode.empty() || Mode == "never")
    GTEST_SKIP() << "the kernel offers no transparent huge pages (mode '" << Mode << "')";
  auto* Block = static_cast<unsigned char*>(Alloc(kCylinder));
  ASSERT_NE(Block, nullptr);
  // Anonymous memory gets its pages on first write, so without this AnonHugePages would have
  // nothing to count.
  memset(Block, 1, kCylinder);

  // The block is a mapping of its own, whole huge pages long.
  uintptr_t End = 0;
  long HugeKb = SmapsField(Block, "AnonHugePages", &End);
  EXPECT_EQ(End - (uintptr_t)Block, RoundUp(kCylinder, kHuge));
  // One huge page is enough: the kernel may fall back to small pages for the rest.
  EXPECT_GE(HugeKb, 2048) << "THP mode '" << Mode << "'";
  ASSERT_TRUE(VirtualFree(Block, 0, MEM_RELEASE));
}

TEST(VirtualAllocTest, RefusedRequests) {
  int Stack = 0;
  struct CASE {
    const char* What;
    LPVOID Address;
    SIZE_T Size;
    DWORD Type;
    DWORD Protect;
    DWORD Error;
  };
  // Each row spoils one aspect of an otherwise valid request. SIZE_MAX wraps when rounded up to
  // pages, while 1 << 62 rounds without overflow and is simply too large to map.
  const CASE Cases[] = {
      {"size 0", nullptr, 0, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE, EINVAL},
      {"reserve only", nullptr, kPage, MEM_RESERVE, PAGE_READWRITE, EINVAL},
      {"top-down flag", nullptr, kPage, MEM_COMMIT | MEM_RESERVE | 0x00100000u, PAGE_READWRITE,
       EINVAL},
      {"read-only", nullptr, kPage, MEM_COMMIT | MEM_RESERVE, 0x02u, EINVAL},
      {"no access", nullptr, kPage, MEM_COMMIT | MEM_RESERVE, 0x01u, EINVAL},
      {"at an address", &Stack, kPage, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE, EINVAL},
      {"rounding overflows", nullptr, SIZE_MAX, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE, ENOMEM},
      {"more than the address space", nullptr, (SIZE_T)1 << 62, MEM_COMMIT | MEM_RESERVE,
       PAGE_READWRITE, ENOMEM},
  };
  for (const CASE& Case : Cases) {
    SCOPED_TRACE(Case.What);
    // Cleared for each row, so an error left by the row before cannot satisfy the check.
    SetLastError(0);
    EXPECT_EQ(VirtualAlloc(Case.Address, Case.Size, Case.Type, Case.Protect), nullptr);
    EXPECT_EQ(GetLastError(), Case.Error);
  }
  // A plain commit without reserve also makes a new block, as on Windows.
  void* Block = VirtualAlloc(nullptr, kPage, MEM_COMMIT, PAGE_READWRITE);
  ASSERT_NE(Block, nullptr);
  EXPECT_TRUE(VirtualFree(Block, 0, MEM_RELEASE));
}

TEST(VirtualFreeTest, RefusedReleases) {
  auto* Block = static_cast<unsigned char*>(Alloc(kCylinder));
  ASSERT_NE(Block, nullptr);
  int Stack = 0;
  struct CASE {
    const char* What;
    LPVOID Address;
    SIZE_T Size;
    DWORD Type;
  };
  // Block + kPage is page-aligned and mapped, so only knowing where blocks start can refuse it. A
  // release takes size 0, even when the size given is the one allocated.
  const CASE Cases[] = {
      {"null", nullptr, 0, MEM_RELEASE},
      {"not from VirtualAlloc", &Stack, 0, MEM_RELEASE},
      {"inside the block", Block + kPage, 0, MEM_RELEASE},
      {"with a size", Block, kCylinder, MEM_RELEASE},
      {"decommit", Block, 0, 0x4000u},
  };
  for (const CASE& Case : Cases) {
    SCOPED_TRACE(Case.What);
    SetLastError(0);
    EXPECT_FALSE(VirtualFree(Case.Address, Case.Size, Case.Type));
    EXPECT_EQ(GetLastError(), (DWORD)EINVAL);
  }
  // None of them touched the block.
  EXPECT_TRUE(IsMapped(Block, RoundUp(kCylinder, kHuge)));
  // A write to the last byte faults if a refused call had unmapped or protected the end.
  Block[kCylinder - 1] = 7;
  ASSERT_TRUE(VirtualFree(Block, 0, MEM_RELEASE));
  SetLastError(0);
  // Only the address value is passed, the memory is not touched; the first release must have made
  // the block unknown.
  EXPECT_FALSE(VirtualFree(Block, 0, MEM_RELEASE)) << "released twice";
  EXPECT_EQ(GetLastError(), (DWORD)EINVAL);
}

}  // namespace
