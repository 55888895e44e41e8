// Ending signals during a dump, as stop requests on the simulated platform:
// the run stops after the read at hand, writes what it read, saves the
// mapfile, prints no exit prompt and ends by the signal. The mapfile claims
// exactly what the image holds.
#include <signal.h>

#include <algorithm>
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

// The sectors of the drive's reads that succeeded, as '+' or ' ' per sector.
std::string SectorsRead(const sim::Run& R, size_t Sectors) {
  std::string Read(Sectors, ' ');
  for (const sim::ReadFileCall& C : CallsOf<sim::ReadFileCall>(R))
    if (C.Handle.Name == "\\\\.\\A:" && C.Result)
      for (uint64_t S = C.Position / 512; S < (C.Position + C.Read) / 512 && S < Sectors; S++)
        Read[S] = '+';
  return Read;
}

// The scan's stops are given exactly; the rescue's by what must hold in any
// order of its reads: the mapfile claims exactly the sectors that reads
// delivered, the image holds them, and the summary counts the rescue's.
TEST_F(StopSignal, StopsAfterTheReadAtHandAndKeepsWhatWasRead) {
  struct Case {
    const char* Name;
    std::vector<sim::SectorRange> Bad;
    int During;           // the read the signal comes with, from 1
    int Signal;
    std::string Tail;     // the end of the output (the scan), or the start of the summary
    std::string Blocks;   // the scan's last mapfile, in sectors: first:count status
    const char* Phase;    // its heading's words for the phase
  };
  const Case Cases[] = {
      {"in the scan", {}, 2, SIGINT, "Ok ( 4.00KB/sec = 0.03x speed ) 0:1 to go          \r" +
           std::string(lines::kAborting), "0:8+ 8:8? ", "# Stopped by a signal\n"},
      {"right after a failed read", {{5, 5}}, 2, SIGTERM,
       "\n**** Failed to read    4 ****\n" + std::string(lines::kAborting), "0:4+ 4:4* 8:8? ",
       "# Stopped by a signal\n"},
      // Every sector read, the last read failed: no rescue begins.
      {"with the scan's last read", {{13, 13}}, 4, SIGHUP,
       "\n**** Failed to read   12 ****\n" + std::string(lines::kAborting), "0:12+ 12:4* ",
       "# Stopped by a signal\n"},
      // Cylinders 0, 1 and 3 fail; the signal comes with the rescue's first,
      // second and fourth reads.
      {"with the rescue's first read", {{1, 1}, {5, 5}, {13, 13}}, 5, SIGTERM,
       "\nAborting rescue....\nRescue: 3 failed cylinder(s), ", "", "# Rescue stopped by a signal\n"},
      {"with the rescue's second read", {{1, 1}, {5, 5}, {13, 13}}, 6, SIGINT,
       "\nAborting rescue....\nRescue: 3 failed cylinder(s), ", "", "# Rescue stopped by a signal\n"},
      {"with the rescue's fourth read", {{1, 1}, {5, 5}, {13, 13}}, 8, SIGHUP,
       "\nAborting rescue....\nRescue: 3 failed cylinder(s), ", "", "# Rescue stopped by a signal\n"},
      // Sector 1 bad: by its seventh read the rescue reads single sectors.
      {"with the rescue's third read", {{1, 1}}, 7, SIGINT,
       "\nAborting rescue....\nRescue: 1 failed cylinder(s), ", "", "# Rescue stopped by a signal\n"},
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
    // It stopped right after the read the signal came with.
    EXPECT_EQ(DriveReads(R), (size_t)C.During);
    EXPECT_EQ(CallsOf<sim::GetchCall>(R).size(), 0u);  // no exit prompt
    bool bScan = !C.Blocks.empty();
    if (bScan) {
      ASSERT_GE(R.Out.size(), C.Tail.size()) << R.Out;
      EXPECT_EQ(R.Out.substr(R.Out.size() - C.Tail.size()), C.Tail) << R.Out;
    } else {
      EXPECT_NE(R.Out.find(C.Tail), std::string::npos) << R.Out;
    }

    // The last mapfile claims what the reads delivered, and the image holds it.
    ASSERT_TRUE(R.Sim.Files.count("img.map")) << R.Out;
    std::string Map = Text(R.Sim, "img.map");
    EXPECT_NE(Map.find(C.Phase), std::string::npos) << Map;
    MAPFILE_CONTENTS Got;
    std::string Error;
    ASSERT_TRUE(ParseMapfile(Map, &Got, &Error)) << Error;
    std::string Blocks;
    std::string Claimed(16, ' ');
    std::vector<uint8_t> Image = R.Sim.Files.at("img").Bytes();
    for (const MAP_BLOCK& B : Got.Blocks) {
      Blocks += std::to_string(B.Position / 512) + ":" + std::to_string(B.Size / 512) + B.Status +
                " ";
      if (B.Status != '+') continue;
      for (int64_t S = B.Position / 512; S < (B.Position + B.Size) / 512; S++) Claimed[S] = '+';
      ASSERT_LE((size_t)(B.Position + B.Size), Image.size());
      EXPECT_TRUE(std::equal(Image.begin() + B.Position, Image.begin() + B.Position + B.Size,
                             sim::DriveBytes(D, (size_t)B.Position, (size_t)B.Size).begin()))
          << "sectors at " << B.Position / 512;
    }
    EXPECT_EQ(Claimed, SectorsRead(R, 16));
    if (bScan) {
      EXPECT_EQ(Blocks, C.Blocks);
    } else {
      // The rescue's count is the sectors it added to the claims (each bad
      // range here fails a cylinder of its own in the scan).
      size_t ByScan = 16 - 4 * C.Bad.size();
      size_t Rescued = (size_t)std::count(Claimed.begin(), Claimed.end(), '+') - ByScan;
      EXPECT_NE(R.Out.find(", " + std::to_string(Rescued) + " sector(s) rescued, "),
                std::string::npos)
          << R.Out;
    }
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
