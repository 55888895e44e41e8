// The options before the drive: what each prints, where, and the exit
// status; and that the arguments after them keep their meaning.
#include "sim_test.h"

namespace {

using Options = SimTest;

const std::string kListing =
    "Usage SPINCHK <DriveLetter> [DumpFile] - where DriveLetter is one of\n"
    "C: - Hard Drive * (\\Device\\HarddiskVolume1)\n"
    "*  Hard drives require administrative rights to test except on Windows 9x or Me\n"
    "If you specify a dumpfile, an image of the disk will be written to it\n";
// The help, exactly: the device path form first, the usage and the listing
// as they are, then what a rescue needs to know.
const std::string kHelp =
    "Usage SPINCHK /dev/DEVICE [DumpFile] - a disk or a partition, e.g. /dev/sdb\n" + kListing +
    "A \"!\" before DumpFile (!image.raw) sizes the file to the drive first.\n"
    "Beside DumpFile the run keeps DumpFile.map, which says what the image holds.\n"
    "A second run with the same DumpFile goes on from it, reading only what is\n"
    "missing; to start afresh, remove DumpFile.map.\n"
    "Options, before the drive:\n"
    "  -h, --help       this text\n"
    "  -V, --version    the version\n"
    "  --retries=N      retry the unreadable sectors N times (0)\n"
    "Exit status: 0 after a scan, whatever it found, also one stopped by a key;\n"
    "1 after the listing, an error, or an image that could not be written whole;\n"
    "128+N after signal N (130 for Ctrl-C), once all that was read is saved.\n"
    "More in the manual page: man spinchk\n";
const std::string kVersion = std::string("spinchk ") + SPINCHK_VERSION + "\n";

std::string Complaint(const std::string& What) {
  return "spinchk: " + What + "\nTry 'spinchk --help' for more information.\n";
}

TEST_F(Options, EachOptionPrintsItsTextAndEndsTheRun) {
  AllowStderr = true;  // the complaints go there, and are checked below
  struct CASE {
    std::vector<std::string> Args;
    int Status;
    std::string Out;
    std::string Err;
  } Cases[] = {
      {{"--help"}, 0, kHelp, ""},
      {{"-h"}, 0, kHelp, ""},
      {{"-h", "C", "img"}, 0, kHelp, ""},  // the drive after it is not looked at
      {{"--version"}, 0, kVersion, ""},
      {{"-V"}, 0, kVersion, ""},
      {{"--version", "--help"}, 0, kVersion, ""},  // the first one counts
      {{"--bogus", "C"}, 1, "", Complaint("unrecognized option '--bogus'")},
      {{"--retries"}, 1, "", Complaint("option '--retries' requires an argument")},
      {{"--retries=", "C"}, 1, "",
       Complaint("invalid argument '' for '--retries' (a count from 0 to 1000)")},
      {{"--retries=2x", "C"}, 1, "",
       Complaint("invalid argument '2x' for '--retries' (a count from 0 to 1000)")},
      {{"--retries=1001", "C"}, 1, "",
       Complaint("invalid argument '1001' for '--retries' (a count from 0 to 1000)")},
      {{"--help=all"}, 1, "", Complaint("option '--help' doesn't allow an argument")},
      {{"-x"}, 1, "", Complaint("invalid option -- 'x'")},
      {{"-hV"}, 1, "", Complaint("unrecognized option '-hV'")},
      {{"--" + std::string(100, 'y')}, 1, "",
       Complaint("unrecognized option '--" + std::string(60, 'y') + "'")},
  };
  for (const CASE& C : Cases) {
    ResetChecked();
    sim::AddDrive('C', sim::HardDiskVolume(1, 1, 512, 512)).DosTarget = "\\Device\\HarddiskVolume1";
    sim::Run R = Main(C.Args);
    EXPECT_EQ(R.ExitStatus, C.Status) << C.Args[0];
    EXPECT_EQ(R.Out, C.Out) << C.Args[0];
    EXPECT_EQ(R.Err, C.Err) << C.Args[0];
    EXPECT_TRUE(CallsOf<sim::CreateFileCall>(R).empty()) << C.Args[0];
  }
}

// --retries=N takes a count up to 1000 and the run goes on with the drive.
TEST_F(Options, RetriesComeBeforeTheDrive) {
  for (const char* Retries : {"--retries=0", "--retries=1000"}) {
    ResetChecked();
    sim::AddDrive('C', sim::HardDiskVolume(1, 1, 512, 512));
    sim::Run R = Main({Retries, "C"});
    EXPECT_EQ(R.ExitStatus, 0) << Retries;
    const std::string Checking = "Checking C: as '\\\\.\\C:'\n";
    EXPECT_EQ(R.Out.substr(0, Checking.size()), Checking) << Retries;
  }
}

// "--" ends the options; a single "-" and anything after the drive are
// arguments as ever (the drive "-:", a dump file named "--help").
TEST_F(Options, ArgumentsAfterTheOptionsKeepTheirMeaning) {
  struct CASE {
    std::vector<std::string> Args;
    std::string OutStart;
  } Cases[] = {
      {{"--", "-"}, "Checking -: as '\\\\.\\-:'\nFailed to open \\\\.\\-:\n"},
      {{"-"}, "Checking -: as '\\\\.\\-:'\nFailed to open \\\\.\\-:\n"},
      {{"Q", "--help"}, "Checking Q: as '\\\\.\\Q:'\nOperating in dump file mode\n"},
      {{"--"}, "Usage SPINCHK <DriveLetter> [DumpFile] - where DriveLetter is one of\n"},
  };
  for (const CASE& C : Cases) {
    ResetChecked();
    sim::Run R = Main(C.Args);
    EXPECT_EQ(R.ExitStatus, 1) << C.Args[0];
    EXPECT_EQ(R.Out.substr(0, C.OutStart.size()), C.OutStart) << C.Args[0];
    EXPECT_EQ(R.Err, "") << C.Args[0];
  }
}

}  // namespace
