// Opening a drive on both platform families: the record's fields, the calls
// made to get them, and every way the open can fail.
#include <functional>

#include "sim_test.h"

namespace {

// The values a case expects in the opened record. Cases fill this by position in braces, so a
// reordered or inserted field shifts the ones after it. Cylinders and TotalBytes are 64-bit
// because they pass 32 bits in some cases: 1000 cylinders of 255 x 63 x 512 bytes are
// 8,225,280,000.
struct Fields {
  BOOL bIsNT;
  DWORD TracksPerCylinder;
  DWORD SectorsPerTrack;
  DWORD BytesPerSector;
  LONGLONG Cylinders;
  DWORD BytesPerCylinder;
  DWORD DriveType;
  LONGLONG TotalBytes;
  // Counted from 1 for A. 'C' and 'c' both expect 3, although the paths keep the letter's case as
  // given.
  uint8_t DriveNumber;
};

// Compares the record field by field. The handle's value is not known beforehand, so it is only
// checked to be a real one; the tests match it to its close through the call log.
void ExpectFields(const DRIVE_INFO& D, const Fields& F) {
  EXPECT_NE(D.hDevice, INVALID_HANDLE_VALUE);
  EXPECT_EQ(D.bIsNT, F.bIsNT);
  EXPECT_EQ(D.TracksPerCylinder, F.TracksPerCylinder);
  EXPECT_EQ(D.SectorsPerTrack, F.SectorsPerTrack);
  EXPECT_EQ(D.BytesPerSector, F.BytesPerSector);
  EXPECT_EQ(D.Cylinders, F.Cylinders);
  EXPECT_EQ(D.BytesPerCylinder, F.BytesPerCylinder);
  EXPECT_EQ(D.DriveType, F.DriveType);
  EXPECT_EQ(D.TotalBytes, F.TotalBytes);
  EXPECT_EQ(D.DriveNumber, F.DriveNumber);
}

// 8,225,280 bytes. The type is 64-bit so that the products below, such as 1000 * k255x63, are
// worked out without overflow.
const int64_t k255x63 = 255 * 63 * 512;  // one cylinder of a common hard-disk geometry

// One drive opened on the NT path. Setup is a function, because the parameters are built before
// the test body runs and the drive has to be added inside it. PartitionQuery says that the
// partition control is asked for, not that it succeeds: the case where it fails sets it too.
struct NtCase {
  const char* Name;
  char Letter;
  std::function<void()> Setup;
  Fields Expect;
  const char* DevicePath;
  const char* RootPath;
  DWORD GeometryControl;
  bool PartitionQuery;
  const char* Out;
};

// Failure messages name the case, not its bytes.
void PrintTo(const NtCase& C, std::ostream* Os) { *Os << C.Name; }

class OpenDriveNt : public SimTest, public ::testing::WithParamInterface<NtCase> {};

// No version is set here, so these cases rest on the simulation starting out as NT; the bIsNT of 1
// in each case would show a change of that.
TEST_P(OpenDriveNt, FillsTheRecordFromTheControls) {
  const NtCase& C = GetParam();
  C.Setup();
  DRIVE_INFO D;
  sim::Run R = Open(C.Letter, &D);
  ASSERT_EQ(R.ExitStatus, 0) << R.Out;
  EXPECT_EQ(R.Out, C.Out);
  ExpectFields(D, C.Expect);

  // The two last-error calls are left out of the comparison, so they may come and go without
  // breaking it. All others must match in number and order, which also proves that one handle is
  // opened and one closed.
  EXPECT_EQ(R.Sim.Sequence({"GetLastError", "SetLastError"}),
            C.PartitionQuery
                ? std::vector<std::string>({"GetVersion", "GetDriveTypeA", "CreateFileA",
                                            "DeviceIoControl", "DeviceIoControl", "CloseHandle"})
                : std::vector<std::string>({"GetVersion", "GetDriveTypeA", "CreateFileA",
                                            "DeviceIoControl", "CloseHandle"}));
  EXPECT_EQ(CallsOf<sim::GetDriveTypeCall>(R).at(0).Root, C.RootPath);
  sim::CreateFileCall Create = CallsOf<sim::CreateFileCall>(R).at(0);
  // The device path has no backslash at its end, unlike the root path: with one, Windows would
  // take it as the root directory and not the volume.
  EXPECT_EQ(Create.Name, C.DevicePath);
  EXPECT_EQ(Create.Access, (DWORD)GENERIC_READ);
  // Others usually have a mounted volume open, so an open that did not share both reading and
  // writing could be refused.
  EXPECT_EQ(Create.Share, (DWORD)(FILE_SHARE_READ | FILE_SHARE_WRITE));
  EXPECT_FALSE(Create.Security);
  EXPECT_EQ(Create.Disposition, (DWORD)OPEN_EXISTING);
  // Unbuffered, so that later reads come from the drive and not from the system's cache; Windows
  // then wants offsets and lengths in whole sectors.
  EXPECT_EQ(Create.Flags, (DWORD)FILE_FLAG_NO_BUFFERING);
  EXPECT_FALSE(Create.Template);
  std::vector<sim::DeviceIoControlCall> Controls = CallsOf<sim::DeviceIoControlCall>(R);
  EXPECT_EQ(Controls.at(0).Code, C.GeometryControl);
  EXPECT_EQ(Controls.at(0).InSize, 0u);
  // The size of a DISK_GEOMETRY: a 64-bit cylinder count and four 32-bit fields.
  EXPECT_EQ(Controls.at(0).OutSize, 24u);
  EXPECT_FALSE(Controls.at(0).In);
  EXPECT_FALSE(Controls.at(0).Overlapped);
  if (C.PartitionQuery) {
    EXPECT_EQ(Controls.at(1).Code, (DWORD)IOCTL_DISK_GET_PARTITION_INFO);
    EXPECT_EQ(Controls.at(1).OutSize, 32u);
  }
  // The record's handle is the one closed.
  EXPECT_EQ(CallsOf<sim::CloseHandleCall>(R).at(0).Handle.Id, Create.Handle);
}

// Only the fixed drives are sized by their partition; the others get Cylinders times
// BytesPerCylinder. For the CD, 650 MiB is 162.5 cylinders of 4,194,304 bytes, so 162 are expected
// and the total leaves out the last half.
INSTANTIATE_TEST_SUITE_P(
    Kinds, OpenDriveNt,
    ::testing::Values(
        NtCase{"Floppy", 'A', [] { sim::AddDrive('A', sim::Floppy144()); },
               {1, 2, 18, 512, 80, 18432, DRIVE_REMOVABLE, 80 * 18432, 1},
               "\\\\.\\A:", "A:\\", IOCTL_DISK_GET_DRIVE_GEOMETRY, false, ""},
        // The disk's geometry says 1000 cylinders; the volume is 100 of them
        // and one sector.
        NtCase{"FixedSizedByPartition", 'C',
               [] {
                 // The cylinder count is rounded down and the total is not: 822,528,512 bytes over
                 // 8,225,280 gives 100 cylinders, and TotalBytes keeps the 512 bytes beyond them.
                 sim::Drive D = sim::HardDiskVolume(255, 63, 512, 100 * k255x63 + 512);
                 D.Cylinders = 1000;
                 sim::AddDrive('C', D);
               },
               {1, 255, 63, 512, 100, (DWORD)k255x63, DRIVE_FIXED, 100 * k255x63 + 512, 3},
               "\\\\.\\C:", "C:\\", IOCTL_DISK_GET_DRIVE_GEOMETRY, true, ""},
        NtCase{"FixedPartitionQueryFails", 'C',
               [] {
                 sim::Drive D = sim::HardDiskVolume(255, 63, 512, 100 * k255x63 + 512);
                 D.Cylinders = 1000;
                 // Losing the partition query does not fail the open. The size falls back to the
                 // geometry's 1000 cylinders, and one printed line tells of it.
                 D.FailingControls[IOCTL_DISK_GET_PARTITION_INFO] = sim::kErrorInvalidFunction;
                 sim::AddDrive('C', D);
               },
               {1, 255, 63, 512, 1000, (DWORD)k255x63, DRIVE_FIXED, 1000 * k255x63, 3},
               "\\\\.\\C:", "C:\\", IOCTL_DISK_GET_DRIVE_GEOMETRY, true,
               "IOCTL_DISK_GET_PARTITION_INFO failed\n"},
        NtCase{"Cdrom", 'E', [] { sim::AddDrive('E', sim::Cdrom(650LL << 20)); },
               {1, 64, 32, 2048, 162, 64 * 32 * 2048, DRIVE_CDROM, 162LL * 64 * 32 * 2048, 5},
               "\\\\.\\E:", "E:\\", IOCTL_CDROM_GET_DRIVE_GEOMETRY, false, ""},
        // A removable disk answers the partition control too, but only a
        // hard-disk volume is sized by it.
        NtCase{"RemovableIgnoresPartition", 'F',
               [] {
                 sim::Drive D = sim::Disk(DRIVE_REMOVABLE, 10, 64, 32, 512);
                 // One sector, far from the geometry's 10,485,760 bytes, so using it by mistake
                 // would give 512 bytes and no cylinders.
                 D.PartitionLength = 512;
                 sim::AddDrive('F', D);
               },
               {1, 64, 32, 512, 10, 64 * 32 * 512, DRIVE_REMOVABLE, 10 * 64 * 32 * 512, 6},
               "\\\\.\\F:", "F:\\", IOCTL_DISK_GET_DRIVE_GEOMETRY, false, ""},
        NtCase{"LowerCaseLetter", 'c',
               [] { sim::AddDrive('C', sim::HardDiskVolume(255, 63, 512, 2 * k255x63)); },
               {1, 255, 63, 512, 2, (DWORD)k255x63, DRIVE_FIXED, 2 * k255x63, 3},
               "\\\\.\\c:", "c:\\", IOCTL_DISK_GET_DRIVE_GEOMETRY, true, ""}),
    [](const ::testing::TestParamInfo<NtCase>& I) { return std::string(I.param.Name); });

// One drive opened on the 9x path. The drive is held by value, since adding it is all the setup
// these cases need.
struct NineXCase {
  const char* Name;
  char Letter;
  sim::Drive Drive;
  Fields Expect;
};

void PrintTo(const NineXCase& C, std::ostream* Os) { *Os << C.Name; }

class OpenDrive9x : public SimTest, public ::testing::WithParamInterface<NineXCase> {};

// Here geometry and size both come from one read of sector 0, so a single control call is expected
// and no partition query, even for fixed drives.
TEST_P(OpenDrive9x, FillsTheRecordFromTheBootSector) {
  const NineXCase& C = GetParam();
  sim::SetVersion(sim::kVersion98);
  sim::AddDrive(C.Letter, C.Drive);
  DRIVE_INFO D;
  sim::Run R = Open(C.Letter, &D);
  ASSERT_EQ(R.ExitStatus, 0) << R.Out;
  EXPECT_EQ(R.Out, "");
  ExpectFields(D, C.Expect);

  EXPECT_EQ(R.Sim.Sequence({"GetLastError", "SetLastError"}),
            (std::vector<std::string>{"GetVersion", "GetDriveTypeA", "CreateFileA",
                                      "DeviceIoControl", "CloseHandle"}));
  sim::CreateFileCall Create = CallsOf<sim::CreateFileCall>(R).at(0);
  // The driver is opened under this one name whatever the drive; which drive is meant goes only
  // into the request's EDX, checked below.
  EXPECT_EQ(Create.Name, "\\\\.\\vwin32");
  EXPECT_EQ(Create.Access, 0u);
  EXPECT_EQ(Create.Share, 0u);
  EXPECT_FALSE(Create.Security);
  EXPECT_EQ(Create.Disposition, 0u);
  EXPECT_EQ(Create.Flags, (DWORD)FILE_FLAG_DELETE_ON_CLOSE);
  EXPECT_FALSE(Create.Template);
  std::vector<sim::Vwin32Request> Requests = R.Sim.Vwin32();
  ASSERT_EQ(Requests.size(), 1u);
  EXPECT_EQ(Requests[0].In.reg_EDX, C.Expect.DriveNumber);
  // Four bytes of starting sector, then two of count, low byte first. Only these six bytes of the
  // packet are compared.
  const uint8_t SectorZeroCountOne[6] = {0, 0, 0, 0, 1, 0};
  EXPECT_EQ(memcmp(Requests[0].Packet, SectorZeroCountOne, 6), 0);
}

// The total is the sector count times the sector size, and the cylinders are that rounded down.
// 2880 x 512 is 1,474,560, or 80 cylinders of 18,432. 2^23 x 512 is 2^32, which would be zero in
// 32 bits, and holds 522 whole cylinders. 1000 x 4096 is 4,096,000, or 62.5 cylinders of 65,536,
// so 62.
INSTANTIATE_TEST_SUITE_P(
    BootSectors, OpenDrive9x,
    ::testing::Values(
        // Both counts set: the 16-bit one wins.
        NineXCase{"SixteenBitCountPreferred", 'A',
                  sim::BootSectorDrive(DRIVE_REMOVABLE, 512, 2880, 18, 2, 99999, 1474560),
                  {0, 2, 18, 512, 80, 18432, DRIVE_REMOVABLE, 1474560, 1}},
        NineXCase{"ThirtyTwoBitCount", 'c',
                  sim::BootSectorDrive(DRIVE_FIXED, 512, 0, 63, 255, 1u << 23, 1ull << 32),
                  {0, 255, 63, 512, 522, (DWORD)k255x63, DRIVE_FIXED, 1LL << 32, 3}},
        // The whole 4096-byte sector lands in the boot-sector buffer.
        NineXCase{"LargeSectors", 'D',
                  sim::BootSectorDrive(DRIVE_FIXED, 4096, 1000, 8, 2, 0, 4096000),
                  {0, 2, 8, 4096, 62, 65536, DRIVE_FIXED, 4096000, 4}}),
    [](const ::testing::TestParamInfo<NineXCase>& I) { return std::string(I.param.Name); });

// One way for the open to fail, on the platform Version names. Out is the whole output expected,
// so an extra line fails the case as much as a missing one.
struct FailureCase {
  const char* Name;
  DWORD Version;
  char Letter;
  std::function<void()> Setup;
  std::string Out;
};

// Why the device did not open, as the simulation says it.
const std::string kNotFound = "GetLastError 2 The system cannot find the file specified.\r\n";
// The system's texts end in a carriage return and newline, the tool's own lines in a newline
// alone.
const std::string kDenied = "GetLastError 5 Access is denied.\r\n";

void PrintTo(const FailureCase& C, std::ostream* Os) { *Os << C.Name; }

class OpenDriveFails : public SimTest, public ::testing::WithParamInterface<FailureCase> {};

// Holds for failures before and after the device is opened. The record is not looked at, since a
// failed open promises nothing about it.
TEST_P(OpenDriveFails, PrintsOneLineAndReturnsNotOpened) {
  const FailureCase& C = GetParam();
  sim::SetVersion(C.Version);
  C.Setup();
  DRIVE_INFO D;
  sim::Run R = Open(C.Letter, &D);
  EXPECT_EQ(R.ExitStatus, 1);  // DRIVE_NOT_OPENED, returned rather than exited
  EXPECT_EQ(R.Out, C.Out);
  // The device handle, when one was opened, is closed before the return, and
  // nothing is read after the failure.
  std::vector<uint64_t> Opened, Closed;
  // Failed opens are left out, so closing an invalid handle would show up as an extra entry in
  // Closed.
  for (const sim::CreateFileCall& Create : CallsOf<sim::CreateFileCall>(R))
    if (Create.Handle != 0) Opened.push_back(Create.Handle);  // 0: the open failed
  for (const sim::CloseHandleCall& Close : CallsOf<sim::CloseHandleCall>(R))
    Closed.push_back(Close.Handle.Id);
  // Equal lists mean that each opened handle is closed exactly once; both are empty when nothing
  // opened.
  EXPECT_EQ(Closed, Opened);
  EXPECT_TRUE(CallsOf<sim::ReadFileCall>(R).empty());
}

// A boot sector that would open normally, so that in the cases using it the fault added is the
// only cause of failure.
sim::Drive Floppy9x() {
  return sim::BootSectorDrive(DRIVE_REMOVABLE, 512, 2880, 18, 2, 0, 1474560);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, OpenDriveFails,
    ::testing::Values(
        FailureCase{"NtNoSuchDrive", sim::kVersionNT, 'Q', [] {},
                    "Failed to open \\\\.\\Q:\n" + kNotFound},
        FailureCase{"NtOpenDenied", sim::kVersionNT, 'A',
                    [] { sim::AddDrive('A', sim::Floppy144()).OpenError = sim::kErrorAccessDenied; },
                    "Failed to open \\\\.\\A:\n" + kDenied},
        FailureCase{"NtGeometryFails", sim::kVersionNT, 'A',
                    [] {
                      // This error has no system text, so the case also checks the wording used in
                      // its place.
                      sim::AddDrive('A', sim::Floppy144())
                          .FailingControls[IOCTL_DISK_GET_DRIVE_GEOMETRY] = 21;
                    },
                    "Failed to get geometry \\\\.\\A:\n"
                    "GetLastError 21 (no system text for this error)\n"},
        FailureCase{"NtNonLetter", sim::kVersionNT, '1', [] {},
                    "Failed to open \\\\.\\1:\n" + kNotFound},
        // The zero character ends the device path after its fourth character.
        FailureCase{"NtZeroCharacter", sim::kVersionNT, '\0', [] {},
                    "Failed to open \\\\.\\\n" + kNotFound},
        FailureCase{"NtZeroSectorsPerTrack", sim::kVersionNT, 'A',
                    [] { sim::AddDrive('A', sim::Floppy144()).SectorsPerTrack = 0; },
                    "Drive \\\\.\\A: reports no usable geometry\n"},
        // 512 x 2^23 x 1 is 2^32: zero in 32 bits.
        FailureCase{"NtCylinderSizeWrapsToZero", sim::kVersionNT, 'C',
                    [] { sim::AddDrive('C', sim::Disk(DRIVE_FIXED, 4, 1, 1u << 23, 512)); },
                    "Drive \\\\.\\C: reports no usable geometry\n"},
        FailureCase{"NineXVwin32DoesNotOpen", sim::kVersion98, 'A',
                    [] {
                      // The drive is present and only the driver fails to open, yet the line
                      // expected names the drive's path.
                      sim::AddDrive('A', Floppy9x());
                      sim::FailVwin32Open(sim::kErrorFileNotFound);
                    },
                    "Failed to open \\\\.\\A:\n" + kNotFound},
        FailureCase{"NineXBootSectorUnreadable", sim::kVersion98, 'A',
                    [] { sim::AddDrive('A', Floppy9x()).BadSectors = {{0, 0}}; },
                    "Failed to read bootsector\n"},
        FailureCase{"NineXRequestFails", sim::kVersion98, 'A',
                    [] {
                      // The request itself fails here, while in the case above sector 0 is
                      // unreadable; both must end in the same line.
                      sim::AddDrive('A', Floppy9x());
                      sim::FailVwin32Request(0, sim::kErrorInvalidFunction);
                    },
                    "Failed to read bootsector\n"},
        // Drive number 0xF1: no such drive.
        FailureCase{"NineXNonLetter", sim::kVersion98, '1',
                    [] { sim::AddDrive('A', Floppy9x()); }, "Failed to read bootsector\n"},
        FailureCase{"NineXZeroCharacter", sim::kVersion98, '\0',
                    [] { sim::AddDrive('A', Floppy9x()); }, "Failed to read bootsector\n"},
        FailureCase{"NineXBothCountsZero", sim::kVersion98, 'A',
                    [] {
                      sim::AddDrive('A', sim::BootSectorDrive(DRIVE_REMOVABLE, 512, 0, 18, 2, 0,
                                                              1474560));
                    },
                    "Disk has zero size??\n"},
        FailureCase{"NineXZeroBytesPerSector", sim::kVersion98, 'A',
                    [] {
                      // The sector count is fine but 2880 x 0 bytes is still no size. The cylinder
                      // size is zero as well, so the line expected shows that the total is checked
                      // before the geometry.
                      sim::AddDrive('A', sim::BootSectorDrive(DRIVE_REMOVABLE, 0, 2880, 18, 2,
                                                              2880, 1474560));
                    },
                    "Disk has zero size??\n"},
        FailureCase{"NineXZeroHeads", sim::kVersion98, 'A',
                    [] {
                      // The total is not zero here, but a cylinder is, and dividing by it to count
                      // cylinders would fault.
                      sim::AddDrive('A', sim::BootSectorDrive(DRIVE_REMOVABLE, 512, 2880, 18, 0, 0,
                                                              1474560));
                    },
                    "Drive \\\\.\\A: reports no usable geometry\n"},
        // 512 x 256 x 32768 is 2^32: zero in 32 bits.
        FailureCase{"NineXCylinderSizeWrapsToZero", sim::kVersion98, 'C',
                    [] {
                      // No single figure is zero and the total is 2^33 bytes, so only a check of
                      // the 32-bit product catches this one.
                      sim::AddDrive('C', sim::BootSectorDrive(DRIVE_FIXED, 512, 0, 256, 32768,
                                                              1u << 24, 1ull << 33));
                    },
                    "Drive \\\\.\\C: reports no usable geometry\n"}),
    [](const ::testing::TestParamInfo<FailureCase>& I) { return std::string(I.param.Name); });

using DriveRecord = SimTest;

// The 9x path asks for the drive by number; a character that is no letter
// still goes into the paths unchanged and gives its code minus 0x40.
TEST_F(DriveRecord, NonLetterGivesItsCodeMinus40AsDriveNumber) {
  // '1' is 0x31, and 0x31 - 0x40 is -15, which is 0xF1 in the 8 bits of a drive number. EDX must
  // hold exactly that, without the sign spread over its upper bits.
  sim::SetVersion(sim::kVersion98);
  DRIVE_INFO D;
  sim::Run R = Open('1', &D);
  ASSERT_EQ(R.ExitStatus, 1);
  EXPECT_EQ(CallsOf<sim::GetDriveTypeCall>(R).at(0).Root, "1:\\");
  std::vector<sim::Vwin32Request> Requests = R.Sim.Vwin32();
  ASSERT_EQ(Requests.size(), 1u);
  EXPECT_EQ(Requests[0].In.reg_EDX, 0xF1u);
  // The driver reports the refusal through the carry flag in the registers it hands back.
  EXPECT_EQ(Requests[0].Out.reg_Flags & CARRY_FLAG, CARRY_FLAG);
}

TEST_F(DriveRecord, CloseDriveOfNullDoesNothing) {
  // Called in the test's own process, not through Open, so the log is read with sim::Observed().
  EXPECT_EQ(CloseDrive(nullptr), 0);
  EXPECT_TRUE(sim::Observed().Calls.empty());
}

TEST_F(DriveRecord, CloseDriveWithoutHandleFreesOnly) {
  // On the heap, because its release is left to CloseDrive; D must not be used after the call.
  DRIVE_INFO* D = (DRIVE_INFO*)malloc(sizeof(DRIVE_INFO));
  // The one field set. The rest stay uninitialised, so CloseDrive may go by the handle alone.
  D->hDevice = INVALID_HANDLE_VALUE;
  EXPECT_EQ(CloseDrive(D), 1);
  EXPECT_TRUE(sim::Observed().Of<sim::CloseHandleCall>().empty());
}

}  // namespace
