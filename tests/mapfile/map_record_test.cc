// The map record against a sector-by-sector model, its walks and counts,
// and its bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

#include "record/map_record.h"

namespace {

// The record as one status character per byte; also checks its shape.
std::string Expand(const MAP_RECORD& R) {
  std::string Out;
  for (size_t I = 0; I < R.Count; I++) {
    MAP_BLOCK B = GetMapBlock(&R, I);
    EXPECT_GT(B.Size, 0) << "block " << I;
    EXPECT_EQ(B.Position, (int64_t)Out.size()) << "block " << I;
    if (I > 0) {
      EXPECT_NE(B.Status, R.Marks[I - 1].Status) << "blocks " << I - 1 << ", " << I;
    }
    Out.append((size_t)B.Size, B.Status);
  }
  EXPECT_EQ((int64_t)Out.size(), R.Extent);
  return Out;
}

// A record of one-byte sectors from a model string.
void FromModel(MAP_RECORD* R, const std::string& Model) {
  ASSERT_TRUE(InitMapRecord(R, (int64_t)Model.size(), 1));
  for (size_t I = 0; I < Model.size(); I++) ASSERT_TRUE(ForceMapRange(R, (int64_t)I, 1, Model[I]));
}

// Marks never take back a '+'; forced marks do.
TEST(MapRecord, MatchesAModelUnderRandomChanges) {
  const char Statuses[] = "?*/-+";
  std::mt19937 Random(15);
  for (int Round = 0; Round < 50; Round++) {
    const int64_t Extent = 1 + (int64_t)(Random() % 300);
    MAP_RECORD R;
    ASSERT_TRUE(InitMapRecord(&R, Extent, 1));
    std::string Model((size_t)Extent, '?');
    for (int Step = 0; Step < 200; Step++) {
      int64_t Position = (int64_t)(Random() % (Extent + 20));
      int64_t Size = (int64_t)(Random() % 40);
      char Status = Statuses[Random() % 5];
      bool Force = Random() % 4 == 0;
      ASSERT_TRUE(Force ? ForceMapRange(&R, Position, Size, Status)
                        : MarkMapRange(&R, Position, Size, Status));
      for (int64_t I = Position; I < Position + Size && I < Extent; I++)
        if (Force || Model[(size_t)I] != '+') Model[(size_t)I] = Status;
      ASSERT_EQ(Expand(R), Model) << "round " << Round << " step " << Step;
    }
    FreeMapRecord(&R);
  }
}

// Walks forward and backward over a set of statuses, and the counts,
// against the model string of each case.
TEST(MapRecord, WalksAndCountsMatchTheModel) {
  const std::string Models[] = {"?", "+", "??**//--++", "*+*+*", "-*/*-+++-", "++++//////--"};
  const char* Sets[] = {"*", "-", "/-", "*/-?", "+"};
  for (const std::string& Model : Models) {
    MAP_RECORD R;
    FromModel(&R, Model);
    const int64_t N = (int64_t)Model.size();
    for (const char* Set : Sets) {
      SCOPED_TRACE(Model + " set " + Set);
      auto In = [&](int64_t I) { return strchr(Set, Model[(size_t)I]) != nullptr; };
      for (int64_t From = -1; From <= N; From++) {
        // Forward: the first run at or after From, cut at From.
        int64_t First = From < 0 ? 0 : From;
        while (First < N && !In(First)) First++;
        int64_t End = First;
        while (End < N && In(End)) End++;
        MAP_RANGE Got = {-1, -1};
        bool Found = FindMapRange(&R, From, Set, &Got);
        ASSERT_EQ(Found, First < N) << "from " << From;
        if (Found) {
          EXPECT_EQ(Got.First, First) << "from " << From;
          EXPECT_EQ(Got.Count, End - First) << "from " << From;
        }
        // Backward: the last run that begins before From, cut at From.
        int64_t Last = (From > N ? N : From) - 1;
        while (Last >= 0 && !In(Last)) Last--;
        int64_t Begin = Last;
        while (Begin > 0 && In(Begin - 1)) Begin--;
        Found = FindMapRangeBackward(&R, From, Set, &Got);
        ASSERT_EQ(Found, Last >= 0) << "before " << From;
        if (Found) {
          EXPECT_EQ(Got.First, Begin) << "before " << From;
          EXPECT_EQ(Got.Count, Last + 1 - Begin) << "before " << From;
        }
        // Up to a limit: never past it.
        Found = FindMapRangeUpTo(&R, From, From + 2, Set, &Got);
        ASSERT_EQ(Found, First < N && First < From + 2) << "from " << From;
        if (Found) {
          EXPECT_EQ(Got.Count, std::min(End, From + 2) - First) << "from " << From;
        }
      }
      int64_t Count = 0;
      for (int64_t I = 0; I < N; I++) Count += In(I);
      EXPECT_EQ(CountMapStatus(&R, Set), Count);
      for (int64_t Unit = 1; Unit <= 4; Unit++) {
        uint64_t Units = 0;
        for (int64_t U = 0; U * Unit < N; U++) {
          bool Any = false;
          for (int64_t I = U * Unit; I < N && I < (U + 1) * Unit; I++) Any = Any || In(I);
          Units += Any;
        }
        EXPECT_EQ(CountMapUnits(&R, Unit, Set), Units) << "unit " << Unit;
      }
    }
    FreeMapRecord(&R);
  }
}

TEST(MapRecord, EdgesOfTheRange) {
  MAP_RECORD R;
  ASSERT_TRUE(InitMapRecord(&R, 1000, 1));
  // A size that would overflow past the end is clipped, not wrapped.
  ASSERT_TRUE(ForceMapRange(&R, 10, INT64_MAX, '+'));
  EXPECT_EQ(Expand(R), std::string(10, '?') + std::string(990, '+'));
  // Past the end, and of no size: nothing changes.
  ASSERT_TRUE(ForceMapRange(&R, 1000, 5, '-'));
  ASSERT_TRUE(ForceMapRange(&R, 0, 0, '-'));
  EXPECT_EQ(R.Count, 2u);
  // The whole extent at once leaves one block.
  ASSERT_TRUE(ForceMapRange(&R, 0, 1000, '*'));
  EXPECT_EQ(R.Count, 1u);
  FreeMapRecord(&R);

  ASSERT_TRUE(InitMapRecord(&R, 0, 1));
  EXPECT_EQ(R.Count, 0u);
  ASSERT_TRUE(ForceMapRange(&R, 0, 10, '+'));
  EXPECT_EQ(R.Count, 0u);
  FreeMapRecord(&R);
}

// A scan in order costs one block per change of status, whatever the size
// of the drive: a drive that reads well throughout stays one block.
TEST(MapRecord, ScanInOrderMergesAsItGoes) {
  const int64_t Cylinder = 16065;
  MAP_RECORD R;
  ASSERT_TRUE(InitMapRecord(&R, Cylinder * 243201, 512));
  for (int64_t C = 0; C < 243201; C++) {
    ASSERT_TRUE(MarkMapRange(&R, C * Cylinder, Cylinder, '+'));
    ASSERT_EQ(R.Count, 1u + (C + 1 < 243201 ? 1u : 0u));
  }
  FreeMapRecord(&R);
}

// The worst case of a scan: every other cylinder of a 2 TB drive failed.
// One mark per change of status, in an array at most twice that.
TEST(MapRecord, StaysBoundedOnADriveThatFailsEverywhere) {
  const int64_t Cylinder = 16065, Cylinders = 243201;
  MAP_RECORD R;
  ASSERT_TRUE(InitMapRecord(&R, Cylinder * Cylinders, 512));
  for (int64_t C = 0; C < Cylinders; C++)
    ASSERT_TRUE(MarkMapRange(&R, C * Cylinder, Cylinder, C % 2 ? '+' : '*'));
  EXPECT_EQ(R.Count, (size_t)Cylinders);
  EXPECT_LE(R.Capacity * sizeof(MAP_MARK), 8u << 20);
  EXPECT_EQ(CountMapUnits(&R, Cylinder, "*"), (uint64_t)(Cylinders + 1) / 2);
  MAP_BLOCK Last = GetMapBlock(&R, R.Count - 1);
  EXPECT_EQ(Last.Position, (Cylinders - 1) * Cylinder * 512);
  EXPECT_EQ(Last.Size, Cylinder * 512);
  EXPECT_EQ(Last.Status, '*');
  FreeMapRecord(&R);
}

}  // namespace
