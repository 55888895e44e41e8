// The simulated VWIN32 device itself: a 32-bit address that no known region
// holds must stop the run loudly, never be read from a guessed place.
#include <csignal>

#include "sim_test.h"

namespace {

using Vwin32Device = SimTest;

TEST_F(Vwin32Device, AddressOutsideEveryKnownRegionAborts) {
  AllowStderr = true;
  sim::SetVersion(sim::kVersion98);
  sim::AddDrive('A', sim::BootSectorDrive(DRIVE_REMOVABLE, 512, 2880, 18, 2, 0, 1474560));
  sim::Run R = Child([]() {
    HANDLE H = CreateFileA("\\\\.\\vwin32", 0, 0, NULL, 0, FILE_FLAG_DELETE_ON_CLOSE, NULL);
    DIOC_REGISTERS Regs = {0, 1, 0xFFFFFFFFu, 0x7305u, 0, 0, 0};
    // 1 GiB away from the register block: beyond the stack, in no block.
    Regs.reg_EBX = (uint32_t)(uintptr_t)&Regs + 0x40000000u;
    DWORD Returned = 0;
    DeviceIoControl(H, VWIN32_DIOC_DOS_DRIVEINFO, &Regs, sizeof(Regs), &Regs, sizeof(Regs),
                    &Returned, NULL);
    return 0;
  });
  EXPECT_EQ(R.Signal, SIGABRT);
  EXPECT_NE(R.Err.find("no known region holds 32-bit address"), std::string::npos) << R.Err;
}

// A packet in memory the test registered resolves, and the transfer lands
// in the registered buffer.
TEST_F(Vwin32Device, RegisteredRegionsResolve) {
  sim::SetVersion(sim::kVersion98);
  sim::Drive D = sim::AddDrive('A', sim::BootSectorDrive(DRIVE_REMOVABLE, 512, 2880, 18, 2, 0,
                                                         1474560));
  // Packet and buffer in one region: two separate allocations can hold the
  // same low 32 bits (the sanitizers' heap puts size classes 4 GiB apart),
  // and a 32-bit address would then name both.
  std::vector<uint8_t> Memory(16 + 1024, 0xEE);
  uint8_t* Packet = Memory.data();
  sim::RegisterRegion(Memory.data(), Memory.size());
  DISKIO Io = {2, 2, (uint32_t)(uintptr_t)(Memory.data() + 16)};
  memcpy(Packet, &Io, sizeof(Io));
  HANDLE H = CreateFileA("\\\\.\\vwin32", 0, 0, NULL, 0, FILE_FLAG_DELETE_ON_CLOSE, NULL);
  DIOC_REGISTERS Regs = {(uint32_t)(uintptr_t)Packet, 1, 0xFFFFFFFFu, 0x7305u, 0, 0, 0};
  DWORD Returned = 0;
  EXPECT_TRUE(DeviceIoControl(H, VWIN32_DIOC_DOS_DRIVEINFO, &Regs, sizeof(Regs), &Regs,
                              sizeof(Regs), &Returned, NULL));
  EXPECT_EQ(Regs.reg_Flags & CARRY_FLAG, 0u);
  std::vector<uint8_t> Landed(Memory.begin() + 16, Memory.end());
  EXPECT_EQ(Landed, sim::DriveBytes(D, 1024, 1024));
  CloseHandle(H);
  sim::UnregisterRegion(Memory.data());
}

}  // namespace
