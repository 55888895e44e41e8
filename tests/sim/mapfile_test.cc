// The mapfile's saves over the simulated platform: what NAME.map holds after
// each save, what it holds when a save fails at each step, that the image is
// made durable before any claim on it is saved, and when saves happen.
#include <functional>
#include <string>

#include "image/mapfile.h"
#include "record/map_record.h"
#include "record/mapfile_text.h"
#include "sim_test.h"

namespace {

using Mapfile = SimTest;

const char kOld[] = "an older mapfile\n";

std::string Text(const sim::Record& R, const std::string& Name) {
  std::vector<uint8_t> B = R.Files.at(Name).Bytes();
  return std::string(B.begin(), B.end());
}

MAPFILE_CONTENTS Parsed(const sim::Record& R, const std::string& Name) {
  MAPFILE_CONTENTS Contents;
  std::string Error;
  EXPECT_TRUE(ParseMapfile(Text(R, Name), &Contents, &Error)) << Error;
  return Contents;
}

std::string Statuses(const MAPFILE_CONTENTS& C) {
  std::string Out;
  for (const MAP_BLOCK& B : C.Blocks)
    Out += std::to_string(B.Position) + ":" + std::to_string(B.Size) + B.Status + " ";
  return Out;
}

// The image "img", opened by the dump file's own code, and its mapfile,
// released with it; the record the mapfile saves, of one-byte sectors.
struct IMAGE {
  DUMP_FILE Dump;
  MAPFILE Map;
  MAP_RECORD Record;
  IMAGE() {
    InitDumpFile(&Dump);
    InitMapfile(&Map);
    InitMapRecord(&Record, 0, 1);
  }
  ~IMAGE() {
    FreeMapfile(&Map);
    FreeMapRecord(&Record);
  }
  // A record of Bytes bytes, all '?', started at Frequency ticks a second.
  void Start(int64_t Bytes, int64_t Frequency) {
    FreeMapRecord(&Record);
    EXPECT_TRUE(InitMapRecord(&Record, Bytes, 1));
    StartMapfile(&Map, &Record, Frequency);
  }
  // Gives the bytes a status, whatever they were.
  void Mark(int64_t Position, int64_t Size, char Status) {
    ForceMapRange(&Record, Position, Size, Status);
  }
};

void OpenImage(IMAGE* Image) {
  OpenDumpFile(&Image->Dump, "img");
  // A new image beside an old mapfile is made once that fits, as the run does.
  CreateLateDumpFile(&Image->Dump);
  char Program[] = "spinchk", Letter[] = "E", Name[] = "img";
  char* Argv[] = {Program, Letter, Name};
  EXPECT_TRUE(OpenMapfile(&Image->Map, &Image->Dump, 3, Argv));
}

// The same, with a mapfile of Bytes one-byte sectors started, at a counter
// of 1000 ticks a second.
void StartImage(IMAGE* Image, int64_t Bytes) {
  OpenImage(Image);
  Image->Start(Bytes, 1000);
}

const char kOpened[] = "Operating in dump file mode\nMapfile img.map\n";

// Index in the log of the first call of kind T that Match accepts.
template <class T, class F>
size_t FirstCall(const sim::Record& R, F Match) {
  for (size_t I = 0; I < R.Calls.size(); I++)
    if (const T* C = std::get_if<T>(&R.Calls[I]))
      if (Match(*C)) return I;
  return SIZE_MAX;
}

TEST_F(Mapfile, SavesReplaceTheOldOneWholeAfterTheImageIsDurable) {
  sim::AddFile("img.map", std::vector<uint8_t>(kOld, kOld + strlen(kOld)));
  sim::SetWallClock({2024, 5, 3, 1, 9, 8, 7, 0});
  sim::Run R = Child([] {
    IMAGE I;
    OpenImage(&I);
    MAPFILE& Map = I.Map;
    // Naming it changes nothing on disk.
    if (Text(sim::Observed(), "img.map") != kOld) return 1;
    sim::SetWallClock({2024, 5, 3, 1, 9, 8, 9, 0});
    I.Start(1 << 20, 1000);
    // Enough blocks that the text goes out in several pieces.
    for (int64_t K = 0; K < 8000; K += 2) I.Mark(K * 128, 128, '+');
    I.Mark(0, 256, '-');
    SetMapfilePhase(&Map, '*', "Rescuing failed cylinders", 4096);
    return SaveMapfile(&Map) ? 0 : 2;
  });
  ASSERT_EQ(R.ExitStatus, 0);
  EXPECT_EQ(R.Out, kOpened);
  EXPECT_EQ(R.Sim.Files.count("img.map.tmp"), 0u);

  MAPFILE_CONTENTS Got = Parsed(R.Sim, "img.map");
  EXPECT_EQ(Got.CurrentPosition, 4096);
  EXPECT_EQ(Got.CurrentStatus, '*');
  ASSERT_EQ(Got.Blocks.size(), 7999u);
  EXPECT_EQ(Statuses({0, '?', 1, {Got.Blocks.begin(), Got.Blocks.begin() + 4}}),
            "0:256- 256:128+ 384:128? 512:128+ ");
  EXPECT_EQ(Got.Blocks.back().Position + Got.Blocks.back().Size, 1 << 20);
  // Each save: the image flushed, then the whole text written to the
  // temporary file and flushed, the file closed, and moved over in one step.
  std::vector<std::string> Save = R.Sim.Sequence({"WriteFile", "GetLastError", "SetLastError",
                                                 "GetLocalTime", "QueryPerformanceCounter"});
  std::vector<std::string> OneSave = {"FlushFileBuffers", "CreateFreshFileA", "FlushFileBuffers",
                                      "CloseHandle", "CheckReplaceableA", "MoveFileExA"};
  // The image: not there beside an old mapfile, so made once that fits.
  std::vector<std::string> Expected = {"GetFileAttributesA", "GetFileAttributesA", "CreateFileA",
                                       "GetImageKind"};
  for (int I = 0; I < 2; I++) Expected.insert(Expected.end(), OneSave.begin(), OneSave.end());
  EXPECT_EQ(Save, Expected);
  for (const sim::FlushFileBuffersCall& F : CallsOf<sim::FlushFileBuffersCall>(R))
    EXPECT_TRUE(F.Handle.Name == "img" || F.Handle.Name == "img.map.tmp") << F.Handle.Name;
  sim::CreateFreshFileCall Temp = CallsOf<sim::CreateFreshFileCall>(R).at(0);
  EXPECT_EQ(Temp.Destination, "img.map");
  EXPECT_EQ(Temp.Name, "img.map.tmp");
  EXPECT_EQ(CallsOf<sim::CheckReplaceableCall>(R).at(0).Destination, "img.map");
  sim::MoveFileExCall Move = CallsOf<sim::MoveFileExCall>(R).at(0);
  EXPECT_EQ(Move.From, "img.map.tmp");
  EXPECT_EQ(Move.To, "img.map");
  EXPECT_EQ(Move.Flags, (DWORD)(MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
}

// Where the mapfile goes by what the image is: beside a file; in the current
// directory, named after the device, for a disk device (never among the
// device nodes); nowhere for a pipe or a character device, with a line.
TEST_F(Mapfile, PlaceFollowsTheKindOfImage) {
  struct Case {
    const char* Image;
    DWORD Kind;
    const char* Out;     // after "Operating in dump file mode\n"
    const char* Mapfile;  // null: none
  };
  const Case Cases[] = {
      {"dir/img", IMAGE_KIND_FILE, "Mapfile dir/img.map\n", "dir/img.map"},
      {"/dev/sdb", IMAGE_KIND_DEVICE, "Mapfile sdb.map\n", "sdb.map"},
      {"D:\\devices\\disk1", IMAGE_KIND_DEVICE, "Mapfile disk1.map\n", "disk1.map"},
      {"/dev/disk/by-id/usb-X:0 1", IMAGE_KIND_DEVICE, "Mapfile usb-X_0_1.map\n",
       "usb-X_0_1.map"},
      {"/dev/null", IMAGE_KIND_STREAM,
       "No mapfile: /dev/null is a pipe or a character device, which keeps nothing to finish "
       "later\n",
       nullptr},
  };
  for (const Case& C : Cases) {
    ResetChecked();
    sim::CuesFor(C.Image).Kind = C.Kind;
    static const Case* At;
    At = &C;
    sim::Run R = Child([] {
      DUMP_FILE Dump;
      MAPFILE Map;
      InitDumpFile(&Dump);
      InitMapfile(&Map);
      OpenDumpFile(&Dump, At->Image);
      char Program[] = "spinchk", Letter[] = "E";
      char* Argv[] = {Program, Letter, const_cast<char*>(At->Image)};
      int Opened = OpenMapfile(&Map, &Dump, 3, Argv);
      MAP_RECORD Record;
      InitMapRecord(&Record, 1000, 1);
      StartMapfile(&Map, &Record, 1000);
      FreeMapfile(&Map);
      FreeMapRecord(&Record);
      return Opened;
    });
    Runs.pop_back();
    EXPECT_EQ(R.ExitStatus, C.Mapfile != nullptr ? 1 : 0) << C.Image;
    EXPECT_EQ(R.Out, std::string("Operating in dump file mode\n") + C.Out) << C.Image;
    std::vector<std::string> Written;
    for (const auto& F : R.Sim.Files)
      if (F.first != C.Image) Written.push_back(F.first);
    EXPECT_EQ(Written, C.Mapfile ? std::vector<std::string>{C.Mapfile}
                                 : std::vector<std::string>{})
        << C.Image;
    for (const std::string& M : R.Sim.Misuse) ADD_FAILURE() << C.Image << ": " << M;
  }
}

TEST_F(Mapfile, HeadingNamesTheRunAndItsTimes) {
  sim::SetWallClock({2024, 5, 3, 1, 9, 8, 7, 0});
  sim::Run R = Child([] {
    IMAGE I;
    OpenImage(&I);
    sim::SetWallClock({2025, 12, 0, 31, 23, 59, 58, 0});
    I.Start(1000, 1000);
    return 0;
  });
  ASSERT_EQ(R.ExitStatus, 0);
  EXPECT_EQ(Text(R.Sim, "img.map"),
            "# Mapfile. Created by spinchk\n"
            "# Command line: spinchk E img\n"
            "# Start time:   2024-05-01 09:08:07\n"
            "# Current time: 2025-12-31 23:59:58\n"
            "# Scanning\n"
            "# current_pos  current_status  current_pass\n"
            "0x00000000     ?               1\n"
            "#      pos        size  status\n"
            "0x00000000  0x000003E8  ?\n");
}

// A save that fails at any step leaves the last mapfile as it was, says so
// once, and takes its temporary file away; the next save tries again.
TEST_F(Mapfile, FailedSaveKeepsTheLastOne) {
  struct Case {
    const char* Name;
    void (*Cue)();
  };
  const Case Cases[] = {
      {"temporary file does not open",
       [] { sim::CuesFor("img.map.tmp").OpenError = sim::kErrorAccessDenied; }},
      {"its write fails",
       [] {
         for (int I : {0, 1}) sim::CuesFor("img.map.tmp").Writes[I].Error = sim::kErrorDiskFull;
       }},
      {"its write is short",
       [] {
         for (int I : {0, 1}) sim::CuesFor("img.map.tmp").Writes[I].Bytes = 10;
       }},
      {"its flush fails", [] { sim::CuesFor("img.map.tmp").FlushError = sim::kErrorDiskFull; }},
      {"the move fails", [] { sim::CuesFor("img.map").MoveError = sim::kErrorAccessDenied; }},
      {"the mapfile's name is no file",
       [] { sim::CuesFor("img.map").ReplaceError = sim::kErrorAccessDenied; }},
  };
  for (const Case& C : Cases) {
    ResetChecked();
    sim::AddFile("img.map", std::vector<uint8_t>(kOld, kOld + strlen(kOld)));
    C.Cue();
    sim::Run R = Child([] {
      IMAGE I;
      StartImage(&I, 1000);
      MAPFILE& Map = I.Map;
      I.Mark(0, 500, '+');
      return SaveMapfile(&Map) ? 1 : 0;
    });
    Runs.pop_back();
    EXPECT_EQ(R.ExitStatus, 0) << C.Name;
    EXPECT_EQ(Text(R.Sim, "img.map"), kOld) << C.Name;
    EXPECT_EQ(R.Sim.Files.count("img.map.tmp"), 0u) << C.Name;
    EXPECT_EQ(R.Out.find(std::string(kOpened) + "\nFailed to save mapfile img.map: GetLastError "),
              0u)
        << C.Name << ": " << R.Out;
    EXPECT_EQ(R.Out.find("Failed", 60), std::string::npos) << C.Name << ": reported twice";
    for (const std::string& M : R.Sim.Misuse) ADD_FAILURE() << C.Name << ": " << M;
  }
}

TEST_F(Mapfile, ImageThatFailsToFlushFreezesTheMapfile) {
  sim::Run R = Child([] {
    IMAGE I;
    StartImage(&I, 1000);
    MAPFILE& Map = I.Map;
    I.Mark(0, 500, '+');
    sim::CuesFor("img").FlushError = sim::kErrorDiskFull;
    if (SaveMapfile(&Map)) return 1;
    sim::CuesFor("img").FlushError = 0;
    I.Mark(500, 500, '+');
    if (SaveMapfile(&Map)) return 2;
    // A flush that works now does not bring back what the failed one lost.
    return FinishDumpFile(&I.Dump) ? 3 : 0;
  });
  ASSERT_EQ(R.ExitStatus, 0);
  EXPECT_EQ(R.Out, std::string(kOpened) +
                       "\nMapfile img.map no longer updated: the image could not be flushed\n"
                       "Failed to flush dump file: GetLastError 112 There is not enough space "
                       "on the disk.\r\n");
  // The one from the start, claiming nothing.
  EXPECT_EQ(Statuses(Parsed(R.Sim, "img.map")), "0:1000? ");
  EXPECT_EQ(CallsOf<sim::MoveFileExCall>(R).size(), 1u);
}

// Windows 95, 98 and Me have no MoveFileExA: the old mapfile goes first.
TEST_F(Mapfile, NinetyEightReplacesByDeleteAndMove) {
  sim::SetVersion(sim::kVersion98);
  sim::AddFile("img.map", std::vector<uint8_t>(kOld, kOld + strlen(kOld)));
  sim::Run R = Child([] {
    IMAGE I;
    StartImage(&I, 1000);
    MAPFILE& Map = I.Map;
    I.Mark(0, 1000, '+');
    return SaveMapfile(&Map) ? 0 : 1;
  });
  ASSERT_EQ(R.ExitStatus, 0);
  EXPECT_EQ(R.Out, kOpened);
  EXPECT_EQ(Statuses(Parsed(R.Sim, "img.map")), "0:1000+ ");
  EXPECT_EQ(R.Sim.Files.count("img.map.tmp"), 0u);
  EXPECT_EQ(CallsOf<sim::MoveFileCall>(R).size(), 2u);
}

// Saves come once the reads have taken kSecondsPerSave, counted in the
// passes' own ticks, when a save is quick (here 500 ticks of 100,000 a
// second) and the record changed since the last one; without a counter
// only when asked.
TEST_F(Mapfile, SavesEverySecondOfReadingThatChangedTheRecord) {
  sim::SetFrequency(100000);
  sim::Run R = Child([] {
    auto Saves = [] {
      char Count = (char)('0' + sim::Observed().Of<sim::MoveFileExCall>().size());
      sim::Note(&Count, 1);
    };
    IMAGE I;
    OpenImage(&I);
    MAPFILE& Map = I.Map;
    I.Start(1000, 100000);
    const int64_t Due = 100000 * kSecondsPerSave;
    I.Mark(0, 10, '+');
    TickMapfile(&Map, Due - 1, 10);
    Saves();
    TickMapfile(&Map, 1, 20);
    Saves();
    if (Parsed(sim::Observed(), "img.map").CurrentPosition != 20) return 1;
    TickMapfile(&Map, Due - 1, 30);
    Saves();
    // Due, but nothing new to save.
    TickMapfile(&Map, 2, 40);
    Saves();
    I.Mark(10, 10, '-');
    TickMapfile(&Map, 1, 50);
    Saves();
    CloseHandle(I.Dump.hDumpFile);
    IMAGE Untimed;
    OpenImage(&Untimed);
    Untimed.Start(1000, 0);
    Untimed.Mark(0, 10, '+');
    TickMapfile(&Untimed.Map, INT64_MAX / 2, 40);
    Saves();
    return 0;
  });
  ASSERT_EQ(R.ExitStatus, 0);
  // The start's save, one when due and none before, none when the record
  // did not change, one when it did; without a counter, the start's only.
  EXPECT_EQ(R.Sim.Note, "122234");
}

// Whole runs of main: what the last mapfile says after each kind of run.
TEST_F(Mapfile, LastMapfileOfARun) {
  struct Case {
    const char* Name;
    std::function<void()> Setup;
    std::vector<std::string> Args;
    std::string Blocks;  // in sectors of 512 bytes: first:count status
    char Status;
    int64_t Position;    // sector
  };
  auto Small = [] { return sim::Disk(DRIVE_REMOVABLE, 4, 2, 2, 512); };
  const Case Cases[] = {
      {"clean drive", [&] { sim::AddDrive('A', Small()); }, {"A", "img"}, "0:16+ ", '+', 16},
      // Sector 9 unreadable; the rescue reads 10-11 as a track, then 8, and
      // 9 fails last.
      {"rescued cylinder",
       [&] {
         sim::Drive D = Small();
         D.BadSectors = {{9, 9}};
         sim::AddDrive('A', D);
       },
       {"A", "img"}, "0:9+ 9:1- 10:6+ ", '+', 10},
      // Cylinders 0, 1 and 3 fail; the key comes with the rescue's second
      // read: track 0-1 failed, 2-5 skipped after it, 6-7 read, cylinder 3
      // not reached; the status line at the sector after the read at hand.
      {"rescue stopped by a key",
       [&] {
         sim::Drive D = Small();
         D.BadSectors = {{1, 1}, {5, 5}, {13, 13}};
         sim::AddDrive('A', D);
         sim::KeyDuringRead(6, 'k');
       },
       {"A", "img"}, "0:2/ 2:4* 6:6+ 12:4* ", '*', 8},
      // The second read finds the key: '?' from the stop on.
      {"scan stopped by a key",
       [&] {
         sim::AddDrive('A', Small());
         sim::KeyDuringRead(2, 'k');
       },
       {"A", "img"}, "0:8+ 8:8? ", '?', 8},
      // The rescue's writes of sector 8 (at the failed track's edge, then
      // again among what was left) fail: what it read is not in the image,
      // so it stays '/'; the sectors after it are written and claimed.
      {"rescue write that fails",
       [&] {
         sim::Drive D = Small();
         D.BadSectors = {{9, 9}};
         sim::AddDrive('A', D);
         sim::CuesFor("img").Writes = {{4, {sim::kErrorDiskFull, 0}},
                                       {5, {sim::kErrorDiskFull, 0}}};
       },
       {"A", "img"}, "0:8+ 8:1/ 9:1- 10:6+ ", '+', 9},
      // The medium ends one sector into cylinder 2: the reads there succeed
      // short, and only what arrived is claimed.
      {"medium shorter than its geometry",
       [&] {
         sim::Drive D = Small();
         D.MediaBytes = 2 * 2048 + 512;
         sim::AddDrive('A', D);
       },
       {"A", "img"}, "0:9+ 9:7? ", '+', 16},
      // 13 sectors: the last read reaches past the drive, the map does not.
      {"partial last cylinder",
       [&] { sim::AddDrive('C', sim::HardDiskVolume(2, 2, 512, 3 * 2048 + 512)); },
       {"C", "img"}, "0:13+ ", '+', 16},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    ResetChecked();
    C.Setup();
    sim::Run R = Main(C.Args);
    ASSERT_TRUE(R.Sim.Files.count("img.map")) << R.Out;
    MAPFILE_CONTENTS Got = Parsed(R.Sim, "img.map");
    std::string Blocks;
    for (const MAP_BLOCK& B : Got.Blocks)
      Blocks += std::to_string(B.Position / 512) + ":" + std::to_string(B.Size / 512) + B.Status +
                " ";
    EXPECT_EQ(Blocks, C.Blocks);
    EXPECT_EQ(Got.CurrentStatus, C.Status);
    EXPECT_EQ(Got.CurrentPosition, C.Position * 512);
  }
}

// Scans of one-sector cylinders, every read and every save 500 ticks: the
// saves come every second of reads when they are quick, and after 99 times
// a save's time of reads when they are slow.
TEST_F(Mapfile, SavesArePacedByTheirOwnTime) {
  struct Case {
    const char* Name;
    int64_t Frequency;
    int64_t Reads;
    size_t Saves;  // the start's, those when due, the end's
  };
  const Case Cases[] = {
      {"quick saves: every 200 reads of 5 ms, not every 99", 100000, 2500, 1 + 12 + 1},
      {"slow saves: every 99 reads of 0.5 s, not every 2", 1000, 450, 1 + 4 + 1},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    ResetChecked();
    sim::AddDrive('A', sim::Disk(DRIVE_REMOVABLE, C.Reads, 1, 1, 512));
    sim::SetFrequency(C.Frequency);
    sim::Run R = Main({"A", "img"});
    ASSERT_EQ(R.ExitStatus, 0);
    EXPECT_EQ(CallsOf<sim::MoveFileExCall>(R).size(), C.Saves);
    EXPECT_EQ(Parsed(R.Sim, "img.map").Blocks.size(), 1u);
  }
}

// A run whose saves failed ends with a line that says how many and why,
// and fails; the scan itself still ran to its verdict.
TEST_F(Mapfile, FailedSavesFailTheRun) {
  sim::AddDrive('A', sim::Disk(DRIVE_REMOVABLE, 4, 2, 2, 512));
  sim::CuesFor("img.map").MoveError = sim::kErrorAccessDenied;
  sim::Run R = Main({"A", "img"});
  EXPECT_EQ(R.ExitStatus, 1) << R.Out;
  const std::string End = "\nMapfile img.map not saved at 2 of 2 saves: GetLastError 5 ";
  size_t At = R.Out.find(End);
  ASSERT_NE(At, std::string::npos) << R.Out;
  EXPECT_LT(R.Out.find("checked out OK"), At);
  EXPECT_EQ(R.Out.find("Hit a key to exit", At), R.Out.find('\n', At + 1) + 1) << R.Out;
}

}  // namespace
