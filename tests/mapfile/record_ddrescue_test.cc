// The map record through the status changes of whole runs, and its text
// form as GNU ddrescue's own ddrescuelog reads it back.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "record/map_record.h"
#include "record/mapfile_text.h"
#include "tests/require_or_skip.h"

namespace {

// 6 cylinders of 2 tracks of 4 sectors of 512 bytes.
const int64_t kCylinder = 8, kTrack = 4, kSectors = 48;

// Gives one status character per sector: a run reaches to the start of the next one, and the last
// run to Extent. Marks at 0 ('+') and 8 ('?') with an Extent of 48 give 8 '+' and 40 '?'. How the
// record splits its runs does not show here, only what each sector holds.
std::string Expand(const MAP_RECORD& R) {
  std::string Out;
  for (size_t I = 0; I < R.Count; I++) {
    int64_t End = I + 1 < R.Count ? R.Marks[I + 1].Sector : R.Extent;
    Out.append((size_t)(End - R.Marks[I].Sector), R.Marks[I].Status);
  }
  return Out;
}

// What ddrescuelog says of a mapfile: its standard output, or why it failed.
std::string Ddrescuelog(const std::string& Arguments, const std::string& File) {
  // Standard error joins the output, so a complaint from the tool lands in the compared text and
  // shows in the test's message.
  std::string Command = "ddrescuelog " + Arguments + " '" + File + "' 2>&1";
  FILE* Pipe = popen(Command.c_str(), "r");
  if (Pipe == nullptr) return "popen failed";
  std::string Out;
  char Chunk[4096];
  size_t N;
  while ((N = fread(Chunk, 1, sizeof(Chunk), Pipe)) > 0) Out.append(Chunk, N);
  int Status = pclose(Pipe);
  // pclose returns a wait status, not the bare exit code: an exit with 1 reads "[exit 256]".
  if (Status != 0) Out += "[exit " + std::to_string(Status) + "]";
  return Out;
}

// The shell itself returns a nonzero status when it cannot find the command, so a missing tool
// gives false.
bool HaveDdrescuelog() { return system("ddrescuelog --version >/dev/null 2>&1") == 0; }

// The areas of each status from "ddrescuelog -t", in the order
// non-tried, rescued, non-trimmed, non-scraped, bad-sector.
std::string AreasOf(const std::string& Totals) {
  std::string Out;
  for (const char* Name : {"non-tried:", "rescued:", "non-trimmed:", "non-scraped:",
                           "bad-sector:"}) {
    size_t At = Totals.find(Name);
    // A search that starts at npos finds nothing, so the check below can wait until both searches
    // are done.
    size_t In = Totals.find(" in ", At);
    if (At == std::string::npos || In == std::string::npos) return "no totals in: " + Totals;
    // The 4 steps over " in "; atoll then skips padding blanks and stops after the digits.
    Out += std::to_string(atoll(Totals.c_str() + In + 4)) + " ";
  }
  return Out;
}

// The same, from the model: runs of each status.
std::string AreasOf(const std::string& Model, int) {
  // The unnamed int only tells this overload from the one above.
  std::string Out;
  // The order must match the names in the other overload, as the two strings are compared whole.
  // "8+ 8* 32?" gives "1 1 1 0 0 ", with the blank at the end in both.
  for (char Status : {'?', '+', '*', '/', '-'}) {
    int Runs = 0;
    for (size_t I = 0; I < Model.size(); I++)
      if (Model[I] == Status && (I == 0 || Model[I - 1] != Status)) Runs++;
    Out += std::to_string(Runs) + " ";
  }
  return Out;
}

// The sectors of one status in the model, one number a line, as
// "ddrescuelog -l" lists them.
std::string SectorsOf(const std::string& Model, char Status) {
  std::string Out;
  for (size_t I = 0; I < Model.size(); I++)
    if (Model[I] == Status) Out += std::to_string(I) + "\n";
  return Out;
}

// One change and its expected result. Change works on the record the steps before it left, while
// Model describes all 48 sectors, not just the changed ones.
struct Step {
  const char* What;
  std::function<void(MAP_RECORD*)> Change;
  std::string Model;  // the record afterwards, a status per sector
};

std::function<void(MAP_RECORD*)> Mark(int64_t First, int64_t Count, char Status) {
  // The arguments are captured by value because the table runs this long after Mark has returned.
  // A failed ASSERT_TRUE leaves only the lambda, not the test.
  return [=](MAP_RECORD* R) { ASSERT_TRUE(MarkMapRange(R, First, Count, Status)); };
}

// The cylinder's held '*' sectors become '+' once it is written.
std::function<void(MAP_RECORD*)> Written(int64_t Cylinder) {
  return [=](MAP_RECORD* R) {
    MAP_RANGE Held;
    int64_t End = (Cylinder + 1) * kCylinder;
    // Each search goes on behind the range just marked, so gaps stay as they are. For cylinder 1
    // at "5* 2- 1*", sectors 8 to 12 and then 15 become '+', and 13 and 14 keep '-'. The bound at
    // End matters for cylinder 3: the '*' run goes on into cylinder 4, which must stay '*'.
    for (int64_t From = Cylinder * kCylinder; FindMapRangeUpTo(R, From, End, "*", &Held);
         From = Held.First + Held.Count)
      ASSERT_TRUE(MarkMapRange(R, Held.First, Held.Count, '+'));
  };
}

std::string Repeat(const char* Parts) {
  // "8+ 4*" -> "++++++++****"
  std::string Out;
  for (const char* P = Parts; *P;) {
    char* End;
    long N = strtol(P, &End, 10);
    // strtol leaves End on the character right after the number, which is taken as the status, so
    // no blank may stand between them.
    Out.append((size_t)N, *End);
    P = End + 1;
    while (*P == ' ') P++;
  }
  return Out;
}

// A sequence that starts from a fresh record; its steps only make sense in their order.
struct RUN_STEPS {
  const char* Name;
  std::vector<Step> Steps;
};

const std::vector<RUN_STEPS>& Runs() {
  static const std::vector<RUN_STEPS> All = {
      {"a scan with failures, then a rescue to its end",
       {
           {"cylinder 0 reads", Mark(0, 8, '+'), Repeat("8+ 40?")},
           {"cylinder 1 fails", Mark(8, 8, '*'), Repeat("8+ 8* 32?")},
           {"cylinder 2 reads", Mark(16, 8, '+'), Repeat("8+ 8* 8+ 24?")},
           {"cylinders 3 and 4 fail", Mark(24, 16, '*'), Repeat("8+ 8* 8+ 16* 8?")},
           {"cylinder 5 reads", Mark(40, 8, '+'), Repeat("8+ 8* 8+ 16* 8+")},
           // The rescue of cylinder 1: its first track reads, the second
           // fails; sector 12 reads, 13 fails, backward 15 reads, 14 fails.
           {"cylinder 1 begun", Mark(8, 8, '/'), Repeat("8+ 8/ 8+ 16* 8+")},
           {"its first track held", Mark(8, kTrack, '*'), Repeat("8+ 4* 4/ 8+ 16* 8+")},
           {"sector 12 held", Mark(12, 1, '*'), Repeat("8+ 5* 3/ 8+ 16* 8+")},
           {"sector 13 unreadable", Mark(13, 1, '-'), Repeat("8+ 5* 1- 2/ 8+ 16* 8+")},
           {"sector 15 held", Mark(15, 1, '*'), Repeat("8+ 5* 1- 1/ 1* 8+ 16* 8+")},
           {"sector 14 unreadable", Mark(14, 1, '-'), Repeat("8+ 5* 2- 1* 8+ 16* 8+")},
           {"cylinder 1 written", Written(1), Repeat("13+ 2- 9+ 16* 8+")},
           // Cylinder 3 reads throughout; cylinder 4 gives nothing.
           {"cylinder 3 begun", Mark(24, 8, '/'), Repeat("13+ 2- 9+ 8/ 8* 8+")},
           {"its tracks held", Mark(24, 8, '*'), Repeat("13+ 2- 9+ 16* 8+")},
           {"cylinder 3 written", Written(3), Repeat("13+ 2- 17+ 8* 8+")},
           {"cylinder 4 begun", Mark(32, 8, '/'), Repeat("13+ 2- 17+ 8/ 8+")},
           {"all its sectors unreadable", Mark(32, 8, '-'), Repeat("13+ 2- 17+ 8- 8+")},
           {"nothing of it to write", Written(4), Repeat("13+ 2- 17+ 8- 8+")},
           // A wider mark later never takes back what the image holds.
           {"cylinder 1 marked failed again", Mark(8, 8, '*'), Repeat("13+ 2* 17+ 8- 8+")},
       }},
      {"a key stops the rescue inside a cylinder",
       {
           {"cylinder 0 fails", Mark(0, 8, '*'), Repeat("8* 40?")},
           {"cylinder 1 fails", Mark(8, 8, '*'), Repeat("16* 32?")},
           {"the rest reads", Mark(16, 32, '+'), Repeat("16* 32+")},
           {"cylinder 0 begun", Mark(0, 8, '/'), Repeat("8/ 8* 32+")},
           {"its first track fails, the second is held", Mark(4, 4, '*'),
            Repeat("4/ 12* 32+")},
           {"sector 0 held, then the key", Mark(0, 1, '*'), Repeat("1* 3/ 12* 32+")},
           {"cylinder 0 written with what it has", Written(0), Repeat("1+ 3/ 4+ 8* 32+")},
       }},
      {"a key stops the scan",
       {
           {"cylinder 0 reads", Mark(0, 8, '+'), Repeat("8+ 40?")},
           {"cylinder 1 fails, then the key", Mark(8, 8, '*'), Repeat("8+ 8* 32?")},
       }},
  };
  return All;
}

class RecordAsDdrescueReadsIt : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it cannot be a string constant.
    char Template[] = "/tmp/spinchk-record-XXXXXX";
    ASSERT_NE(mkdtemp(Template), nullptr);
    Dir = Template;
  }
  void TearDown() override {
    // rmdir removes only an empty directory, so the mapfile has to go first.
    unlink((Dir + "/run.map").c_str());
    rmdir(Dir.c_str());
  }

  // The record's snapshot, as a save writes it.
  std::string Save(const MAP_RECORD& R) {
    // A fixed time and fixed status lines leave the block lines as the only part that differs
    // between steps.
    const MAP_TIME Time = {2025, 1, 2, 3, 4, 5};
    std::string Text = MapfileHeading("spinchk E img", Time, Time, "Testing") +
                       MapfileStatusLines(0, '*', 1) + MapfileBlocksHeading();
    for (size_t I = 0; I < R.Count; I++) Text += MapfileBlockLine(GetMapBlock(&R, I));
    std::string Path = Dir + "/run.map";
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // ddrescuelog opens it.
    std::ofstream(Path, std::ios::binary) << Text;
    return Path;
  }

  std::string Dir;
};

TEST_F(RecordAsDdrescueReadsIt, EveryStepOfTheRuns) {
  bool Checked = HaveDdrescuelog();
  for (const RUN_STEPS& Steps : Runs()) {
    SCOPED_TRACE(Steps.Name);
    MAP_RECORD R;
    ASSERT_TRUE(InitMapRecord(&R, kSectors, 512));
    for (const Step& S : Steps.Steps) {
      SCOPED_TRACE(S.What);
      S.Change(&R);
      // Fatal, unlike the checks against ddrescuelog, because the later steps build on this state.
      ASSERT_EQ(Expand(R), S.Model);
      if (!Checked) continue;
      std::string File = Save(R);
      EXPECT_EQ(AreasOf(Ddrescuelog("-t", File)), AreasOf(S.Model, 0));
      // "-b 512" makes the tool count in the model's sectors. A status that no sector has must
      // give empty output and exit status 0.
      for (char Status : {'-', '+', '*', '/', '?'})
        EXPECT_EQ(Ddrescuelog(std::string("-b 512 -l") + Status, File), SectorsOf(S.Model, Status))
            << "status " << Status;
    }
    FreeMapRecord(&R);
  }
  // Comes last so that the comparison with the models has run in full even without the tool.
  REQUIRE_OR_SKIP(Checked, "ddrescuelog (package gddrescue) is not installed");
}

}  // namespace
