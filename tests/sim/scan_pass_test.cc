// The pass on its own, as any caller sees it: which reads it makes for a
// list of ranges, where each lands in the one-cylinder buffer, what the two
// calls per read get, the key stop and the refusals.
#include "passes/scan_pass.h"
#include "sim_test.h"

namespace {

// 4 cylinders of 2 tracks x 2 sectors of 512 bytes: 4 sectors a cylinder.
class Pass : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    Disk = sim::AddDrive('A', sim::Disk(DRIVE_REMOVABLE, 4, 2, 2, 512));
    OPEN_REPORT Report;
    ASSERT_EQ(OpenDrive('A', &Drive, &Report), DRIVE_OPENED);
    Buffer = (unsigned char*)VirtualAlloc(NULL, 2048, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    ASSERT_NE(Buffer, nullptr);
    P = {Drive, Buffer, 4, nullptr, &Pass::Keep, &Pass::Report, this};
  }
  void TearDown() override {
    VirtualFree(Buffer, 0, MEM_RELEASE);
    CloseDrive(Drive);
    SimTest::TearDown();
  }

  struct Seen {
    int64_t Sector;
    DWORD Count;
    BOOL bRead;
    DWORD BytesRead;
    DWORD BytesAsked;
    ptrdiff_t Place;  // bytes into the buffer
    int64_t Ticks;
    bool operator==(const Seen& O) const {
      return Sector == O.Sector && Count == O.Count && bRead == O.bRead &&
             BytesRead == O.BytesRead && BytesAsked == O.BytesAsked && Place == O.Place &&
             Ticks == O.Ticks;
    }
  };
  friend void PrintTo(const Seen& S, std::ostream* Os) {
    *Os << "{sector " << S.Sector << " count " << S.Count << " read " << S.bRead << " bytes "
        << S.BytesRead << "/" << S.BytesAsked << " at " << S.Place << " ticks " << S.Ticks << "}";
  }

  // Keep takes one counter reading of its own: the pass's ticks must cover it.
  static void Keep(void* Context, const PASS_READ* Read) {
    Pass* T = (Pass*)Context;
    EXPECT_EQ(Read->Ticks, 0);
    LARGE_INTEGER Now;
    QueryPerformanceCounter(&Now);
    T->Kept.push_back(Read->Sector);
  }
  static void Report(void* Context, const PASS_READ* Read, char* Text, size_t Size) {
    Pass* T = (Pass*)Context;
    T->Reports.push_back({Read->Sector, Read->Count, Read->bRead, Read->BytesRead,
                          Read->BytesAsked, Read->Data - T->Buffer, Read->Ticks});
    if (T->bShowText) snprintf(Text, Size, "at %d", (int)Read->Sector);
  }

  sim::Drive Disk;
  DRIVE_INFO* Drive = nullptr;
  unsigned char* Buffer = nullptr;
  PASS P;
  std::vector<int64_t> Kept;
  std::vector<Seen> Reports;
  bool bShowText = false;
};

// Tracks of cylinder 1, then two single sectors of cylinder 2: each read
// lands at its place in its cylinder, whatever the range it belongs to.
TEST_F(Pass, ReadsEachRangeInStepsAtTheirPlaceInTheCylinder) {
  sim::SetTicks({}, 500);
  PASS_RANGE Ranges[] = {{4, 4, 2}, {9, 2, 1}, {12, 0, 4}};
  ASSERT_EQ(RunPass(&P, Ranges, 3), PASS_DONE);
  // Ticks: before the read, Keep's own reading, after Keep.
  EXPECT_EQ(Reports, (std::vector<Seen>{{4, 2, 1, 1024, 1024, 0, 1000},
                                        {6, 2, 1, 1024, 1024, 1024, 1000},
                                        {9, 1, 1, 512, 512, 512, 1000},
                                        {10, 1, 1, 512, 512, 1024, 1000}}));
  EXPECT_EQ(Kept, (std::vector<int64_t>{4, 6, 9, 10}));
  std::vector<uint8_t> Got(Buffer, Buffer + 2048);
  std::vector<uint8_t> Expected = sim::DriveBytes(Disk, 2048, 2048);  // cylinder 1
  std::vector<uint8_t> Sectors = sim::DriveBytes(Disk, 9 * 512, 1024);  // 9, 10 over it
  std::copy(Sectors.begin(), Sectors.end(), Expected.begin() + 512);
  EXPECT_EQ(Got, Expected);
}

// Every read asks for a whole step, also where the range ends inside it.
// With a second buffer, every other cylinder lands there, at its place: the
// write of one cylinder may go on while the next one is read.
TEST_F(Pass, OddCylindersLandInTheSecondBuffer) {
  unsigned char* Odd =
      (unsigned char*)VirtualAlloc(NULL, 2048, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  ASSERT_NE(Odd, nullptr);
  P.OddBuffer = Odd;
  std::vector<const unsigned char*> Landed;
  P.Keep = [](void* Context, const PASS_READ* Read) {
    ((std::vector<const unsigned char*>*)Context)->push_back(Read->Data);
  };
  P.Report = nullptr;
  P.Context = &Landed;
  PASS_RANGE Ranges[] = {{0, 16, 4}, {6, 1, 1}, {9, 1, 1}};
  EXPECT_EQ(RunPass(&P, Ranges, 3), PASS_DONE);
  EXPECT_EQ(Landed, (std::vector<const unsigned char*>{Buffer, Odd, Buffer + 0, Odd, Odd + 1024,
                                                       Buffer + 512}));
  VirtualFree(Odd, 0, MEM_RELEASE);
}

TEST_F(Pass, LastReadOfARangeAsksForAWholeStep) {
  PASS_RANGE Range = {0, 3, 2};
  ASSERT_EQ(RunPass(&P, &Range, 1), PASS_DONE);
  ASSERT_EQ(Reports.size(), 2u);
  EXPECT_EQ(Reports[1].Sector, 2);
  EXPECT_EQ(Reports[1].Count, 2u);
}

TEST_F(Pass, FailedReadReachesBothCallsWithNothingDelivered) {
  sim::GetDrive('A').BadSectors = {{5, 5}};
  PASS_RANGE Range = {4, 4, 2};
  ASSERT_EQ(RunPass(&P, &Range, 1), PASS_DONE);
  ASSERT_EQ(Reports.size(), 2u);
  EXPECT_EQ(Reports[0].bRead, 0);
  EXPECT_EQ(Reports[0].BytesRead, 0u);
  EXPECT_EQ(Reports[1].bRead, 1);
  EXPECT_EQ(Kept.size(), 2u);
}

TEST_F(Pass, KeyStopsAfterTheReadAtHand) {
  sim::KeyDuringRead(2, 'x');
  PASS_RANGE Ranges[] = {{0, 8, 4}, {8, 8, 4}};
  EXPECT_EQ(RunPass(&P, Ranges, 2), PASS_STOPPED);
  EXPECT_EQ(Reports.size(), 2u);  // reported, then stopped
  EXPECT_EQ(sim::Observed().Of<sim::GetchCall>().size(), 1u);
  EXPECT_EQ(sim::Observed().Of<sim::ReadFileCall>().size(), 2u);
}

TEST_F(Pass, RefusesAStepOfZeroOrAReadAcrossTheBuffer) {
  struct Case {
    const char* Name;
    PASS_RANGE Range;
    size_t Reads;  // made before the refusal
  } Cases[] = {
      {"step 0", {0, 4, 0}, 0},
      {"step beyond the buffer", {0, 8, 8}, 0},
      {"second read crosses the cylinder", {1, 4, 2}, 1},  // 1-2 fits, 3-4 does not
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    Reports.clear();
    size_t Before = sim::Observed().Of<sim::ReadFileCall>().size();
    EXPECT_EQ(RunPass(&P, &C.Range, 1), PASS_REFUSED);
    EXPECT_EQ(Reports.size(), C.Reads);
    EXPECT_EQ(sim::Observed().Of<sim::ReadFileCall>().size() - Before, C.Reads);
  }
}

// The text Report gives is printed in place and becomes the title; an empty
// one shows nothing.
TEST_F(Pass, ShowsTheTextReportGives) {
  sim::Run R = Child([this]() {
    PASS_RANGE Range = {0, 8, 4};
    bShowText = true;
    RunPass(&P, &Range, 1);
    bShowText = false;
    RunPass(&P, &Range, 1);
    return 0;
  });
  EXPECT_EQ(R.Out, "at 0\rat 4\r");
  std::vector<std::string> Titles;
  for (const sim::SetConsoleTitleCall& C : CallsOf<sim::SetConsoleTitleCall>(R))
    Titles.push_back(C.Title);
  EXPECT_EQ(Titles, (std::vector<std::string>{"at 0", "at 4"}));
}

}  // namespace
