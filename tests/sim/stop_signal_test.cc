// Ending signals during a dump, as stop requests on the simulated platform:
// the run stops after the read at hand, writes what it read, saves the
// mapfile, prints no exit prompt and ends by the signal. The mapfile claims
// exactly what the image holds.
#include <signal.h>

#include <string>

#include "lines_copy.h"
#include "record/mapfile_text.h"
#include "sim_test.h"

namespace {

using StopSignal = SimTest;

size_t DriveReads(const sim::Run& R) {
  size_t Reads = 0;
  for (const sim::ReadFileCall& C : CallsOf<sim::ReadFileCall>(R))
    if (C.Handle.Name == "\\\\.\\A:") Reads++;
  return Reads;
}

std::string Text(const sim::Record& R, const std::string& Name) {
  std::vector<uint8_t> B = R.Files.at(Name).Bytes();
  return std::string(B.begin(), B.end());
}

TEST_F(StopSignal, StopsAfterTheReadAtHandAndKeepsWhatWasRead) {
  struct Case {
    const char* Name;
    std::vector<sim::SectorRange> Bad;
    int During;           // the read the signal comes with, from 1
    int Signal;
    int Reads;            // reads made in all
    std::string Tail;     // the end of the output
    std::string Blocks;   // the last mapfile, in sectors: first:count status
    const char* Phase;    // its heading's words for the phase
  };
  const std::string Summary3 =
      "\nAborting rescue....\nRescue: 3 failed cylinder(s), 2 sector(s) rescued, 0 sector(s) "
      "unreadable, 2 cylinder(s) not reached\n";
  const Case Cases[] = {
      {"in the scan", {}, 2, SIGINT, 2, "Ok ( 4.00KB/sec = 0.03x speed ) 0:1 to go          \r" +
           std::string(lines::kAborting), "0:8+ 8:8? ", "# Stopped by a signal\n"},
      {"right after a failed read", {{5, 5}}, 2, SIGTERM, 2,
       "\n**** Failed to read    4 ****\n" + std::string(lines::kAborting), "0:4+ 4:4* 8:8? ",
       "# Stopped by a signal\n"},
      // Every sector read, the last read failed: no rescue begins.
      {"with the scan's last read", {{13, 13}}, 4, SIGHUP, 4,
       "\n**** Failed to read   12 ****\n" + std::string(lines::kAborting), "0:12+ 12:4* ",
       "# Stopped by a signal\n"},
      // Cylinders 0, 1 and 3 fail; the signal comes with the rescue's second
      // track read: cylinder 0 is written with its second track.
      {"in the rescue's track reads", {{1, 1}, {5, 5}, {13, 13}}, 6, SIGTERM, 6, Summary3,
       "0:2/ 2:2+ 4:4* 8:4+ 12:4* ", "# Rescue stopped by a signal\n"},
      // Sector 1 bad: tracks (0-1 fails, 2-3 reads), then sector 0 reads and
      // the signal comes with it; sector 1 is left untried.
      {"in the rescue's sector reads", {{1, 1}}, 7, SIGINT, 7,
       "\nAborting rescue....\nRescue: 1 failed cylinder(s), 3 sector(s) rescued, 0 sector(s) "
       "unreadable, 0 cylinder(s) not reached\n",
       "0:1+ 1:1/ 2:14+ ", "# Rescue stopped by a signal\n"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    ResetChecked();
    sim::Drive D = Small();
    D.BadSectors = C.Bad;
    sim::AddDrive('A', D);
    sim::SignalDuringRead(C.During, C.Signal);
    sim::Run R = Main({"A", "img"});
    EXPECT_EQ(R.Signal, C.Signal);
    EXPECT_EQ(R.ExitStatus, -1);
    EXPECT_EQ(DriveReads(R), (size_t)C.Reads);
    ASSERT_GE(R.Out.size(), C.Tail.size()) << R.Out;
    EXPECT_EQ(R.Out.substr(R.Out.size() - C.Tail.size()), C.Tail) << R.Out;
    EXPECT_EQ(CallsOf<sim::GetchCall>(R).size(), 0u);  // no exit prompt

    // The mapfile is the last save, and what it claims is in the image.
    ASSERT_TRUE(R.Sim.Files.count("img.map")) << R.Out;
    std::string Map = Text(R.Sim, "img.map");
    EXPECT_NE(Map.find(C.Phase), std::string::npos) << Map;
    MAPFILE_CONTENTS Got;
    std::string Error;
    ASSERT_TRUE(ParseMapfile(Map, &Got, &Error)) << Error;
    std::string Blocks;
    std::vector<uint8_t> Image = R.Sim.Files.at("img").Bytes();
    for (const MAP_BLOCK& B : Got.Blocks) {
      Blocks += std::to_string(B.Position / 512) + ":" + std::to_string(B.Size / 512) + B.Status +
                " ";
      if (B.Status != '+') continue;
      ASSERT_LE((size_t)(B.Position + B.Size), Image.size());
      EXPECT_TRUE(std::equal(Image.begin() + B.Position, Image.begin() + B.Position + B.Size,
                             sim::DriveBytes(D, (size_t)B.Position, (size_t)B.Size).begin()))
          << "sectors at " << B.Position / 512;
    }
    EXPECT_EQ(Blocks, C.Blocks);
  }
}

// A signal while the drive is scanned without an image: the same stop, and
// the end by the signal.
TEST_F(StopSignal, StopsAScanWithoutAnImage) {
  sim::AddDrive('A', Small());
  sim::SignalDuringRead(3, SIGTERM);
  sim::Run R = Main({"A"});
  EXPECT_EQ(R.Signal, SIGTERM);
  EXPECT_EQ(DriveReads(R), 3u);
  const std::string Tail = std::string(lines::kAborting);
  ASSERT_GE(R.Out.size(), Tail.size());
  EXPECT_EQ(R.Out.substr(R.Out.size() - Tail.size()), Tail);
}

}  // namespace
