// The dump image through whole runs of main, with the file operations
// failing on cue: what the image holds, what is printed, the exit status.
#include <algorithm>
#include <map>

#include "lines_copy.h"
#include "record/mapfile_text.h"
#include "sim_test.h"

namespace {

using Dump = SimTest;

const std::string kCheckingA = lines::Checking('A');
const std::string kSmallReport =
    lines::Report("Removeable Disk", "512", "2", "2", "4", "2048", "0.008", "8");
const std::string kSmallProgress[] = {
    lines::Progress("0", "15", "4.00", "0.03", "0:1"),
    lines::Progress("4", "15", "4.00", "0.03", "0:1"),
    lines::Progress("8", "15", "4.00", "0.03", "0:0"),
    lines::Progress("12", "15", "4.00", "0.03", "0:0"),
};
const std::string kOk = lines::CheckedOut("Removeable Disk");
const char* const kPrompt = lines::kPrompt;
const char kDiskFull[] = "There is not enough space on the disk.\r\n";

std::string AllProgress() {
  std::string Out;
  for (const std::string& P : kSmallProgress) Out += P;
  return Out;
}

std::vector<uint8_t> Bytes(const sim::Drive& D, uint64_t Offset, size_t Count) {
  return sim::DriveBytes(D, Offset, Count);
}

std::vector<uint8_t> Slice(const std::vector<uint8_t>& V, size_t From, size_t Count) {
  return std::vector<uint8_t>(V.begin() + From, V.begin() + From + Count);
}

std::vector<uint8_t> Zeros(size_t Count) { return std::vector<uint8_t>(Count, 0); }

// The byte ranges the mapfile Name claims '+', as "first-end " pieces.
std::string Claims(const sim::Run& R, const std::string& Name) {
  std::vector<uint8_t> B = R.Sim.Files.at(Name).Bytes();
  MAPFILE_CONTENTS Contents;
  std::string Error;
  EXPECT_TRUE(ParseMapfile(std::string(B.begin(), B.end()), &Contents, &Error)) << Error;
  std::string Out;
  for (const MAP_BLOCK& Block : Contents.Blocks)
    if (Block.Status == '+')
      Out += std::to_string(Block.Position) + "-" + std::to_string(Block.Position + Block.Size) +
             " ";
  return Out;
}

// The dump file's line and the mapfile's after it.
const std::string kDumpAndMap = std::string(lines::kDumpMode) + lines::MapfileMode("img.map");

// Calls of one operation on the image "img" alone (the mapfile beside it
// has its own).
template <class T>
std::vector<T> OnImage(const sim::Run& R) {
  std::vector<T> Out;
  for (const T& C : CallsOf<T>(R))
    if (C.Handle.Name == "img") Out.push_back(C);
  return Out;
}

TEST_F(Dump, ImageIsTheDriveCylinderByCylinder) {
  sim::Drive D = sim::AddDrive('A', Small());
  sim::Run R = Main({"A", "img"});
  ASSERT_EQ(R.ExitStatus, 0);
  EXPECT_EQ(R.Out, std::string(kCheckingA) + kDumpAndMap + kSmallReport + AllProgress() + kOk +
                       kPrompt);
  EXPECT_EQ(R.Sim.Files.at("img").Bytes(), Bytes(D, 0, 8192));

  sim::CreateFileCall Open = CallsOf<sim::CreateFileCall>(R).at(0);
  EXPECT_EQ(Open.Name, "img");
  EXPECT_EQ(Open.Access, (DWORD)(GENERIC_READ | GENERIC_WRITE));
  EXPECT_EQ(Open.Share, 0u);
  EXPECT_FALSE(Open.Security);
  EXPECT_EQ(Open.Disposition, (DWORD)OPEN_ALWAYS);
  EXPECT_EQ(Open.Flags, (DWORD)(FILE_FLAG_NO_BUFFERING | FILE_FLAG_SEQUENTIAL_SCAN));
  EXPECT_FALSE(Open.Template);
  std::vector<sim::WriteFileCall> Writes = OnImage<sim::WriteFileCall>(R);
  ASSERT_EQ(Writes.size(), 4u);
  for (int K = 0; K < 4; K++) EXPECT_EQ(Writes[K].Position, 2048u * K);

  // Each write lies inside its pass's timed interval; the image is flushed
  // after the last write, and the file is never closed. The mapfile is
  // saved (after a flush of the image) before the first read and after the
  // last, each save timed.
  std::vector<std::string> Order =
      R.Sim.Sequence({"GetLastError", "SetLastError", "SetFilePointer", "SetConsoleTitleA",
                      "_kbhit", "GetVersion", "GetDriveTypeA", "DeviceIoControl",
                      "QueryPerformanceFrequency", "CreateFileA", "VirtualAlloc",
                      "GetLocalTime", "GetImageKind", "GetFileAttributesA"});
  std::vector<std::string> Pass = {"QueryPerformanceCounter", "ReadFile", "WriteFile",
                                   "QueryPerformanceCounter"};
  std::vector<std::string> Save = {"QueryPerformanceCounter", "FlushFileBuffers",
                                   "CreateFreshFileA",        "WriteFile",
                                   "FlushFileBuffers",        "CloseHandle",
                                   "CheckReplaceableA",       "MoveFileExA",
                                   "QueryPerformanceCounter"};
  // Before the first save, the look for an earlier run's mapfile to go on
  // from (there is none).
  std::vector<std::string> Expected = {"CheckReplaceableA"};
  Expected.insert(Expected.end(), Save.begin(), Save.end());
  for (int K = 0; K < 4; K++) Expected.insert(Expected.end(), Pass.begin(), Pass.end());
  Expected.insert(Expected.end(), Save.begin(), Save.end());
  Expected.insert(Expected.end(), {"FlushFileBuffers", "VirtualFree", "CloseHandle", "_getch"});
  EXPECT_EQ(Order, Expected);
  for (const sim::CloseHandleCall& C : CallsOf<sim::CloseHandleCall>(R))
    EXPECT_NE(C.Handle.Name, "img");
  EXPECT_EQ(CallsOf<sim::CloseHandleCall>(R).back().Handle.Name, "\\\\.\\A:");
}

TEST_F(Dump, PreSizeSetsTheLengthThenWritesFromZero) {
  sim::AddDrive('C', sim::HardDiskVolume(1, 1, 512, 512));
  sim::Run R = Main({"C", "!img"});
  ASSERT_EQ(R.ExitStatus, 0);
  EXPECT_EQ(R.Out,
            "Checking C: as '\\\\.\\C:'\n"
            "Space for the dump file will be allocated at startup\n"
            "Operating in dump file mode\n"
            "Mapfile img.map\n"
            "Hard Drive has 512 bytes per sector\n1 sectors per track\n1 tracks per cylinder\n "
            "\nHard Drive has 1 cylinders of 512 bytes = 0.000MB (0KB) total \n"
            "Set dump file size to 512 (0x200) 0:200...OK\n"
            "0/0 Ok ( 1.00KB/sec = 0.01x speed ) 0:0 to go          \r"
            "\n\nHard Drive checked out OK\nHit a key to exit....\n");
  EXPECT_EQ(R.Sim.Files.at("img").Bytes(), sim::DriveBytes(sim::GetDrive('C'), 0, 512));
  std::vector<sim::SetFilePointerCall> Seeks = CallsOf<sim::SetFilePointerCall>(R);
  // To the size, then back to 0 without a high part.
  ASSERT_GE(Seeks.size(), 3u);
  EXPECT_EQ(Seeks[0].Handle.Name, "img");
  EXPECT_EQ(Seeks[0].Low, 512u);
  EXPECT_TRUE(Seeks[0].HighGiven);
  EXPECT_EQ(Seeks[0].HighIn, 0u);
  EXPECT_EQ(Seeks[0].Method, (DWORD)FILE_BEGIN);
  EXPECT_EQ(CallsOf<sim::SetEndOfFileCall>(R).at(0).Position, 512u);
  EXPECT_EQ(Seeks[1].Low, 0u);
  EXPECT_FALSE(Seeks[1].HighGiven);
  EXPECT_EQ(Seeks[1].Method, (DWORD)FILE_BEGIN);
  std::vector<std::string> Order = R.Sim.Sequence();
  auto SizedAt = std::find(Order.begin(), Order.end(), "SetEndOfFile");
  auto FirstRead = std::find(Order.begin(), Order.end(), "ReadFile");
  EXPECT_LT(SizedAt, FirstRead);
}

TEST_F(Dump, PreSizeLineShowsBothHalvesOfA64BitSize) {
  sim::Drive D = sim::AddDrive('C', sim::HardDiskVolume(1, 1, 512, (1LL << 32) + 512));
  sim::TypeAhead('x');
  sim::Run R = Main({"C", "!img"});
  ASSERT_EQ(R.ExitStatus, 0);
  EXPECT_NE(R.Out.find("total \nSet dump file size to 4294967808 (0x100000200) 1:200...OK\n0/"),
            std::string::npos)
      << R.Out;
  const sim::File& F = R.Sim.Files.at("img");
  EXPECT_EQ(F.Length, (1ull << 32) + 512);
  EXPECT_EQ(Slice(F.Data, 0, 512), Bytes(D, 0, 512));
}

TEST_F(Dump, ExistingFileIsCutOnlyWhenPreSized) {
  struct Case {
    const char* Argument;
    size_t Length;
  } Cases[] = {{"old.img", 20000}, {"!old.img", 8192}};
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Argument);
    ResetChecked();
    sim::Drive D = sim::AddDrive('A', Small());
    sim::AddFile("old.img", std::vector<uint8_t>(20000, 0x77));
    sim::Run R = Main({"A", C.Argument});
    ASSERT_EQ(R.ExitStatus, 0);
    std::vector<uint8_t> Image = R.Sim.Files.at("old.img").Bytes();
    ASSERT_EQ(Image.size(), C.Length);
    EXPECT_EQ(Slice(Image, 0, 8192), Bytes(D, 0, 8192));
    EXPECT_EQ(Slice(Image, 8192, C.Length - 8192), std::vector<uint8_t>(C.Length - 8192, 0x77));
  }
}

TEST_F(Dump, FailedPreSizeIsReportedAndTheScanGoesOn) {
  struct Case {
    const char* Name;
    DWORD Error;
    std::string Report;
  } Cases[] = {
      {"with text", sim::kErrorDiskFull, std::string("GetLastError 112 ") + kDiskFull},
      {"without text", 0x20001234u, "GetLastError 536875572 (no system text for this error)\n"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    ResetChecked();
    sim::Drive D = sim::AddDrive('A', Small());
    sim::CuesFor("img").SetEndError = C.Error;
    sim::Run R = Main({"A", "!img"});
    ASSERT_EQ(R.ExitStatus, 0);
    EXPECT_EQ(R.Out, std::string(kCheckingA) +
                         "Space for the dump file will be allocated at startup\n" +
                         kDumpAndMap + kSmallReport +
                         "Set dump file size to 8192 (0x2000) 0:2000...Fail\n" +
                         C.Report + AllProgress() + kOk + kPrompt);
    EXPECT_EQ(R.Sim.Files.at("img").Bytes(), Bytes(D, 0, 8192));
    std::vector<sim::FormatMessageCall> Format = CallsOf<sim::FormatMessageCall>(R);
    ASSERT_EQ(Format.size(), 1u);
    EXPECT_EQ(Format[0].Flags, 0x1300u);
    EXPECT_FALSE(Format[0].Source);
    EXPECT_EQ(Format[0].MessageId, C.Error);
    EXPECT_EQ(Format[0].LanguageId, 0x400u);
    EXPECT_EQ(Format[0].Size, 0u);
    EXPECT_FALSE(Format[0].Arguments);
    // Freed when there was a text, untouched when there was none.
    EXPECT_EQ(CallsOf<sim::LocalFreeCall>(R).size(), C.Error == sim::kErrorDiskFull ? 1u : 0u);
  }
}

struct NameCase {
  const char* Name;
  std::string Argument;
  std::string Messages;  // between the Checking line and the report
  const char* File;      // the file that ends up with the image, or null
  int ExitStatus;        // 1 when an image was asked for and none could be opened
};

// The reason after a dump file that did not open, as the simulation says it.
const std::string kPathNotFound = "GetLastError 3 The system cannot find the path specified.\r\n";

// Failure messages name the case, not its bytes.
void PrintTo(const NameCase& C, std::ostream* Os) { *Os << C.Name; }

class DumpName : public SimTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(DumpName, SecondArgumentNamesTheFile) {
  const NameCase& C = GetParam();
  sim::Drive D = sim::AddDrive('A', Small());
  sim::CuesFor("missing/x.img").OpenError = sim::kErrorPathNotFound;
  sim::Run R = Main({"A", C.Argument});
  EXPECT_EQ(R.ExitStatus, C.ExitStatus);
  EXPECT_EQ(R.Out.substr(0, R.Out.find(kSmallReport)), kCheckingA + C.Messages);
  // The scan runs all the same.
  EXPECT_NE(R.Out.find(kOk + kPrompt), std::string::npos) << R.Out;
  if (C.File != nullptr) {
    EXPECT_EQ(R.Sim.Files.at(C.File).Bytes(), Bytes(D, 0, 8192));
  } else {
    EXPECT_TRUE(R.Sim.Files.empty());
    EXPECT_TRUE(CallsOf<sim::WriteFileCall>(R).empty());
    EXPECT_TRUE(CallsOf<sim::SetEndOfFileCall>(R).empty());
    EXPECT_EQ(R.Out.find("Set dump file size"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, DumpName,
    ::testing::Values(
        NameCase{"Empty", "", "", nullptr, 0},
        NameCase{"LoneBang", "!",
                 "Space for the dump file will be allocated at startup\nFailed to open dumpfile \n" +
                     kPathNotFound,
                 nullptr, 1},
        NameCase{"TwoBangs", "!!name",
                 "Space for the dump file will be allocated at startup\n"
                 "Operating in dump file mode\n"
                 "Mapfile !name.map\n",
                 "!name", 0},
        NameCase{"CannotOpen", "missing/x.img",
                 "Failed to open dumpfile missing/x.img\n" + kPathNotFound, nullptr, 1},
        NameCase{"CannotOpenPreSized", "!missing/x.img",
                 "Space for the dump file will be allocated at startup\n"
                 "Failed to open dumpfile missing/x.img\n" + kPathNotFound,
                 nullptr, 1}),
    [](const ::testing::TestParamInfo<NameCase>& I) { return std::string(I.param.Name); });

// Sector 9 is bad: the read of cylinder 2 (sectors 8 to 11) delivers sector 8
// and fails. The image shows zeros for sector 9 alone (the rescue pass reads
// the others), never another cylinder's bytes.
TEST_F(Dump, FailedCylinderIsZerosAtItsOwnOffset) {
  sim::Drive D = Small();
  D.BadSectors = {{9, 9}};
  sim::AddDrive('A', D);
  sim::Run R = Main({"A", "img"});
  EXPECT_EQ(R.ExitStatus, 0);  // bad tracks, but a complete image
  EXPECT_NE(R.Out.find("\n**** Failed to read    8 ****\n"), std::string::npos);
  std::vector<uint8_t> Image = R.Sim.Files.at("img").Bytes();
  ASSERT_EQ(Image.size(), 8192u);
  EXPECT_EQ(Slice(Image, 0, 4608), Bytes(D, 0, 4608));
  EXPECT_EQ(Slice(Image, 4608, 512), Zeros(512));
  EXPECT_EQ(Slice(Image, 5120, 3072), Bytes(D, 5120, 3072));
}

// 3 cylinders and one sector: the last read delivers 512 of 2048 bytes.
TEST_F(Dump, ShortLastCylinderHasAZeroTail) {
  sim::Drive D = sim::AddDrive('C', sim::HardDiskVolume(2, 2, 512, 3 * 2048 + 512));
  sim::Run R = Main({"C", "img"});
  ASSERT_EQ(R.ExitStatus, 0);
  std::vector<uint8_t> Image = R.Sim.Files.at("img").Bytes();
  ASSERT_EQ(Image.size(), 8192u);
  EXPECT_EQ(Slice(Image, 0, 6656), Bytes(D, 0, 6656));
  EXPECT_EQ(Slice(Image, 6656, 1536), Zeros(1536));
}

// The same volume onto a target that ends with the drive: the padding of
// the last cylinder finds no room, but every byte of the drive does, and
// the image is complete.
TEST_F(Dump, TargetEndingWithTheDriveTakesTheWholeImage) {
  struct Case {
    const char* Name;
    std::map<int, sim::WriteCue> Writes;  // by WriteFile call; the 4th is the last cylinder
    int ExitStatus;
    const char* Report;  // before the last cylinder's progress text
  } Cases[] = {
      {"short at the drive's end", {{3, {0, 512}}}, 0, ""},
      {"refused whole, the drive's part taken", {{3, {sim::kErrorDiskFull, 0}}}, 0, ""},
      {"short before the drive's end, the rest taken", {{3, {0, 256}}}, 0, ""},
      {"the drive's part refused too",
       {{3, {sim::kErrorDiskFull, 0}}, {4, {sim::kErrorDiskFull, 0}}},
       1,
       "\nFailed to write dump file at offset 6144: GetLastError 112 "
       "There is not enough space on the disk.\r\n"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    ResetChecked();
    sim::Drive D = sim::AddDrive('C', sim::HardDiskVolume(2, 2, 512, 3 * 2048 + 512));
    sim::CuesFor("img").Writes = C.Writes;
    sim::CuesFor("img").Alignment = 1;
    sim::Run R = Main({"C", "img"});
    EXPECT_EQ(R.ExitStatus, C.ExitStatus);
    EXPECT_NE(R.Out.find(std::string("0:0 to go          \r") + C.Report +
                         lines::Progress("12", "12", "4.00", "0.03", "0:0") +
                         lines::CheckedOut("Hard Drive") +
                         (C.ExitStatus ? "1 cylinder(s) missing from the dump file\n" : "") +
                         lines::kPrompt),
              std::string::npos)
        << R.Out;
    if (C.ExitStatus == 0) {
      std::vector<uint8_t> Image = R.Sim.Files.at("img").Bytes();
      ASSERT_GE(Image.size(), 6656u);
      EXPECT_EQ(Slice(Image, 0, 6656), Bytes(D, 0, 6656));
    }
  }
}

// The medium ends one sector into cylinder 2 although the geometry says
// four cylinders (an odd medium, or a device that shrank during the scan):
// both reads there succeed short, and what they did not deliver must not
// repeat the cylinder before.
TEST_F(Dump, BytesAShortReadDidNotDeliverAreZerosOnEveryCylinder) {
  sim::Drive D = Small();
  D.MediaBytes = 2 * 2048 + 512;
  sim::AddDrive('A', D);
  sim::Run R = Main({"A", "img"});
  EXPECT_EQ(R.ExitStatus, 0);
  EXPECT_NE(R.Out.find(kOk), std::string::npos);
  std::vector<uint8_t> Image = R.Sim.Files.at("img").Bytes();
  ASSERT_EQ(Image.size(), 8192u);
  EXPECT_EQ(Slice(Image, 0, 4608), Bytes(D, 0, 4608));
  EXPECT_EQ(Slice(Image, 4608, 3584), Zeros(3584));
}

TEST_F(Dump, FirstFailedWriteIsReportedAndTheRestCounted) {
  sim::Drive D = sim::AddDrive('A', Small());
  sim::CuesFor("img").Writes = {{1, {sim::kErrorDiskFull, 0}}, {2, {sim::kErrorDiskFull, 0}}};
  sim::Run R = Main({"A", "img"});
  EXPECT_EQ(R.ExitStatus, 1);
  EXPECT_EQ(R.Out, std::string(kCheckingA) + kDumpAndMap + kSmallReport + kSmallProgress[0] +
                       "\nFailed to write dump file at offset 2048: GetLastError 112 " +
                       kDiskFull + kSmallProgress[1] + kSmallProgress[2] + kSmallProgress[3] +
                       kOk + "2 cylinder(s) missing from the dump file\n" + kPrompt);
  // The cylinder after the gap still lands at its own offset.
  std::vector<uint8_t> Image = R.Sim.Files.at("img").Bytes();
  ASSERT_EQ(Image.size(), 8192u);
  EXPECT_EQ(Slice(Image, 0, 2048), Bytes(D, 0, 2048));
  EXPECT_EQ(Slice(Image, 2048, 4096), Zeros(4096));
  EXPECT_EQ(Slice(Image, 6144, 2048), Bytes(D, 6144, 2048));
  // The mapfile claims only what the image took.
  EXPECT_EQ(Claims(R, "img.map"), "0-2048 6144-8192 ");
}

TEST_F(Dump, ShortWriteIsReportedWithItsCount) {
  sim::Drive D = sim::AddDrive('A', Small());
  sim::CuesFor("img").Writes = {{1, {0, 1024}}};
  sim::Run R = Main({"A", "img"});
  EXPECT_EQ(R.ExitStatus, 1);
  EXPECT_EQ(R.Out, std::string(kCheckingA) + kDumpAndMap + kSmallReport + kSmallProgress[0] +
                       "\nShort write to dump file at offset 2048: 1024 of 2048 bytes\n" +
                       kSmallProgress[1] + kSmallProgress[2] + kSmallProgress[3] + kOk +
                       "1 cylinder(s) missing from the dump file\n" + kPrompt);
  std::vector<uint8_t> Image = R.Sim.Files.at("img").Bytes();
  ASSERT_EQ(Image.size(), 8192u);
  EXPECT_EQ(Slice(Image, 0, 3072), Bytes(D, 0, 3072));
  EXPECT_EQ(Slice(Image, 3072, 1024), Zeros(1024));
  EXPECT_EQ(Slice(Image, 4096, 4096), Bytes(D, 4096, 4096));
}

// A cylinder that cannot be positioned is not written at the wrong place.
TEST_F(Dump, FailedPositioningCountsAsAFailedWrite) {
  sim::Drive D = sim::AddDrive('A', Small());
  sim::CuesFor("img").FailingSeeks = {2};
  sim::Run R = Main({"A", "img"});
  EXPECT_EQ(R.ExitStatus, 1);
  EXPECT_NE(R.Out.find("\nFailed to write dump file at offset 4096: GetLastError 87 "
                       "The parameter is incorrect.\r\n"),
            std::string::npos)
      << R.Out;
  EXPECT_NE(R.Out.find(std::string(kOk) + "1 cylinder(s) missing from the dump file\n" + kPrompt),
            std::string::npos);
  EXPECT_EQ(OnImage<sim::WriteFileCall>(R).size(), 3u);
  std::vector<uint8_t> Image = R.Sim.Files.at("img").Bytes();
  EXPECT_EQ(Slice(Image, 6144, 2048), Bytes(D, 6144, 2048));
}

// The first flush is the one before the mapfile's first save: no mapfile
// is written then, and the failure shows at the end as before.
TEST_F(Dump, FailedFlushIsReportedAndMakesTheImageIncomplete) {
  sim::AddDrive('A', Small());
  sim::CuesFor("img").FlushError = sim::kErrorAccessDenied;
  sim::Run R = Main({"A", "img"});
  EXPECT_EQ(R.ExitStatus, 1);
  EXPECT_EQ(R.Out, std::string(kCheckingA) + kDumpAndMap + kSmallReport +
                       "\nMapfile img.map no longer updated: the image could not be flushed\n" +
                       AllProgress() + kOk +
                       "Failed to flush dump file: GetLastError 5 Access is denied.\r\n" + kPrompt);
  EXPECT_EQ(R.Sim.Files.count("img.map"), 0u);
}

// Stopped after the second read: the image ends with that cylinder, and is
// flushed all the same.
TEST_F(Dump, KeyStopLeavesTheCylindersReadSoFar) {
  struct Case {
    const char* Argument;
    size_t Length;
  } Cases[] = {{"img", 4096}, {"!img", 8192}};
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Argument);
    ResetChecked();
    sim::Drive D = sim::AddDrive('A', Small());
    sim::KeyDuringRead(2, 'x');
    sim::Run R = Main({"A", C.Argument});
    EXPECT_EQ(R.ExitStatus, 0);
    EXPECT_NE(R.Out.find(std::string(kSmallProgress[1]) + "\nAborting....\n"), std::string::npos);
    std::vector<uint8_t> Image = R.Sim.Files.at("img").Bytes();
    ASSERT_EQ(Image.size(), C.Length);
    EXPECT_EQ(Slice(Image, 0, 4096), Bytes(D, 0, 4096));
    EXPECT_EQ(OnImage<sim::WriteFileCall>(R).size(), 2u);
    // Before each of the mapfile's two saves, and at the end.
    EXPECT_EQ(OnImage<sim::FlushFileBuffersCall>(R).size(), 3u);
  }
}

}  // namespace
