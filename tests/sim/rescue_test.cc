// The rescue pass through whole runs of main on the simulated platform: the
// exact text with exact clock ticks, the 9x path, a key stop, failing image
// operations, and more unreadable ranges than the summary lists.
#include "lines_copy.h"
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

// Sector 9 is bad. The scan fails cylinder 2; the rescue reads its tracks
// (8-9 fails, 10-11 reads), then track 8-9 sector by sector: 8 reads, 9
// fails, and backward there is nothing left between. Each read takes 500
// ticks at 1000 per second, so the time to go is exact.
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
                "Rescuing 8/16: 1 cylinder(s) left, 0 sector(s) rescued, 0:0 to go          \r"
                "Rescuing 8/16: 1 cylinder(s) left, 2 sector(s) rescued, 0:1 to go          \r"
                "Rescuing 8/16: 1 cylinder(s) left, 3 sector(s) rescued, 0:0 to go          \r"
                "Rescuing 8/16: 1 cylinder(s) left, 3 sector(s) rescued, 0:0 to go          \r"
                "\nRescue: 1 failed cylinder(s), 3 sector(s) rescued, 1 sector(s) unreadable, "
                "0 cylinder(s) not reached\n"
                "Unreadable sectors 9-9\n" +
                kPrompt);
  EXPECT_EQ(R.Sim.Files.at("img").Bytes(), Expected(D, 8192, {{9, 9}}));
  // The progress text is the title too.
  std::vector<sim::SetConsoleTitleCall> Titles = CallsOf<sim::SetConsoleTitleCall>(R);
  ASSERT_FALSE(Titles.empty());
  EXPECT_EQ(Titles.back().Title,
            "Rescuing 8/16: 1 cylinder(s) left, 3 sector(s) rescued, 0:0 to go          ");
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
  // The boot sector, the scan, six tracks, then four sectors of each failed track.
  ASSERT_EQ(Counts.size(), 1u + 10 + 6 + 3 * 4);
  for (size_t K = 11; K < Counts.size(); K++) EXPECT_LE(Counts[K], 4u) << K;
}

// Cylinders 0, 1 and 3 fail. The key arrives during the rescue's second
// read (the sixth of the run): the pass stops after it, writes cylinder 0
// with its second track, and leaves cylinder 1 as the file held it.
TEST_F(Rescue, KeyStopsAfterTheReadAtHand) {
  sim::Drive D = Small();
  D.BadSectors = {{1, 1}, {5, 5}, {13, 13}};
  sim::AddDrive('A', D);
  sim::AddFile("img", std::vector<uint8_t>(8192, 0xEE));
  sim::KeyDuringRead(6, 'k');
  sim::Run R = Main({"A", "img"});
  ASSERT_EQ(R.ExitStatus, 0);
  size_t Heading = R.Out.find("\nRescuing 3 failed cylinder(s)....\n");
  ASSERT_NE(Heading, std::string::npos) << R.Out;
  EXPECT_EQ(R.Out.substr(Heading),
            "\nRescuing 3 failed cylinder(s)....\n"
            "Rescuing 0/16: 3 cylinder(s) left, 0 sector(s) rescued, 0:0 to go          \r"
            "Rescuing 0/16: 3 cylinder(s) left, 2 sector(s) rescued, 0:5 to go          \r"
            "\nAborting rescue....\n"
            "Rescue: 3 failed cylinder(s), 2 sector(s) rescued, 0 sector(s) unreadable, "
            "2 cylinder(s) not reached\n" +
                std::string(kPrompt));
  size_t DriveReads = 0;
  for (const sim::ReadFileCall& C : CallsOf<sim::ReadFileCall>(R))
    DriveReads += C.Handle.Name == "\\\\.\\A:";
  EXPECT_EQ(DriveReads, 6u);
  std::vector<uint8_t> Image = R.Sim.Files.at("img").Bytes();
  std::vector<uint8_t> Want = sim::DriveBytes(D, 0, 8192);
  std::fill(Want.begin(), Want.begin() + 1024, 0xEE);         // cylinder 0's untried track
  std::fill(Want.begin() + 2048, Want.begin() + 4096, 0xEE);  // cylinder 1, not reached
  std::fill(Want.begin() + 6144, Want.end(), 0xEE);           // cylinder 3, not reached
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

struct ImageFault {
  const char* Name;
  std::function<void()> Cue;
  const char* Line;  // the failure line with its error text
};

void PrintTo(const ImageFault& F, std::ostream* Os) { *Os << F.Name; }

class RescueImageFault : public SimTest, public ::testing::WithParamInterface<ImageFault> {};

// The rescue write of cylinder 2 fails, or the image's bytes under it cannot
// be read back: reported like a failed scan write, the cylinder counted as
// missing, the exit status 1; the old bytes of the file stay, and the three
// sectors read are not counted as rescued, since none reached the image.
TEST_P(RescueImageFault, IsReportedAndCountedLikeAFailedScanWrite) {
  sim::Drive D = Small();
  D.BadSectors = {{9, 9}};
  sim::AddDrive('A', D);
  sim::AddFile("img", std::vector<uint8_t>(8192, 0xEE));
  GetParam().Cue();
  sim::Run R = Main({"A", "img"});
  EXPECT_EQ(R.ExitStatus, 1);
  size_t Line = R.Out.find(GetParam().Line);
  ASSERT_NE(Line, std::string::npos) << R.Out;
  EXPECT_LT(R.Out.find("Rescuing 8/16"), Line);
  EXPECT_TRUE(R.Out.size() > Line && R.Out.substr(Line).find(
                  "\nRescue: 1 failed cylinder(s), 0 sector(s) rescued, 1 sector(s) unreadable, "
                  "0 cylinder(s) not reached\nUnreadable sectors 9-9\n"
                  "1 cylinder(s) missing from the dump file\n" +
                  std::string(kPrompt)) != std::string::npos)
      << R.Out;
  std::vector<uint8_t> Want = sim::DriveBytes(D, 0, 8192);
  std::fill(Want.begin() + 4096, Want.begin() + 6144, 0xEE);
  EXPECT_EQ(R.Sim.Files.at("img").Bytes(), Want);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, RescueImageFault,
    ::testing::Values(
        // The scan writes cylinders 0, 1 and 3; the fourth write is the rescue's.
        ImageFault{"WriteFails",
                   [] { sim::CuesFor("img").Writes = {{3, {sim::kErrorDiskFull, 0}}}; },
                   "\nFailed to write dump file at offset 4096: GetLastError 112 There is not "
                   "enough space on the disk.\r\n"},
        ImageFault{"ReadBackFails",
                   [] { sim::CuesFor("img").ReadError = sim::kErrorAccessDenied; },
                   "\nFailed to write dump file at offset 4096: GetLastError 5 Access is "
                   "denied.\r\n"}),
    [](const ::testing::TestParamInfo<ImageFault>& I) { return std::string(I.param.Name); });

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
