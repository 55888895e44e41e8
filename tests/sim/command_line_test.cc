// main up to the drive's open: the usage and drive listing, the Checking
// line and how the arguments are taken.
#include "sim_test.h"

namespace {

using CommandLine = SimTest;

sim::Drive Listed(UINT Kind, const std::string& Target) {
  sim::Drive D = sim::Disk(Kind, 80, 2, 18, 512);
  D.DosTarget = Target;
  return D;
}

TEST_F(CommandLine, ListsEveryDriveWithKindMarkerAndTarget) {
  sim::AddDrive('A', Listed(DRIVE_REMOVABLE, "\\Device\\Floppy0"));
  sim::AddDrive('C', Listed(DRIVE_FIXED, "\\Device\\HarddiskVolume1"));
  sim::AddDrive('D', Listed(DRIVE_FIXED, "\\Device\\HarddiskVolume2"));
  sim::AddDrive('E', Listed(DRIVE_CDROM, "\\Device\\CdRom0"));
  sim::AddDrive('G', Listed(DRIVE_UNKNOWN, "\\Device\\Odd"));
  sim::AddDrive('H', Listed(DRIVE_RAMDISK, "\\Device\\Ramdisk"));
  sim::AddDrive('K', Listed(9, "\\Device\\Strange"));
  sim::AddDrive('M', Listed(DRIVE_REMOTE, "\\Device\\LanmanRedirector\\;M:0\\server\\share"));
  sim::AddDrive('P', Listed(DRIVE_FIXED, "\\Device\\HarddiskVolume3")).DosQueryError =
      sim::kErrorAccessDenied;
  // 98 characters and two zeros fill the 100-character buffer; one more
  // does not fit and the query fails.
  sim::AddDrive('T', Listed(DRIVE_REMOVABLE, "\\" + std::string(97, 't')));
  sim::AddDrive('U', Listed(DRIVE_REMOVABLE, "\\" + std::string(98, 'u')));

  sim::Run R = Main({});
  EXPECT_EQ(R.ExitStatus, 1);
  EXPECT_EQ(R.Out,
            "Usage SPINCHK <DriveLetter> [DumpFile] - where DriveLetter is one of\n"
            "A: - Removeable Disk  (\\Device\\Floppy0)\n"
            "C: - Hard Drive * (\\Device\\HarddiskVolume1)\n"
            "D: - Hard Drive * (\\Device\\HarddiskVolume2)\n"
            "E: -   CD-Rom  (\\Device\\CdRom0)\n"
            "G: - Unknown Disk  (\\Device\\Odd)\n"
            "H: - Ram Disk  (\\Device\\Ramdisk)\n"
            "K: - Unknown Disk  (\\Device\\Strange)\n"
            "M: - Remote Disk ** (\\Device\\LanmanRedirector\\;M:0\\server\\share)\n"
            "P: - Hard Drive * ()\n"
            "T: - Removeable Disk  (\\" + std::string(97, 't') + ")\n"
            "U: - Removeable Disk  ()\n"
            "*  Hard drives require administrative rights to test except on Windows 9x or Me\n"
            "** Remote drives can't be tested\n"
            "If you specify a dumpfile, an image of the disk will be written to it\n");

  // The frequency comes first; every letter is asked for its kind, in
  // order; only listed drives for their target; nothing is opened.
  EXPECT_EQ(R.Sim.Sequence().at(0), "QueryPerformanceFrequency");
  std::vector<sim::GetDriveTypeCall> Kinds = CallsOf<sim::GetDriveTypeCall>(R);
  ASSERT_EQ(Kinds.size(), 26u);
  for (int I = 0; I < 26; I++) EXPECT_EQ(Kinds[I].Root, std::string(1, (char)('A' + I)) + ":\\");
  std::vector<sim::QueryDosDeviceCall> Targets = CallsOf<sim::QueryDosDeviceCall>(R);
  ASSERT_EQ(Targets.size(), 11u);
  EXPECT_EQ(Targets[0].Device, "A:");
  EXPECT_EQ(Targets[0].Max, 100u);
  EXPECT_TRUE(CallsOf<sim::CreateFileCall>(R).empty());
}

TEST_F(CommandLine, FootnotesOnlyForKindsListed) {
  struct Case {
    std::vector<UINT> Kinds;
    const char* Footnotes;
  } Cases[] = {
      {{DRIVE_REMOVABLE, DRIVE_CDROM}, ""},
      {{DRIVE_REMOTE, DRIVE_REMOTE}, "** Remote drives can't be tested\n"},
      {{DRIVE_FIXED, DRIVE_FIXED, DRIVE_FIXED},
       "*  Hard drives require administrative rights to test except on Windows 9x or Me\n"},
  };
  for (const Case& C : Cases) {
    ResetChecked();
    std::string Expected = "Usage SPINCHK <DriveLetter> [DumpFile] - where DriveLetter is one of\n";
    char Letter = 'C';
    for (UINT Kind : C.Kinds) {
      sim::Drive& D = sim::AddDrive(Letter, Listed(Kind, "x"));
      (void)D;
      const char* Name = Kind == DRIVE_REMOTE  ? "Remote Disk **"
                         : Kind == DRIVE_FIXED ? "Hard Drive *"
                         : Kind == DRIVE_CDROM ? "  CD-Rom "
                                               : "Removeable Disk ";
      Expected += std::string(1, Letter) + ": - " + Name + " (x)\n";
      Letter++;
    }
    Expected += C.Footnotes;
    Expected += "If you specify a dumpfile, an image of the disk will be written to it\n";
    sim::Run R = Main({});
    EXPECT_EQ(R.ExitStatus, 1);
    EXPECT_EQ(R.Out, Expected);
  }
}

// Why Q: (or the empty name) did not open, as the simulation says it.
const std::string kNotFound = "GetLastError 2 The system cannot find the file specified.\r\n";

struct ArgumentCase {
  const char* Name;
  std::vector<std::string> Args;
  std::string Out;
  const char* Opened;  // the drive path OpenDrive tried
};

// Failure messages name the case, not its bytes.
void PrintTo(const ArgumentCase& C, std::ostream* Os) { *Os << C.Name; }

class Arguments : public SimTest, public ::testing::WithParamInterface<ArgumentCase> {};

// Q: has no drive, so each run ends at the open, showing what main handed on.
TEST_P(Arguments, OnlyTheFirstCharacterNamesTheDrive) {
  const ArgumentCase& C = GetParam();
  sim::AddFile("old.img", std::vector<uint8_t>(1000, 0x77));
  sim::Run R = Main(C.Args);
  EXPECT_EQ(R.ExitStatus, 1);
  EXPECT_EQ(R.Out, C.Out);
  std::vector<sim::CreateFileCall> Opens = CallsOf<sim::CreateFileCall>(R);
  ASSERT_FALSE(Opens.empty());
  EXPECT_EQ(Opens.back().Name, C.Opened);
  // A dump file is opened before the drive and left as it was.
  if (C.Args.size() >= 2) {
    ASSERT_EQ(Opens.size(), 2u);
    EXPECT_EQ(Opens[0].Name, C.Args[1]);
    EXPECT_EQ(R.Sim.Files.at(C.Args[1]).Bytes(),
              C.Args[1] == "old.img" ? std::vector<uint8_t>(1000, 0x77) : std::vector<uint8_t>());
  }
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, Arguments,
    ::testing::Values(
        ArgumentCase{"Letter", {"Q"},
                     "Checking Q: as '\\\\.\\Q:'\nFailed to open \\\\.\\Q:\n" + kNotFound,
                     "\\\\.\\Q:"},
        ArgumentCase{"LetterAndMore", {"Q:\\windows"},
                     "Checking Q: as '\\\\.\\Q:'\nFailed to open \\\\.\\Q:\n" + kNotFound, "\\\\.\\Q:"},
        ArgumentCase{"LowerCase", {"q"},
                     "Checking q: as '\\\\.\\q:'\nFailed to open \\\\.\\q:\n" + kNotFound,
                     "\\\\.\\q:"},
        ArgumentCase{"NotALetter", {"1"},
                     "Checking 1: as '\\\\.\\1:'\nFailed to open \\\\.\\1:\n" + kNotFound, "\\\\.\\1:"},
        ArgumentCase{"Empty", {""}, "Failed to open \\\\.\\\n" + kNotFound, "\\\\.\\"},
        ArgumentCase{"EmptyWithDumpFile", {"", "new.img"},
                     "Operating in dump file mode\nFailed to open \\\\.\\\n" + kNotFound, "\\\\.\\"},
        ArgumentCase{"DumpFileAfterChecking", {"Q", "new.img", "ignored"},
                     "Checking Q: as '\\\\.\\Q:'\nOperating in dump file mode\n"
                     "Failed to open \\\\.\\Q:\n" + kNotFound,
                     "\\\\.\\Q:"},
        ArgumentCase{"ExistingDumpFileUntouched", {"Q", "old.img"},
                     "Checking Q: as '\\\\.\\Q:'\nOperating in dump file mode\n"
                     "Failed to open \\\\.\\Q:\n" + kNotFound,
                     "\\\\.\\Q:"}),
    [](const ::testing::TestParamInfo<ArgumentCase>& I) { return std::string(I.param.Name); });

TEST_F(CommandLine, CheckingLineAsksForTheKindOfTheLetterAsTyped) {
  sim::Run R = Main({"q"});
  std::vector<sim::GetDriveTypeCall> Kinds = CallsOf<sim::GetDriveTypeCall>(R);
  ASSERT_EQ(Kinds.size(), 2u);  // main's, then OpenDrive's
  EXPECT_EQ(Kinds[0].Root, "q:\\");
  EXPECT_EQ(R.Sim.Sequence().at(0), "QueryPerformanceFrequency");
}

// With an empty first argument main never asks for a kind, so the report
// and the verdict name the drive as a CD-ROM whatever it is.
TEST_F(CommandLine, EmptyFirstArgumentKeepsCdromAsKind) {
  sim::AddDrive('\0', sim::Floppy144());
  sim::Run R = Main({""});
  ASSERT_EQ(R.ExitStatus, 0) << R.Out;
  EXPECT_EQ(R.Out.find("Removeable Disk has 512 bytes per sector\n"), 0u);
  EXPECT_NE(R.Out.find("\nCD-Rom has 80 cylinders of 18432 bytes = 1.406MB (1440KB) total \n"),
            std::string::npos);
  EXPECT_NE(R.Out.find("\n\nCD-Rom checked out OK\n"), std::string::npos);
  EXPECT_EQ(CallsOf<sim::GetDriveTypeCall>(R).size(), 1u);
}

}  // namespace
