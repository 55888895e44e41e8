// The rescue pass through whole runs of main on the simulated platform: the
// exact text with exact clock ticks, the 9x path, a key stop, failing image
// operations, and more unreadable ranges than the summary lists.
#include "lines_copy.h"
#include "passes/progress.h"
#include "record/mapfile_text.h"
#include "sim_test.h"

namespace {

using Rescue = SimTest;

const std::string kHead =
    lines::Checking('A') + lines::kDumpMode + lines::MapfileMode("img.map") +
    lines::Report("Removeable Disk", "512", "2", "2", "4", "2048", "0.008", "8");
const char* const kPrompt = lines::kPrompt;

std::vector<uint8_t> Expected(const sim::Drive& D, size_t Length,
                              const std::vector<std::pair<size_t, size_t>>& Unreadable,
                              uint8_t Held = 0) {
  std::vector<uint8_t> Image = sim::DriveBytes(D, 0, Length);
  for (const auto& Run : Unreadable)
    for (size_t S = Run.first; S <= Run.second; S++)
      std::fill(Image.begin() + S * 512, Image.begin() + (S + 1) * 512, Held);
  return Image;
}

// Sector 9 is bad. The scan fails cylinder 2; the rescue reads its first
// track (8-9 fails) and skips the next one; the skipped track, which a good
// cylinder ends, is read backward as a track (10-11) before any sector on
// its own; then the failed track's edges: 8 reads, 9 fails, and backward
// there is nothing left between. Each read takes 500 ticks at 1000 per
// second; the time to go counts the reads ahead at the pace of those so far
// (after the first, every sector left as a failed read's).
TEST_F(Rescue, TextAndImageOfOneUnreadableSector) {
  sim::Drive D = Small();
  D.BadSectors = {{9, 9}};
  sim::AddDrive('A', D);
  sim::Run R = Main({"A", "img"});
  ASSERT_EQ(R.ExitStatus, 0);
  EXPECT_EQ(R.Out,
            std::string(kHead) +
                "0/15 Ok ( 4.00KB/sec = 0.03x speed ) 0:1 to go          \r"
                "4/15 Ok ( 4.00KB/sec = 0.03x speed ) 0:1 to go          \r"
                "\n**** Failed to read    8 ****\n"
                "12/15 Ok ( 4.00KB/sec = 0.03x speed ) 0:0 to go          \r"
                "\n\n***** Removeable Disk has 1 bad track(s) ! *****\n"
                "\nRescuing 1 failed cylinder(s)....\n"
                "Rescuing tracks 8/16: 1 cylinder(s) left, 0 rescued, 0:2 to go          \r"
                "Rescuing tracks backward 10/16: 1 cylinder(s) left, 2 rescued, 0:0 to go          \r"
                "Rescuing sectors 8/16: 1 cylinder(s) left, 3 rescued, 0:0 to go          \r"
                "Rescuing sectors 9/16: 1 cylinder(s) left, 3 rescued, 0:0 to go          \r"
                "\nRescue: 1 failed cylinder(s), 3 sector(s) rescued, 1 sector(s) unreadable, "
                "0 cylinder(s) not reached\n"
                "Unreadable sectors 9-9\n" +
                kPrompt);
  EXPECT_EQ(R.Sim.Files.at("img").Bytes(), Expected(D, 8192, {{9, 9}}));
  // The progress text is the title too.
  std::vector<sim::SetConsoleTitleCall> Titles = CallsOf<sim::SetConsoleTitleCall>(R);
  ASSERT_FALSE(Titles.empty());
  EXPECT_EQ(Titles.back().Title,
            "Rescuing sectors 9/16: 1 cylinder(s) left, 3 rescued, 0:0 to go          ");
}

// The 9x path: a boot-sector drive of 10 cylinders of 2 x 4 sectors read
// through VWIN32, which takes any count: the rescue's tracks and single
// sectors go through the same DOS call.
TEST_F(Rescue, NinexPathReadsTracksAndSectorsThroughTheDosCall) {
  sim::SetVersion(sim::kVersion98);
  sim::Drive D = sim::BootSectorDrive(DRIVE_REMOVABLE, 512, 80, 4, 2, 0, 80 * 512);
  D.BadSectors = {{13, 13}, {30, 33}};
  sim::AddDrive('A', D);
  sim::Run R = Main({"A", "img"});
  ASSERT_EQ(R.ExitStatus, 0) << R.Out;
  EXPECT_NE(R.Out.find("\nRescue: 3 failed cylinder(s), 19 sector(s) rescued, 5 sector(s) "
                       "unreadable, 0 cylinder(s) not reached\n"
                       "Unreadable sectors 13-13\nUnreadable sectors 30-33\n" +
                       std::string(kPrompt)),
            std::string::npos)
      << R.Out;
  EXPECT_EQ(R.Sim.Files.at("img").Bytes(), Expected(D, 80 * 512, {{13, 13}, {30, 33}}));
  // What the DOS call was asked for after the scan: tracks, then sectors.
  std::vector<uint32_t> Counts;
  for (const sim::Vwin32Request& Q : R.Sim.Vwin32()) {
    DISKIO Io;
    memcpy(&Io, Q.Packet, sizeof(Io));
    Counts.push_back(Io.diSectors);
  }
  // The boot sector, the scan, then: tracks 8 (reads), 12 (fails), 24
  // (reads), 28 (fails; 32-35 skipped), 36 (reads); backward 32-35 (fails);
  // the holes' edges: 12, 13, 15, 14 and 28, 29, 30, 35, 34, 33; then what
  // is left between, 31 and 32.
  ASSERT_EQ(Counts.size(), 1u + 10 + 5 + 1 + 4 + 6 + 2);
  for (size_t K = 11; K < Counts.size(); K++) EXPECT_LE(Counts[K], 4u) << K;
}

// Cylinders 0, 1 and 3 fail. The rescue's tracks: 0-1 fails, 2-5 are
// skipped, 6-7 reads, 12-13 fails; then the key arrives during its first
// backward read (4-5, before the good 6-7; the eighth read of the run): it
// stops after it, with 6-7 written and counted, and every failed cylinder
// still holding untried sectors counted as not reached; the rest keeps what
// the file held.
TEST_F(Rescue, KeyStopsAfterTheReadAtHand) {
  sim::Drive D = Small();
  D.BadSectors = {{1, 1}, {5, 5}, {13, 13}};
  sim::AddDrive('A', D);
  sim::AddFile("img", std::vector<uint8_t>(8192, 0xEE));
  sim::KeyDuringRead(8, 'k');
  sim::Run R = Main({"A", "img"});
  ASSERT_EQ(R.ExitStatus, 0);
  size_t Heading = R.Out.find("\nRescuing 3 failed cylinder(s)....\n");
  ASSERT_NE(Heading, std::string::npos) << R.Out;
  EXPECT_EQ(R.Out.substr(Heading),
            "\nRescuing 3 failed cylinder(s)....\n"
            "Rescuing tracks 0/16: 3 cylinder(s) left, 0 rescued, 0:6 to go          \r"
            "Rescuing tracks 6/16: 3 cylinder(s) left, 2 rescued, 0:4 to go          \r"
            "Rescuing tracks 12/16: 3 cylinder(s) left, 2 rescued, 0:4 to go          \r"
            "Rescuing tracks backward 4/16: 3 cylinder(s) left, 2 rescued, 0:4 to go          \r"
            "\nAborting rescue....\n"
            "Rescue: 3 failed cylinder(s), 2 sector(s) rescued, 0 sector(s) unreadable, "
            "3 cylinder(s) not reached\n" +
                std::string(kPrompt));
  size_t DriveReads = 0;
  for (const sim::ReadFileCall& C : CallsOf<sim::ReadFileCall>(R))
    DriveReads += C.Handle.Name == "\\\\.\\A:";
  EXPECT_EQ(DriveReads, 8u);
  std::vector<uint8_t> Image = R.Sim.Files.at("img").Bytes();
  std::vector<uint8_t> Want = sim::DriveBytes(D, 0, 8192);
  std::fill(Want.begin(), Want.begin() + 3072, 0xEE);  // cylinders 0 and 1 (but 6-7)
  std::fill(Want.begin() + 6144, Want.end(), 0xEE);          // cylinder 3
  EXPECT_EQ(Image, Want);
}

// A key stop during the scan leaves no rescue, and the failed cylinder's
// place keeps what the file held.
TEST_F(Rescue, NoRescueAfterAScanStoppedByAKey) {
  sim::Drive D = Small();
  D.BadSectors = {{5, 5}};
  sim::AddDrive('A', D);
  sim::AddFile("img", std::vector<uint8_t>(8192, 0xEE));
  sim::KeyDuringRead(3, 'k');
  sim::Run R = Main({"A", "img"});
  ASSERT_EQ(R.ExitStatus, 0);
  EXPECT_EQ(R.Out.find("Rescu"), std::string::npos) << R.Out;
  EXPECT_EQ(R.Out.substr(R.Out.size() - 14), "\nAborting....\n");
  std::vector<uint8_t> Want = sim::DriveBytes(D, 0, 8192);
  std::fill(Want.begin() + 2048, Want.begin() + 4096, 0xEE);  // failed
  std::fill(Want.begin() + 6144, Want.end(), 0xEE);           // not reached
  EXPECT_EQ(R.Sim.Files.at("img").Bytes(), Want);
}

// The rescue's writes of sector 8, read on its own at the failed track's
// edge and again among what is left, fail: reported like a failed scan
// write and counted as missing, the exit status 1; the sector stays out of
// the record's '+' (its cylinder counts as not reached), and the file keeps
// its old bytes there.
TEST_F(Rescue, AFailedWriteIsReportedAndCountedLikeAFailedScanWrite) {
  sim::Drive D = Small();
  D.BadSectors = {{9, 9}};
  sim::AddDrive('A', D);
  sim::AddFile("img", std::vector<uint8_t>(8192, 0xEE));
  // The scan writes cylinders 0, 1 and 3, the rescue the track 10-11, then
  // sector 8 twice.
  sim::CuesFor("img").Writes = {{4, {sim::kErrorDiskFull, 0}}, {5, {sim::kErrorDiskFull, 0}}};
  sim::Run R = Main({"A", "img"});
  EXPECT_EQ(R.ExitStatus, 1);
  const std::string Failure =
      "\nFailed to write dump file at offset 4096: GetLastError 112 There is not "
      "enough space on the disk.\r\n";
  size_t Line = R.Out.find(Failure);
  ASSERT_NE(Line, std::string::npos) << R.Out;
  EXPECT_LT(R.Out.find("Rescuing tracks 8/16"), Line);
  EXPECT_NE(R.Out.find("\nRescue: 1 failed cylinder(s), 2 sector(s) rescued, 1 sector(s) "
                       "unreadable, 1 cylinder(s) not reached\nUnreadable sectors 9-9\n", Line),
            std::string::npos)
      << R.Out;
  // (The count of missing cylinders counts the failed writes: both of 8's.)
  EXPECT_NE(R.Out.find(" cylinder(s) missing from the dump file\n" + std::string(kPrompt), Line),
            std::string::npos);
  std::vector<uint8_t> Want = sim::DriveBytes(D, 0, 8192);
  std::fill(Want.begin() + 4096, Want.begin() + 5120, 0xEE);  // 8 (not written) and 9 (unreadable)
  EXPECT_EQ(R.Sim.Files.at("img").Bytes(), Want);
}

// The rescue never reads the image: an image that cannot be read changes
// nothing, and unreadable sectors keep the file's bytes by not being written.
TEST_F(Rescue, NeverReadsTheImage) {
  sim::Drive D = Small();
  D.BadSectors = {{9, 9}};
  sim::AddDrive('A', D);
  sim::AddFile("img", std::vector<uint8_t>(8192, 0xEE));
  sim::CuesFor("img").ReadError = sim::kErrorAccessDenied;
  sim::Run R = Main({"A", "img"});
  EXPECT_EQ(R.ExitStatus, 0) << R.Out;
  EXPECT_EQ(R.Out.find("Failed to write"), std::string::npos) << R.Out;
  EXPECT_EQ(R.Sim.Files.at("img").Bytes(), Expected(D, 8192, {{9, 9}}, 0xEE));
}

// The last cylinder unreadable throughout: nothing to write back, and still
// the file reaches whole cylinders (a partial last one here).
TEST_F(Rescue, UnreadableLastCylinderStillGivesTheFullLength) {
  sim::Drive D = sim::HardDiskVolume(2, 2, 512, 3 * 2048 + 512);
  D.BadSectors = {{12, 12}};
  sim::AddDrive('C', D);
  sim::Run R = Main({"C", "img"});
  ASSERT_EQ(R.ExitStatus, 0);
  EXPECT_NE(R.Out.find("\nRescue: 1 failed cylinder(s), 0 sector(s) rescued, 1 sector(s) "
                       "unreadable, 0 cylinder(s) not reached\nUnreadable sectors 12-12\n"),
            std::string::npos)
      << R.Out;
  std::vector<uint8_t> Image = R.Sim.Files.at("img").Bytes();
  ASSERT_EQ(Image.size(), 8192u);
  std::vector<uint8_t> Want = sim::DriveBytes(D, 0, 6144);
  Want.resize(8192, 0);
  EXPECT_EQ(Image, Want);
}

// Every other sector of cylinders 1 and 2 is bad: 1024 runs, of which the
// summary lists the first 1000 and counts the rest.
TEST_F(Rescue, SummaryListsAThousandRangesAndCountsTheRest) {
  sim::Drive D = sim::Disk(DRIVE_REMOVABLE, 4, 16, 64, 512);
  for (int64_t S = 1024; S < 3072; S += 2) D.BadSectors.push_back({S, S});
  sim::AddDrive('C', D);
  sim::Run R = Main({"C", "img"});
  ASSERT_EQ(R.ExitStatus, 0);
  std::string Lines = "\nRescue: 2 failed cylinder(s), 1024 sector(s) rescued, 1024 sector(s) "
                      "unreadable, 0 cylinder(s) not reached\n";
  for (int K = 0; K < 1000; K++)
    Lines += "Unreadable sectors " + std::to_string(1024 + 2 * K) + "-" +
             std::to_string(1024 + 2 * K) + "\n";
  Lines += "... and 24 more range(s)\n" + std::string(kPrompt);
  ASSERT_GT(R.Out.size(), Lines.size());
  EXPECT_EQ(R.Out.substr(R.Out.size() - Lines.size()), Lines);
  std::vector<uint8_t> Image = R.Sim.Files.at("img").Bytes();
  std::vector<std::pair<size_t, size_t>> Bad;
  for (size_t S = 1024; S < 3072; S += 2) Bad.push_back({S, S});
  EXPECT_TRUE(Image == Expected(D, 4 * 1024 * 512, Bad));
}

}  // namespace

namespace {

size_t DriveReads(const sim::Run& R, const char* Device) {
  size_t Reads = 0;
  for (const sim::ReadFileCall& C : CallsOf<sim::ReadFileCall>(R)) Reads += C.Handle.Name == Device;
  return Reads;
}

// Reads that fail as a drive that is not there fails (not a media error):
// the rescue ends at its first such read, says so, and claims nothing more.
TEST_F(Rescue, ADriveThatIsGoneEndsItAtOnce) {
  sim::Drive D = Small();
  D.BadSectors = {{8, 15}};
  D.ReadError = ERROR_DEVICE_NOT_CONNECTED;
  sim::AddDrive('A', D);
  sim::Run R = Main({"A", "img"});
  ASSERT_EQ(R.ExitStatus, 0);
  size_t Heading = R.Out.find("\nRescuing 2 failed cylinder(s)....\n");
  ASSERT_NE(Heading, std::string::npos) << R.Out;
  const std::string After = R.Out.substr(Heading);
  EXPECT_EQ(After.find("\nRescuing 2 failed cylinder(s)....\n"
                       "Rescuing tracks 8/16: 2 cylinder(s) left, 0 rescued"),
            0u)
      << After;
  const std::string Gone = "\nRescue stopped, the drive is gone (sector 8): GetLastError " +
                           std::to_string(ERROR_DEVICE_NOT_CONNECTED) + " ";
  size_t Line = After.find(Gone);
  ASSERT_NE(Line, std::string::npos) << After;
  EXPECT_NE(After.find("\nRescue: 2 failed cylinder(s), 0 sector(s) rescued, 0 sector(s) "
                       "unreadable, 2 cylinder(s) not reached\n" + std::string(kPrompt), Line),
            std::string::npos)
      << After;
  // The scan's four reads and the rescue's one.
  EXPECT_EQ(DriveReads(R, "\\\\.\\A:"), 5u);
  std::vector<uint8_t> Text = R.Sim.Files.at("img.map").Bytes();
  MAPFILE_CONTENTS Map;
  std::string Error;
  ASSERT_TRUE(ParseMapfile(std::string(Text.begin(), Text.end()), &Map, &Error)) << Error;
  // No sector claimed bad for the missing drive's sake.
  ASSERT_EQ(Map.Blocks.size(), 2u);
  EXPECT_EQ(Map.Blocks[1].Status, kMapNonTrimmed);
}

// A drive of which nothing reads (every read a media error) is not read
// sector by sector to its end: after a row of failed reads with not one
// sector ever read, the rescue ends and says so.
TEST_F(Rescue, ADriveOfWhichNothingReadsEndsItAfterARowOfFailures) {
  sim::Drive D = sim::Disk(DRIVE_FIXED, 100, 4, 8, 512);
  D.BadSectors = {{0, 3199}};
  sim::AddDrive('C', D);
  sim::Run R = Main({"C"});
  ASSERT_EQ(R.ExitStatus, 0);
  EXPECT_NE(R.Out.find("\nRescue stopped, the drive does not answer: 256 read(s) failed and not "
                       "one sector has read\nRescue: 100 failed cylinder(s), 0 sector(s) "
                       "rescued, "),
            std::string::npos)
      << R.Out.substr(R.Out.size() - 400);
  // The scan's 100 reads, then 256 of the rescue's.
  EXPECT_EQ(DriveReads(R, "\\\\.\\C:"), 356u);
}

// The time to go from the pace so far: one good sector 1 s, one failed read
// 4 s, the track reads half bad. Counts below zero (reads that could not be
// kept, as on a stream) mean no work of that kind, never a time below zero.
TEST(RescuePace, TimeToGoCountsEveryReadAheadAndIsNeverNegative) {
  RESCUE_PACE Pace;
  InitRescuePace(&Pace);
  Pace.GoodTicks = 10, Pace.GoodSectors = 10;
  Pace.SingleGoodTicks = 10, Pace.SingleGoodReads = 10;
  Pace.FailedTicks = 40, Pace.FailedReads = 10;
  Pace.TrackGoodSectors = 100, Pace.TrackFailedSectors = 100;
  Pace.InsideBadShare = 1.0;
  struct Case {
    int64_t Untried, Inside, Retries;
    double Seconds;
  } Cases[] = {
      {10, 0, 0, 25.0},    // half of 10 fail (4 s), half read (1 s)
      {0, 3, 0, 12.0},     // inside a hole, all failing lately
      {0, 0, 2, 8.0},      // retries are failed reads
      {10, 3, 2, 45.0},
      {-50, 3, 0, 12.0},   // below zero: none
      {10, -7, -1, 25.0},
      {-1, -1, -1, 0.0},
  };
  for (const Case& C : Cases)
    EXPECT_DOUBLE_EQ(RescueSecondsLeft(&Pace, C.Untried, 1, C.Inside, C.Retries, 1), C.Seconds)
        << C.Untried << " " << C.Inside << " " << C.Retries;
}

}  // namespace
