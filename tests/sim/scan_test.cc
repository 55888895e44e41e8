// The surface scan through whole runs of main: the report, one read per
// cylinder, the progress text with scripted clock ticks, failed reads, the
// key stop, the verdict and the exit prompt.
#include <cstdlib>

#include "console/main_state.h"
#include "console/run.h"
#include "passes/scan.h"
#include "lines_copy.h"
#include "sim_test.h"

namespace {

using Scan = SimTest;

const std::string kFloppyHeader =
    lines::Checking('A') +
    lines::Report("Removeable Disk", "512", "18", "2", "80", "18432", "1.406", "1440");

// The progress text of the floppy's k-th read at 0.5 s a read: 36 KB/s, and
// (2879 - sector) sectors of 512 bytes to go at 72 sectors a second; without
// what ends it on the console.
std::string FloppyProgress(int K) {
  int Sector = 36 * K;
  int Seconds = (2879 - Sector) / 72;
  std::string Text = lines::Progress(std::to_string(Sector), "2879", "36.00", "0.24",
                                     std::to_string(Seconds / 60) + ":" +
                                         std::to_string(Seconds % 60));
  return Text.substr(0, Text.size() - 1);
}

std::vector<std::string> Titles(const sim::Run& R) {
  std::vector<std::string> Out;
  for (const sim::SetConsoleTitleCall& C : CallsOf<sim::SetConsoleTitleCall>(R))
    Out.push_back(C.Title);
  return Out;
}

TEST_F(Scan, WholeRunOfTheFloppyByteForByte) {
  sim::AddDrive('A', sim::Floppy144());
  sim::Run R = Main({"A"});
  ASSERT_EQ(R.ExitStatus, 0);

  std::string Expected = kFloppyHeader;
  std::vector<std::string> Progress;
  for (int K = 0; K < 80; K++) {
    Progress.push_back(FloppyProgress(K));
    Expected += Progress.back() + "\r";
  }
  Expected += lines::CheckedOut("Removeable Disk") + lines::kPrompt;
  EXPECT_EQ(R.Out, Expected);
  EXPECT_EQ(Progress[1], "36/2879 Ok ( 36.00KB/sec = 0.24x speed ) 0:39 to go          ");
  EXPECT_EQ(Titles(R), Progress);

  // One cylinder per read, in order, into one page-aligned buffer.
  std::vector<sim::VirtualAllocCall> Allocs = CallsOf<sim::VirtualAllocCall>(R);
  ASSERT_EQ(Allocs.size(), 1u);
  EXPECT_FALSE(Allocs[0].Address);
  EXPECT_EQ(Allocs[0].Size, 18432u);
  EXPECT_EQ(Allocs[0].Type, (DWORD)(MEM_COMMIT | MEM_RESERVE));
  EXPECT_EQ(Allocs[0].Protect, (DWORD)PAGE_READWRITE);
  std::vector<sim::ReadFileCall> Reads = CallsOf<sim::ReadFileCall>(R);
  ASSERT_EQ(Reads.size(), 80u);
  for (int K = 0; K < 80; K++) {
    EXPECT_EQ(Reads[K].Position, 18432u * K);
    EXPECT_EQ(Reads[K].Asked, 18432u);
  }
  // The end: buffer and drive released, then the prompt waits for a key.
  std::vector<std::string> Tail = R.Sim.Sequence({"GetLastError", "SetLastError"});
  Tail.erase(Tail.begin(), Tail.end() - 3);
  EXPECT_EQ(Tail, (std::vector<std::string>{"VirtualFree", "CloseHandle", "_getch"}));
  sim::VirtualFreeCall Free = CallsOf<sim::VirtualFreeCall>(R).at(0);
  EXPECT_TRUE(Free.Known);
  EXPECT_EQ(Free.Size, 0u);
  EXPECT_EQ(Free.FreeType, (DWORD)MEM_RELEASE);
  EXPECT_TRUE(CallsOf<sim::GetchCall>(R).at(0).Waited);
}

struct ProgressCase {
  const char* Name;
  sim::Drive Drive;
  int64_t Frequency;
  std::vector<int64_t> Ticks;
  int StopDuringRead;
  const char* Title;  // the progress text of the read the key stopped
};

// Failure messages name the case, not its bytes.
void PrintTo(const ProgressCase& C, std::ostream* Os) { *Os << C.Name; }

class ProgressText : public SimTest, public ::testing::WithParamInterface<ProgressCase> {};

TEST_P(ProgressText, ShowsRateAndTimeToGo) {
  const ProgressCase& C = GetParam();
  sim::AddDrive('A', C.Drive);
  sim::SetFrequency(C.Frequency);
  sim::SetTicks(C.Ticks);
  sim::KeyDuringRead(C.StopDuringRead, 'x');
  sim::Run R = Main({"A"});
  ASSERT_EQ(R.ExitStatus, 0);
  std::vector<std::string> T = Titles(R);
  ASSERT_EQ(T.size(), (size_t)C.StopDuringRead);
  EXPECT_EQ(T.back(), C.Title);
  EXPECT_NE(R.Out.find(std::string(C.Title) + "\r\nAborting....\n"), std::string::npos) << R.Out;
}

sim::Drive SectorPerRead(int64_t Sectors) { return sim::Disk(DRIVE_REMOVABLE, Sectors, 1, 1, 512); }

INSTANTIATE_TEST_SUITE_P(
    Figures, ProgressText,
    ::testing::Values(
        // The second read, at sector 36, takes 0.5 s.
        ProgressCase{"WorkedExample", sim::Floppy144(), 1000, {0, 250, 1000, 1500}, 2,
                     "36/2879 Ok ( 36.00KB/sec = 0.24x speed ) 0:39 to go          "},
        ProgressCase{"SixtyFiveSeconds", SectorPerRead(66), 1000, {0, 1000}, 1,
                     "0/65 Ok ( 0.50KB/sec = 0.00x speed ) 1:5 to go          "},
        ProgressCase{"AnHour", SectorPerRead(3601), 1000, {0, 1000}, 1,
                     "0/3600 Ok ( 0.50KB/sec = 0.00x speed ) 60:0 to go          "},
        ProgressCase{"ZeroTicks", sim::Floppy144(), 1000, {7, 7}, 1,
                     "0/2879 Ok ( infKB/sec = infx speed ) 0:0 to go          "},
        ProgressCase{"ZeroFrequency", sim::Floppy144(), 0, {0, 500}, 1,
                     "0/2879 Ok ( 0.00KB/sec = 0.00x speed ) 0:0 to go          "},
        // 2^62 seconds to go: the minutes do not fit an int.
        ProgressCase{"MinutesClamped", SectorPerRead(2), 1, {0, 1LL << 62}, 1,
                     "0/1 Ok ( 0.00KB/sec = 0.00x speed ) 2147483647:4 to go          "},
        // 2^71 bytes a second on a drive of 2^53 sectors: 104 characters, cut at 99.
        ProgressCase{"CutAt99Characters", SectorPerRead(1LL << 53), 1LL << 62, {0, 1}, 1,
                     "0/9007199254740991 Ok ( 2305843009213693952.00KB/sec = "
                     "15372286728091294.00x speed ) 0:0 to go     "}),
    [](const ::testing::TestParamInfo<ProgressCase>& I) { return std::string(I.param.Name); });

// No ticks at a zero frequency: every figure is NaN; the time to go still
// prints as 0:0 and the scan goes on.
TEST_F(Scan, NoTicksAtZeroFrequencyKeepsScanning) {
  sim::AddDrive('A', sim::Disk(DRIVE_REMOVABLE, 3, 1, 1, 512));
  sim::SetFrequency(0);
  sim::SetTicks({}, 0);
  sim::Run R = Main({"A"});
  ASSERT_EQ(R.ExitStatus, 0);
  std::vector<std::string> T = Titles(R);
  ASSERT_EQ(T.size(), 3u);
  for (const std::string& Title : T) EXPECT_NE(Title.find(" speed ) 0:0 to go"), std::string::npos);
  EXPECT_NE(R.Out.find("Removeable Disk checked out OK"), std::string::npos);
}

TEST_F(Scan, ReportNamesDriveTypeThenDriveKind) {
  sim::Drive D = sim::Floppy144();
  D.KindScript = {DRIVE_NO_ROOT_DIR};  // main's question; OpenDrive's gets DRIVE_REMOVABLE
  sim::AddDrive('A', D);
  sim::Run R = Main({"A"});
  ASSERT_EQ(R.ExitStatus, 0);
  EXPECT_EQ(R.Out.find("Checking A: as '\\\\.\\A:'\n"
                       "Removeable Disk has 512 bytes per sector\n18 sectors per track\n"
                       "2 tracks per cylinder\n \n"
                       "No Drive has 80 cylinders of 18432 bytes = 1.406MB (1440KB) total \n"),
            0u);
  EXPECT_NE(R.Out.find("\n\nNo Drive checked out OK\n"), std::string::npos);
}

TEST_F(Scan, ThreeSectorsShowOneKBAndAThousandthOfAMB) {
  sim::AddDrive('C', sim::HardDiskVolume(1, 1, 512, 3 * 512));
  sim::Run R = Main({"C"});
  ASSERT_EQ(R.ExitStatus, 0);
  EXPECT_EQ(R.Out,
            lines::Checking('C') +
                lines::Report("Hard Drive", "512", "1", "1", "3", "512", "0.001", "1") +
            "0/2 Ok ( 1.00KB/sec = 0.01x speed ) 0:1 to go          \r"
            "1/2 Ok ( 1.00KB/sec = 0.01x speed ) 0:0 to go          \r"
            "2/2 Ok ( 1.00KB/sec = 0.01x speed ) 0:0 to go          \r"
            "\n\nHard Drive checked out OK\nHit a key to exit....\n");
}

TEST_F(Scan, BelowOneSectorNothingIsRead) {
  for (int64_t Length : {0, 100, 511}) {
    SCOPED_TRACE(Length);
    ResetChecked();
    sim::AddDrive('C', sim::HardDiskVolume(1, 1, 512, Length));
    sim::Run R = Main({"C"});
    ASSERT_EQ(R.ExitStatus, 0);
    EXPECT_EQ(R.Out,
              lines::Checking('C') +
                  lines::Report("Hard Drive", "512", "1", "1", "0", "512", "0.000", "0") +
              "\n\nHard Drive checked out OK\nHit a key to exit....\n");
    EXPECT_TRUE(CallsOf<sim::ReadFileCall>(R).empty());
    EXPECT_TRUE(CallsOf<sim::SetConsoleTitleCall>(R).empty());
  }
}

// 13 whole sectors of 6-sector cylinders: reads at 0, 6 and 12, the last
// asking for a whole cylinder that the volume does not hold.
TEST_F(Scan, PartialLastCylinderIsReadWhole) {
  const std::string Header =
      lines::Checking('C') +
          lines::Report("Hard Drive", "512", "3", "2", "2", "3072", "0.006", "6") +
      "0/12 Ok ( 6.00KB/sec = 0.04x speed ) 0:1 to go          \r"
      "6/12 Ok ( 6.00KB/sec = 0.04x speed ) 0:0 to go          \r";
  struct Case {
    const char* Name;
    int64_t Length;
    bool PastEndFails;
    const char* Rest;
  } Cases[] = {
      {"short read succeeds", 13 * 512, false,
       "12/12 Ok ( 6.00KB/sec = 0.04x speed ) 0:0 to go          \r"
       "\n\nHard Drive checked out OK\nHit a key to exit....\n"},
      // The bytes after the last whole sector are not read either.
      {"not whole sectors", 13 * 512 + 100, false,
       "12/12 Ok ( 6.00KB/sec = 0.04x speed ) 0:0 to go          \r"
       "\n\nHard Drive checked out OK\nHit a key to exit....\n"},
      // The rescue then reads the last track as far as the drive goes.
      {"device refuses", 13 * 512, true,
       "\n**** Failed to read   12 ****\n"
       "\n\n***** Hard Drive has 1 bad track(s) ! *****\n"
       "\nRescuing 1 failed cylinder(s)....\n"
       "Rescuing tracks 12/13: 0 cylinder(s) left, 1 rescued, 0:0 to go          \r"
       "\nRescue: 1 failed cylinder(s), 1 sector(s) rescued, 0 sector(s) unreadable, "
       "0 cylinder(s) not reached\n"
       "Hit a key to exit....\n"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    ResetChecked();
    sim::AddDrive('C', sim::HardDiskVolume(2, 3, 512, C.Length)).PastEndFails = C.PastEndFails;
    sim::Run R = Main({"C"});
    ASSERT_EQ(R.ExitStatus, 0);
    EXPECT_EQ(R.Out, std::string(Header) + C.Rest);
    std::vector<sim::ReadFileCall> Reads = CallsOf<sim::ReadFileCall>(R);
    ASSERT_EQ(Reads.size(), C.PastEndFails ? 4u : 3u);
    EXPECT_EQ(Reads[2].Position, 6144u);
    EXPECT_EQ(Reads[2].Asked, 3072u);
    if (C.PastEndFails) {
      EXPECT_EQ(Reads[3].Asked, 512u);
    }
  }
}

TEST_F(Scan, FailedReadsArePrintedAndCountedOncePerCylinder) {
  sim::Drive D = sim::Disk(DRIVE_REMOVABLE, 4, 2, 18, 512);
  D.BadSectors = {{36, 36}, {40, 41}};  // three bad sectors, one cylinder
  sim::AddDrive('A', D);
  sim::Run R = Main({"A"});
  ASSERT_EQ(R.ExitStatus, 0);
  EXPECT_EQ(R.Out,
            lines::Checking('A') +
                lines::Report("Removeable Disk", "512", "18", "2", "4", "18432", "0.070", "72") +
            "0/143 Ok ( 36.00KB/sec = 0.24x speed ) 0:1 to go          \r"
            "\n**** Failed to read   36 ****\n"
            "72/143 Ok ( 36.00KB/sec = 0.24x speed ) 0:0 to go          \r"
            "108/143 Ok ( 36.00KB/sec = 0.24x speed ) 0:0 to go          \r"
            "\n\n***** Removeable Disk has 1 bad track(s) ! *****\n"
            "\nRescuing 1 failed cylinder(s)....\n" +
                R.Out.substr(R.Out.find("Rescuing tracks 36/144")));
  // Without an image too the rescue narrows the cylinder down to its bad sectors.
  const std::string Tail =
      "\nRescue: 1 failed cylinder(s), 33 sector(s) rescued, 3 sector(s) unreadable, "
      "0 cylinder(s) not reached\nUnreadable sectors 36-36\nUnreadable sectors 40-41\n"
      "Hit a key to exit....\n";
  ASSERT_GT(R.Out.size(), Tail.size());
  EXPECT_EQ(R.Out.substr(R.Out.size() - Tail.size()), Tail);
  // A failed read leaves the title alone.
  size_t ScanTitles = 0;
  for (const std::string& T : Titles(R)) ScanTitles += T.find(" Ok ( ") != std::string::npos;
  EXPECT_EQ(ScanTitles, 3u);
}

// The scan marks the record as it reads: '+' for what it read, '*' for each
// failed cylinder, adjacent ones as one block, for a later pass over them.
TEST_F(Scan, MarksTheRecordAsItReads) {
  sim::Drive D = sim::Disk(DRIVE_REMOVABLE, 8, 2, 18, 512);
  D.BadSectors = {{40, 40}, {72, 107}, {200, 200}};  // cylinders 1, 2 and 5
  sim::AddDrive('A', D);
  sim::Run R = Child([]() {
    MAIN_STATE State;
    InitMainState(&State);
    DUMP_FILE Dump;
    InitDumpFile(&Dump);
    MAPFILE Map;
    InitMapfile(&Map);
    DRIVE_INFO* Drive = nullptr;
    OPEN_REPORT Report;
    if (OpenDrive('A', &Drive, &Report) != DRIVE_OPENED) return 2;
    SCAN_PLAN Plan;
    if (!PlanDriveScan(State.DriveKind, Drive, &Plan)) return 3;
    MAP_RECORD Record;
    if (!InitMapRecord(&Record, Plan.TotalSectors, Drive->BytesPerSector)) return 4;
    DRIVE_RUN Run = {Drive, &Plan, &Record, &Dump, &Map, State.DriveKind, 1000};
    SCAN_TOTALS Totals;
    ScanDrive(&Run, &Totals);
    for (size_t I = 0; I < Record.Count; I++) sim::Note(&Record.Marks[I], sizeof(MAP_MARK));
    int Status = Totals.BadTracks == 3 && CountMapUnits(&Record, 36, "*") == 3 ? 0 : 5;
    FreeScanPlan(&Plan);
    CloseDrive(Drive);
    FreeMapRecord(&Record);
    return Status;
  });
  ASSERT_EQ(R.ExitStatus, 0) << R.Out;
  std::vector<MAP_MARK> Marks(R.Sim.Note.size() / sizeof(MAP_MARK));
  memcpy(Marks.data(), R.Sim.Note.data(), Marks.size() * sizeof(MAP_MARK));
  std::string Got;
  for (const MAP_MARK& M : Marks) Got += std::to_string(M.Sector) + M.Status + " ";
  EXPECT_EQ(Got, "0+ 36* 108+ 180* 216+ ");
}

TEST_F(Scan, WideSectorNumbersPrintInFull) {
  sim::Drive D = sim::Disk(DRIVE_REMOVABLE, 400, 2, 18, 512);
  D.BadSectors = {{12350, 12350}, {14399, 14399}};
  sim::AddDrive('A', D);
  sim::Run R = Main({"A"});
  ASSERT_EQ(R.ExitStatus, 0);
  EXPECT_NE(R.Out.find(" to go          \r\n**** Failed to read 12348 ****\n"), std::string::npos);
  EXPECT_NE(R.Out.find("\n**** Failed to read 14364 ****\n"
                       "\n\n***** Removeable Disk has 2 bad track(s) ! *****\n"
                       "\nRescuing 2 failed cylinder(s)....\n"),
            std::string::npos);
}

TEST_F(Scan, KeyStopsTheScanAfterTheReadAtHand) {
  struct Case {
    const char* Name;
    int During;  // 0: typed ahead
    int Reads;
  } Cases[] = {{"typed ahead", 0, 1}, {"during read 5", 5, 5}, {"during the last read", 80, 80}};
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    ResetChecked();
    sim::AddDrive('A', sim::Floppy144());
    sim::KeyDuringRead(C.During, 'x');
    sim::Run R = Main({"A"});
    EXPECT_EQ(R.ExitStatus, 0);
    std::string Expected = kFloppyHeader;
    for (int K = 0; K < C.Reads; K++) Expected += FloppyProgress(K) + "\r";
    // No verdict and no prompt, even when every sector was read.
    Expected += lines::kAborting;
    EXPECT_EQ(R.Out, Expected);
    EXPECT_EQ(CallsOf<sim::ReadFileCall>(R).size(), (size_t)C.Reads);
    std::vector<sim::GetchCall> Keys = CallsOf<sim::GetchCall>(R);
    ASSERT_EQ(Keys.size(), 1u);
    EXPECT_FALSE(Keys[0].Waited);  // the key that was there
    std::vector<std::string> Tail = R.Sim.Sequence({"GetLastError", "SetLastError"});
    Tail.erase(Tail.begin(), Tail.end() - 3);
    EXPECT_EQ(Tail, (std::vector<std::string>{"_getch", "VirtualFree", "CloseHandle"}));
  }
}

TEST_F(Scan, ReadBufferThatCannotBeAllocatedEndsTheRun) {
  sim::AddDrive('A', sim::Floppy144());
  sim::FailVirtualAlloc(1);
  sim::Run R = Main({"A"});
  EXPECT_EQ(R.ExitStatus, 1);
  EXPECT_EQ(R.Out, std::string(kFloppyHeader) + "Failed to allocate a read buffer of 18432 bytes\n");
  EXPECT_TRUE(CallsOf<sim::ReadFileCall>(R).empty());
}

// 2^23 + 1 sectors of 512 bytes: the 32-bit cylinder size wraps to 512.
TEST_F(Scan, CylinderOf4GiBOrMoreIsRefused) {
  sim::AddDrive('A', sim::Disk(DRIVE_REMOVABLE, 2, 1, (1u << 23) + 1, 512));
  sim::Run R = Main({"A"});
  EXPECT_EQ(R.ExitStatus, 1);
  EXPECT_EQ(R.Out,
            lines::Checking('A') +
                lines::Report("Removeable Disk", "512", "8388609", "1", "2", "512", "0.001",
                              "1") +
            "Cylinder of 8388609 sectors of 512 bytes is too large to read at once (4 GB or more)\n");
  EXPECT_TRUE(CallsOf<sim::VirtualAllocCall>(R).empty());
  EXPECT_TRUE(CallsOf<sim::ReadFileCall>(R).empty());
}

// On the 9x path one DOS call moves at most 65535 sectors: a cylinder of
// 256 x 256 sectors is refused before any read, not reported as bad tracks.
TEST_F(Scan, Cylinder9xBeyondOneDosCallIsRefused) {
  sim::SetVersion(sim::kVersion98);
  sim::AddDrive('C', sim::BootSectorDrive(DRIVE_FIXED, 512, 0, 256, 256, 131072,
                                          131072ull * 512));
  sim::Run R = Main({"C"});
  EXPECT_EQ(R.ExitStatus, 1);
  EXPECT_EQ(R.Out,
            lines::Checking('C') +
                lines::Report("Hard Drive", "512", "256", "256", "2", "33554432", "64.000",
                              "65536") +
            "Cylinder of 65536 sectors is more than one read can take (65535)\n");
  EXPECT_EQ(CallsOf<sim::DeviceIoControlCall>(R).size(), 1u);  // the boot sector only
}

// Records OpenDrive never returns, handed to the scan directly.
class ScanOfRecord : public SimTest {
 protected:
  sim::Run ScanRecord(DRIVE_INFO Fields) {
    sim::AddDrive('A', sim::Floppy144());
    return Child([Fields]() {
      MAIN_STATE State;
      InitMainState(&State);
      State.DriveKind = DRIVE_REMOVABLE;
      State.Frequency.QuadPart = 1000;
      DRIVE_INFO* D = (DRIVE_INFO*)malloc(sizeof(DRIVE_INFO));
      *D = Fields;
      D->hDevice = CreateFileA("\\\\.\\A:", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               NULL, OPEN_EXISTING, FILE_FLAG_NO_BUFFERING, NULL);
      DUMP_FILE Dump;
      InitDumpFile(&Dump);
      MAPFILE Map;
      InitMapfile(&Map);
      return RunOpenedDrive(D, &Dump, &Map, &State);
    });
  }
};

TEST_F(ScanOfRecord, ZeroBytesPerSectorReadsNothing) {
  DRIVE_INFO F = {nullptr, 1, 2, 18, 0, 80, 0, DRIVE_REMOVABLE, 1474560, 1};
  sim::Run R = ScanRecord(F);
  EXPECT_EQ(R.ExitStatus, 0);
  EXPECT_EQ(R.Out,
            lines::Report("Removeable Disk", "0", "18", "2", "80", "0", "1.406", "1440") +
            "\n\nRemoveable Disk checked out OK\nHit a key to exit....\n");
  EXPECT_TRUE(CallsOf<sim::ReadFileCall>(R).empty());
}

TEST_F(ScanOfRecord, ZeroSectorsPerCylinderEndsTheRun) {
  DRIVE_INFO F = {nullptr, 1, 2, 0, 512, 80, 0, DRIVE_REMOVABLE, 1024, 1};
  sim::Run R = ScanRecord(F);
  EXPECT_EQ(R.ExitStatus, 1);
  EXPECT_EQ(R.Out,
            lines::Report("Removeable Disk", "512", "0", "2", "80", "0", "0.001", "1") +
            "Drive reports zero sectors per cylinder; nothing can be read\n");
  EXPECT_TRUE(CallsOf<sim::ReadFileCall>(R).empty());
}

}  // namespace
