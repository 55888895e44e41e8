// The sector reader on both paths, called directly: offsets, counts, the
// VWIN32 packet and registers, and what a failed or short read leaves.
#include "sim_test.h"

namespace {

// Builds drive records by hand, so ReadSectors runs on its own without OpenDrive or main. Buffers
// owns each block that Buffer hands out until TearDown or a looping test frees it.
class ReadSectorsTest : public SimTest {
 protected:
  void TearDown() override {
    // With MEM_RELEASE the size must be 0 and the pointer the one VirtualAlloc returned, so the
    // vector keeps base addresses only.
    for (void* B : Buffers) VirtualFree(B, 0, MEM_RELEASE);
    SimTest::TearDown();
  }

  // A page-aligned buffer of Size bytes, every byte Fill.
  uint8_t* Buffer(size_t Size, uint8_t Fill) {
    // NtRecord opens the drive with FILE_FLAG_NO_BUFFERING, which needs buffers aligned to the
    // sector size; page alignment covers the 4096-byte sectors too.
    uint8_t* B = (uint8_t*)VirtualAlloc(NULL, Size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    memset(B, Fill, Size);
    Buffers.push_back(B);
    return B;
  }

  // A record as OpenDrive leaves it; the fields the reader must not use
  // hold garbage.
  DRIVE_INFO NtRecord(char Letter, DWORD BytesPerSector) {
    DRIVE_INFO D;
    memset(&D, 0xA5, sizeof(D));
    char Path[] = "\\\\.\\Z:";
    Path[4] = Letter;
    D.hDevice = CreateFileA(Path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                            OPEN_EXISTING, FILE_FLAG_NO_BUFFERING, NULL);
    // Chooses the SetFilePointer and ReadFile path; 0 chooses the DeviceIoControl one.
    D.bIsNT = 1;
    D.BytesPerSector = BytesPerSector;
    return D;
  }

  // Only the three fields the 9x path may use are set, as during the
  // boot-sector read.
  DRIVE_INFO NineXRecord(uint8_t DriveNumber, DWORD BytesPerSector) {
    DRIVE_INFO D;
    memset(&D, 0xA5, sizeof(D));
    // This handle names no drive: the request carries the drive in DriveNumber, counted from 1, so
    // C is 3.
    D.hDevice = CreateFileA("\\\\.\\vwin32", 0, 0, NULL, 0, FILE_FLAG_DELETE_ON_CLOSE, NULL);
    D.bIsNT = 0;
    D.DriveNumber = DriveNumber;
    D.BytesPerSector = BytesPerSector;
    return D;
  }

  std::vector<void*> Buffers;
};

TEST_F(ReadSectorsTest, NullDriveMakesNoCall) {
  uint8_t* B = Buffer(512, 0);
  // Counted after the buffer is allocated, so that only a call made by ReadSectors itself could
  // change the total.
  size_t Before = sim::Observed().Calls.size();
  EXPECT_EQ(ReadSectors(nullptr, 0, 1, B), 0);
  EXPECT_EQ(sim::Observed().Calls.size(), Before);
}

// Low and High are the two halves expected of the byte offset, Start * BytesPerSector.
struct NtCase {
  DWORD BytesPerSector;
  int64_t Start;
  DWORD Count;
  uint32_t Low;
  uint32_t High;
};

TEST_F(ReadSectorsTest, NtPositionsAtTheByteOffsetAndReadsWholeSectors) {
  // Sector 2^23 of 512 bytes lies at byte 2^32, so Low is 0 and High is 1; a product cut to 32
  // bits would read the start of the disk instead. The last case gives 5 * 2^32 + 4096, where both
  // halves count.
  const NtCase Cases[] = {
      {512, 1LL << 23, 1, 0, 1},  // byte 2^32
      {2048, 3, 2, 3 * 2048, 0},
      {512, 36, 36, 36 * 512, 0},
      {4096, (5LL << 32) / 4096 + 1, 2, 4096, 5},
  };
  for (const NtCase& C : Cases) {
    SCOPED_TRACE(testing::Message() << C.BytesPerSector << " x " << C.Start);
    ResetChecked();
    sim::Drive Disk = sim::Disk(DRIVE_FIXED, 10000, 255, 63, C.BytesPerSector);
    sim::AddDrive('C', Disk);
    DRIVE_INFO D = NtRecord('C', C.BytesPerSector);
    size_t Bytes = (size_t)C.Count * C.BytesPerSector;
    // The 4096 bytes past the request keep their 0xEE unless the read runs over its end.
    uint8_t* B = Buffer(Bytes + 4096, 0xEE);
    EXPECT_NE(ReadSectors(&D, C.Start, C.Count, B), 0);

    std::vector<sim::SetFilePointerCall> Seeks = sim::Observed().Of<sim::SetFilePointerCall>();
    ASSERT_EQ(Seeks.size(), 1u);
    EXPECT_EQ(Seeks[0].Low, C.Low);
    // The high half must be passed even when it is 0: without it SetFilePointer takes the low half
    // as a signed 32-bit distance.
    EXPECT_TRUE(Seeks[0].HighGiven);
    EXPECT_EQ(Seeks[0].HighIn, C.High);
    EXPECT_EQ(Seeks[0].Method, (DWORD)FILE_BEGIN);
    std::vector<sim::ReadFileCall> Reads = sim::Observed().Of<sim::ReadFileCall>();
    ASSERT_EQ(Reads.size(), 1u);
    EXPECT_EQ(Reads[0].Asked, Bytes);
    EXPECT_FALSE(Reads[0].Overlapped);
    uint64_t Offset = ((uint64_t)C.High << 32) | C.Low;
    EXPECT_EQ(std::vector<uint8_t>(B, B + Bytes), sim::DriveBytes(Disk, Offset, Bytes));
    EXPECT_EQ(B[Bytes], 0xEE);
    CloseHandle(D.hDevice);
    // Freed in each round, then the vector is emptied, or TearDown would release the same blocks
    // again.
    for (void* P : Buffers) VirtualFree(P, 0, MEM_RELEASE);
    Buffers.clear();
  }
}

// The drive ends after sector 999, so asking for 4 sectors from 998 delivers two, 1024 bytes. The
// result doesn't tell this from a full read, and the tail of the buffer keeps its old bytes.
TEST_F(ReadSectorsTest, NtShortReadCountsAsSuccess) {
  sim::Drive Disk = sim::HardDiskVolume(1, 10, 512, 1000 * 512);
  sim::AddDrive('C', Disk);
  DRIVE_INFO D = NtRecord('C', 512);
  uint8_t* B = Buffer(4 * 512, 0xEE);
  EXPECT_NE(ReadSectors(&D, 998, 4, B), 0);
  EXPECT_EQ(sim::Observed().Of<sim::ReadFileCall>().at(0).Read, 1024u);
  EXPECT_EQ(std::vector<uint8_t>(B, B + 1024), sim::DriveBytes(Disk, 998 * 512, 1024));
  EXPECT_EQ(std::vector<uint8_t>(B + 1024, B + 2048), std::vector<uint8_t>(1024, 0xEE));
}

TEST_F(ReadSectorsTest, NtFailedReadLeavesBufferAndLastError) {
  sim::Drive Disk = sim::HardDiskVolume(1, 10, 512, 1000 * 512);
  Disk.BadSectors = {{5, 6}};
  sim::AddDrive('C', Disk);
  DRIVE_INFO D = NtRecord('C', 512);
  uint8_t* B = Buffer(8 * 512, 0xEE);
  // Cleared first, so that the CRC error seen below must come from this read.
  SetLastError(0);
  EXPECT_EQ(ReadSectors(&D, 0, 8, B), 0);
  EXPECT_EQ(GetLastError(), sim::kErrorCrc);
  // What the device delivered before the bad sector stays, and so does the
  // rest: the reader clears nothing.
  EXPECT_EQ(std::vector<uint8_t>(B, B + 5 * 512), sim::DriveBytes(Disk, 0, 5 * 512));
  // Sector 7 is good, yet it isn't delivered either: the read ends at the first bad sector, 5.
  EXPECT_EQ(std::vector<uint8_t>(B + 5 * 512, B + 8 * 512), std::vector<uint8_t>(3 * 512, 0xEE));
}

// ReadFile takes its byte count as a DWORD. Both 2^23 * 512 and 2^20 * 4096 are 2^32, which would
// wrap to 0 and ask for nothing, so the reader must refuse before it reads. One sector of buffer
// is enough because nothing may arrive.
TEST_F(ReadSectorsTest, NtRefusesAByteCountOf4GiB) {
  sim::AddDrive('C', sim::Disk(DRIVE_FIXED, 100000, 255, 63, 512));
  DRIVE_INFO D = NtRecord('C', 512);
  uint8_t* B = Buffer(512, 0xEE);
  EXPECT_EQ(ReadSectors(&D, 0, 1u << 23, B), 0);
  D.BytesPerSector = 4096;
  EXPECT_EQ(ReadSectors(&D, 0, 1u << 20, B), 0);
  EXPECT_TRUE(sim::Observed().Of<sim::ReadFileCall>().empty());
  EXPECT_EQ(B[0], 0xEE);
}

TEST_F(ReadSectorsTest, NineXBuildsThePacketAndRegisters) {
  sim::SetVersion(sim::kVersion98);
  sim::Drive Disk = sim::BootSectorDrive(DRIVE_FIXED, 512, 0, 63, 255, 1u << 20, 512ull << 20);
  sim::AddDrive('C', Disk);
  // The sector size plays no part on this path: any value gives the same request.
  for (DWORD BytesPerSector : {512u, 0u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(BytesPerSector);
    // The drive isn't reset between rounds, so requests pile up and each round must add exactly
    // one.
    size_t Before = sim::Observed().Vwin32().size();
    DRIVE_INFO D = NineXRecord(3, BytesPerSector);
    uint8_t* B = Buffer(63 * 512, 0xEE);
    EXPECT_NE(ReadSectors(&D, 100, 63, B), 0);

    sim::DeviceIoControlCall Control = sim::Observed().Of<sim::DeviceIoControlCall>().back();
    EXPECT_EQ(Control.Code, (DWORD)VWIN32_DIOC_DOS_DRIVEINFO);
    EXPECT_EQ(Control.InSize, 28u);
    EXPECT_EQ(Control.OutSize, 28u);
    EXPECT_TRUE(Control.In);
    EXPECT_TRUE(Control.Out);
    // One register block serves as input and output, so the call's results overwrite the request's
    // registers.
    EXPECT_TRUE(Control.InIsOut);
    EXPECT_TRUE(Control.Returned);
    EXPECT_FALSE(Control.Overlapped);
    std::vector<sim::Vwin32Request> Requests = sim::Observed().Vwin32();
    ASSERT_EQ(Requests.size(), Before + 1);
    const sim::Vwin32Request& Q = Requests.back();
    uint32_t Address = (uint32_t)(uintptr_t)B;
    // Little-endian fields: the start sector 100 (0x64) in four bytes, the count 63 (0x3F) in two,
    // then the buffer's address in four.
    const uint8_t Packet[10] = {0x64, 0x00, 0x00, 0x00, 0x3F, 0x00,
                                (uint8_t)Address, (uint8_t)(Address >> 8),
                                (uint8_t)(Address >> 16), (uint8_t)(Address >> 24)};
    EXPECT_EQ(std::vector<uint8_t>(Q.Packet, Q.Packet + 10), std::vector<uint8_t>(Packet, Packet + 10));
    EXPECT_EQ(Q.In.reg_EDX, 3u);
    EXPECT_EQ(Q.In.reg_ECX, 0xFFFFFFFFu);
    EXPECT_EQ(Q.In.reg_EAX, 0x7305u);
    EXPECT_EQ(Q.In.reg_EDI, 0u);
    EXPECT_EQ(Q.In.reg_ESI, 0u);
    EXPECT_EQ(Q.In.reg_Flags, 0u);
    EXPECT_EQ(std::vector<uint8_t>(B, B + 63 * 512), sim::DriveBytes(Disk, 100 * 512, 63 * 512));
    CloseHandle(D.hDevice);
  }
}

// A LastError of 0 means that the error code isn't checked for that case.
struct CarryCase {
  const char* Name;
  std::function<void()> Setup;
  bool Read;
  DWORD LastError;
};

TEST_F(ReadSectorsTest, NineXSucceedsOnlyWhenTheCallRanAndCarryIsClear) {
  const CarryCase Cases[] = {
      {"clean", [] {}, true, 0},
      {"carry set by a bad sector", [] { sim::GetDrive('C').BadSectors = {{12, 12}}; }, false, 0},
      // The registers come back untouched, carry clear, and still the read failed.
      {"DeviceIoControl fails",
       [] { sim::FailVwin32Request(0, sim::kErrorInvalidFunction); }, false,
       sim::kErrorInvalidFunction},
  };
  for (const CarryCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    ResetChecked();
    sim::SetVersion(sim::kVersion98);
    sim::Drive Disk = sim::BootSectorDrive(DRIVE_FIXED, 512, 0, 63, 255, 1u << 20, 512ull << 20);
    sim::AddDrive('C', Disk);
    // Runs after AddDrive, since the bad sector case changes the drive already added as C.
    C.Setup();
    DRIVE_INFO D = NineXRecord(3, 512);
    uint8_t* B = Buffer(16 * 512, 0xEE);
    SetLastError(0);
    EXPECT_EQ(ReadSectors(&D, 0, 16, B) != 0, C.Read);
    if (C.LastError) {
      EXPECT_EQ(GetLastError(), C.LastError);
    }
    if (!C.Read) {
      // The last byte belongs to sector 15, beyond the bad sector 12.
      EXPECT_EQ(B[16 * 512 - 1], 0xEE);  // not cleared
    }
    CloseHandle(D.hDevice);
    for (void* P : Buffers) VirtualFree(P, 0, MEM_RELEASE);
    Buffers.clear();
  }
}

// The packet has 32 bits for the start sector and 16 for the count. A start of 2^32 or a count of
// 65536 would both be cut to 0, so they must be refused before any request goes out.
TEST_F(ReadSectorsTest, NineXRefusesWhatThePacketCannotHold) {
  sim::SetVersion(sim::kVersion98);
  sim::AddDrive('C', sim::BootSectorDrive(DRIVE_FIXED, 512, 0, 63, 255, 0xFFFFFFFFu, 1ull << 42));
  DRIVE_INFO D = NineXRecord(3, 512);
  // Sized for the largest count accepted below, 65535 sectors.
  uint8_t* B = Buffer(65535 * 512, 0xEE);
  EXPECT_EQ(ReadSectors(&D, 1LL << 32, 1, B), 0);
  EXPECT_EQ(ReadSectors(&D, 0, 65536, B), 0);
  EXPECT_TRUE(sim::Observed().Vwin32().empty());
  // The largest request each field holds goes through whole.
  EXPECT_NE(ReadSectors(&D, 0xFFFFFFFFLL, 1, B), 0);
  EXPECT_NE(ReadSectors(&D, 0, 65535, B), 0);
  std::vector<sim::Vwin32Request> Requests = sim::Observed().Vwin32();
  ASSERT_EQ(Requests.size(), 2u);
  const uint8_t LastSector[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00};
  const uint8_t MostSectors[6] = {0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF};
  // Only the start and count are compared, six bytes; the buffer address follows them.
  EXPECT_EQ(memcmp(Requests[0].Packet, LastSector, 6), 0);
  EXPECT_EQ(memcmp(Requests[1].Packet, MostSectors, 6), 0);
}

}  // namespace
