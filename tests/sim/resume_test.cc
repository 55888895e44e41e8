// Going on from the mapfile beside the image, through whole runs of main on
// the simulated platform: what a mapfile that does not fit leaves alone, and
// what a fitting one lets the passes read.
#include "lines_copy.h"
#include "sim_test.h"

namespace {

using Resume = SimTest;

const char kDrive[] = "\\\\.\\A:";
const std::string kHead = lines::Checking('A') + lines::kPreSizeAsked + lines::kDumpMode +
                          lines::MapfileMode("img.map");
const std::string kReport =
    lines::Report("Removeable Disk", "512", "2", "2", "4", "2048", "0.008", "8");

struct Block {
  uint64_t Position, Size;
  char Status;
};

// A mapfile in ddrescue's form, with Heading lines before its status line.
std::string Mapfile(const std::vector<Block>& Blocks, const std::string& Heading = "") {
  std::string Text = Heading + "# current_pos  current_status  current_pass\n0x0 ? 1\n";
  char Line[80];
  for (const Block& B : Blocks) {
    snprintf(Line, sizeof(Line), "0x%llx 0x%llx %c\n", (unsigned long long)B.Position,
             (unsigned long long)B.Size, B.Status);
    Text += Line;
  }
  return Text;
}

std::vector<uint8_t> Bytes(const std::string& Text) { return {Text.begin(), Text.end()}; }

// The drive's reads, as (first sector, sectors).
std::vector<std::pair<uint64_t, uint64_t>> DriveReads(const sim::Run& R) {
  std::vector<std::pair<uint64_t, uint64_t>> Out;
  for (const sim::ReadFileCall& C : CallsOf<sim::ReadFileCall>(R))
    if (C.Handle.Name == kDrive) Out.push_back({C.Position / 512, C.Asked / 512});
  return Out;
}

// A mapfile that does not fit ends the run before the drive is read or
// anything written: both files stay as they were, exit status 1.
TEST_F(Resume, MapfileThatDoesNotFitIsRefused) {
  struct Case {
    const char* Name;
    std::string Map;
    size_t ImageBytes;
    const char* Serial;
    std::string Why;
  };
  const std::string Whole = Mapfile({{0, 8192, '+'}});
  const Case Cases[] = {
      {"another size", Mapfile({{0, 4096, '+'}}), 8192, "",
       "it covers 4096 bytes, the drive has 8192"},
      {"not a mapfile", "0x0 ?\n0x0 0x1000 +\nrubbish here\n", 8192, "",
       "it cannot be parsed: line 3: bad block line"},
      {"blocks with a gap", "0 ?\n0 4096 +\n4608 3584 ?\n", 8192, "",
       "it cannot be parsed: line 3: blocks are not contiguous"},
      {"image shorter than its '+' areas", Mapfile({{0, 6144, '+'}, {6144, 2048, '?'}}), 4096,
       "", "its '+' areas reach byte 6144, the image holds 4096 bytes"},
      {"another drive", Mapfile({{0, 8192, '+'}}, "# Drive: SIM-2, from byte 32256\n"), 8192,
       "SIM-1", "it was made on drive 'SIM-2, from byte 32256', this drive is "
                "'SIM-1, from byte 32256'"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    ResetChecked();
    sim::Drive D = Small();
    D.Serial = C.Serial;
    sim::AddDrive('A', D);
    std::vector<uint8_t> Image(C.ImageBytes, 0xee);
    sim::AddFile("img", Image);
    sim::AddFile("img.map", Bytes(C.Map));
    sim::Run R = Main({"A", "!img"});
    EXPECT_EQ(R.ExitStatus, 1);
    EXPECT_EQ(R.Out, lines::Checking('A') + lines::kPreSizeAsked + lines::kDumpMode +
                         lines::MapfileMode("img.map") + lines::MapfileRefused("img.map", C.Why));
    EXPECT_TRUE(DriveReads(R).empty());
    EXPECT_EQ(R.Sim.Files.at("img").Bytes(), Image);
    EXPECT_EQ(R.Sim.Files.at("img.map").Bytes(), Bytes(C.Map));
    EXPECT_TRUE(CallsOf<sim::WriteFileCall>(R).empty());
  }
}

// A disk device as image: its mapfile names no disk, so '+' claims are
// refused (another disk may stand at the node now), while a mapfile that
// claims nothing there is taken.
TEST_F(Resume, DeviceImageTakesNoClaimsFromItsMapfile) {
  struct Case {
    const char* Name;
    std::string Map;
    bool bRefused;
  };
  const Case Cases[] = {
      {"claims data", Mapfile({{0, 4096, '+'}, {4096, 4096, '?'}}), true},
      {"claims none", Mapfile({{0, 4096, '-'}, {4096, 4096, '?'}}), false},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    ResetChecked();
    sim::AddDrive('A', Small());
    std::vector<uint8_t> Image(8192, 0xee);
    sim::AddFile("/dev/sdx", Image);
    sim::CuesFor("/dev/sdx").Kind = IMAGE_KIND_DEVICE;
    sim::AddFile("sdx.map", Bytes(C.Map));
    sim::Run R = Main({"A", "/dev/sdx"});
    const std::string Head = lines::Checking('A') + lines::kDumpMode + lines::MapfileMode("sdx.map");
    if (C.bRefused) {
      EXPECT_EQ(R.ExitStatus, 1);
      EXPECT_EQ(R.Out, Head + lines::MapfileRefused("sdx.map",
                                                    "the image is a disk device, which it cannot "
                                                    "tell from another; it claims data there"));
      EXPECT_TRUE(DriveReads(R).empty());
      EXPECT_EQ(R.Sim.Files.at("/dev/sdx").Bytes(), Image);
      EXPECT_EQ(R.Sim.Files.at("sdx.map").Bytes(), Bytes(C.Map));
    } else {
      EXPECT_EQ(R.Out.compare(0, Head.size(), Head), 0) << R.Out;
      EXPECT_FALSE(DriveReads(R).empty());
    }
  }
}

// A mapfile made by another drive's run is taken on its size alone when
// either side names no drive; the drive's identity goes into the heading of
// the run's saves (it has a part left to read, so it saves).
TEST_F(Resume, IdentityIsWrittenAndMissingOnesAreTakenOnSize) {
  for (const char* Serial : {"", "SIM-1"}) {
    SCOPED_TRACE(Serial);
    ResetChecked();
    sim::Drive D = Small();
    D.Serial = Serial;
    sim::AddDrive('A', D);
    sim::AddFile("img", sim::DriveBytes(D, 0, 8192));
    sim::AddFile("img.map", Bytes(Mapfile({{0, 4096, '+'}, {4096, 4096, '?'}})));
    sim::Run R = Main({"A", "img"});
    EXPECT_EQ(R.ExitStatus, 0);
    std::vector<uint8_t> Saved = R.Sim.Files.at("img.map").Bytes();
    std::string Map(Saved.begin(), Saved.end());
    EXPECT_EQ(Map.find("# Drive: SIM-1, from byte 32256\n") != std::string::npos, Serial[0] != 0);
  }
}

// A run that changes nothing saves nothing: NAME.map stays byte for byte,
// and no fresh file is made beside it. A mapfile whose blocks end inside a
// sector says more than the record can (the sector takes its lowest
// status), so the first save puts the record's own form in its place.
TEST_F(Resume, NothingChangedNothingSaved) {
  struct Case {
    const char* Name;
    std::string Map;
    bool bSaved;
  };
  const Case Cases[] = {
      {"all read", Mapfile({{0, 8192, '+'}}), false},
      {"read and unreadable", Mapfile({{0, 4096, '+'}, {4096, 512, '-'}, {4608, 3584, '+'}}),
       false},
      {"an unreadable part of a sector", Mapfile({{0, 8000, '+'}, {8000, 192, '-'}}), true},
      {"a part left to read", Mapfile({{0, 4096, '+'}, {4096, 4096, '?'}}), true},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    ResetChecked();
    sim::AddDrive('A', Small());
    sim::AddFile("img", sim::DriveBytes(Small(), 0, 8192));
    sim::AddFile("img.map", Bytes(C.Map));
    sim::Run R = Main({"A", "img"});
    EXPECT_EQ(R.Sim.Files.at("img.map").Bytes() != Bytes(C.Map), C.bSaved);
    EXPECT_EQ(CallsOf<sim::CreateFreshFileCall>(R).empty(), !C.bSaved);
  }
}

// The scan reads only what is not tried yet, one read per cylinder's
// untried part; the rescue only the failed sectors, never '+' or '-' ones;
// a run with nothing left reads nothing and gives the verdict of the record.
TEST_F(Resume, PassesReadOnlyWhatTheImageLacks) {
  struct Case {
    const char* Name;
    std::vector<Block> Map;
    std::vector<std::pair<uint64_t, uint64_t>> Reads;
    std::string Resuming;
    std::string Verdict;
  };
  const Case Cases[] = {
      {"killed in the scan", {{0, 4096, '+'}, {4096, 4096, '?'}}, {{8, 4}, {12, 4}},
       lines::Resuming("4096", "0", "0", "4096"), lines::CheckedOut("Removeable Disk")},
      {"ddrescue's unaligned blocks", {{0, 2600, '+'}, {2600, 5592, '?'}}, {{5, 3}, {8, 4}, {12, 4}},
       lines::Resuming("2560", "0", "0", "5632"), lines::CheckedOut("Removeable Disk")},
      {"failed areas left", {{0, 4608, '+'}, {4608, 512, '-'}, {5120, 1024, '*'}, {6144, 2048, '+'}},
       {{10, 2}}, lines::Resuming("6656", "512", "1024", "0"),
       "\n\n***** Removeable Disk has 1 bad track(s) ! *****\n"},
      {"nothing left", {{0, 1024, '+'}, {1024, 512, '-'}, {1536, 6656, '+'}}, {},
       lines::Resuming("7680", "512", "0", "0"),
       "\n\n***** Removeable Disk has 1 bad track(s) ! *****\n"},
      // The sector is unreadable in part: what is known of it is kept, not
      // tried again as if new.
      {"a sector split by '+' and '-'", {{0, 256, '+'}, {256, 256, '-'}, {512, 7680, '+'}}, {},
       lines::Resuming("7680", "512", "0", "0"),
       "\n\n***** Removeable Disk has 1 bad track(s) ! *****\n"},
      {"all in the image", {{0, 8192, '+'}}, {}, lines::Resuming("8192", "0", "0", "0"),
       lines::CheckedOut("Removeable Disk")},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    ResetChecked();
    sim::Drive D = Small();
    sim::AddDrive('A', D);
    // The image holds the drive's bytes where the mapfile says so, 0xee elsewhere.
    std::vector<uint8_t> Image(8192, 0xee), Expected = sim::DriveBytes(D, 0, 8192);
    for (const Block& B : C.Map)
      if (B.Status == '+')
        std::copy(Expected.begin() + B.Position, Expected.begin() + B.Position + B.Size,
                  Image.begin() + B.Position);
    sim::AddFile("img", Image);
    sim::AddFile("img.map", Bytes(Mapfile(C.Map)));
    sim::Run R = Main({"A", "!img"});
    EXPECT_EQ(R.ExitStatus, 0);
    EXPECT_EQ(DriveReads(R), C.Reads);
    EXPECT_EQ(R.Out.substr(0, kHead.size()), kHead);
    EXPECT_EQ(R.Out.substr(kHead.size(), C.Resuming.size() + strlen(lines::kPreSizeSkipped) +
                                              kReport.size()),
              C.Resuming + lines::kPreSizeSkipped + kReport);
    EXPECT_NE(R.Out.find(C.Verdict), std::string::npos) << R.Out;
    EXPECT_EQ(R.Out.substr(R.Out.size() - strlen(lines::kPrompt)), lines::kPrompt);
    // What was in the image is untouched, and what was read is there now.
    std::vector<uint8_t> Got = R.Sim.Files.at("img").Bytes();
    for (const Block& B : C.Map)
      for (uint64_t At = B.Position; At < B.Position + B.Size; At++)
        if (B.Status == '+' || B.Status == '-') {
          ASSERT_EQ(Got.at(At), Image[At]) << At;
        }
    for (const auto& Read : C.Reads)
      for (uint64_t At = Read.first * 512; At < (Read.first + Read.second) * 512; At++)
        ASSERT_EQ(Got.at(At), Expected[At]) << At;
  }
}

}  // namespace
