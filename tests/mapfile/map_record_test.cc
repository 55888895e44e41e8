// The record of statuses by byte range, against a byte-by-byte model.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "console/map_record.h"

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

TEST(MapRecord, MatchesAByteModelUnderRandomChanges) {
  const char Statuses[] = "?*/-+";
  std::mt19937 Random(15);
  for (int Round = 0; Round < 50; Round++) {
    const int64_t Extent = 1 + (int64_t)(Random() % 300);
    MAP_RECORD R;
    ASSERT_TRUE(InitMapRecord(&R, Extent));
    std::string Model((size_t)Extent, '?');
    for (int Step = 0; Step < 200; Step++) {
      int64_t Position = (int64_t)(Random() % (Extent + 20));
      int64_t Size = (int64_t)(Random() % 40);
      char Status = Statuses[Random() % 5];
      ASSERT_TRUE(SetMapRange(&R, Position, Size, Status));
      for (int64_t I = Position; I < Position + Size && I < Extent; I++) Model[(size_t)I] = Status;
      ASSERT_EQ(Expand(R), Model) << "round " << Round << " step " << Step;
    }
    FreeMapRecord(&R);
  }
}

TEST(MapRecord, EdgesOfTheRange) {
  MAP_RECORD R;
  ASSERT_TRUE(InitMapRecord(&R, 1000));
  // A size that would overflow past the end is clipped, not wrapped.
  ASSERT_TRUE(SetMapRange(&R, 10, INT64_MAX, '+'));
  EXPECT_EQ(Expand(R), std::string(10, '?') + std::string(990, '+'));
  // Past the end, and of no size: nothing changes.
  ASSERT_TRUE(SetMapRange(&R, 1000, 5, '-'));
  ASSERT_TRUE(SetMapRange(&R, 0, 0, '-'));
  EXPECT_EQ(R.Count, 2u);
  // The whole extent at once leaves one block.
  ASSERT_TRUE(SetMapRange(&R, 0, 1000, '*'));
  EXPECT_EQ(R.Count, 1u);
  FreeMapRecord(&R);

  ASSERT_TRUE(InitMapRecord(&R, 0));
  EXPECT_EQ(R.Count, 0u);
  ASSERT_TRUE(SetMapRange(&R, 0, 10, '+'));
  EXPECT_EQ(R.Count, 0u);
  FreeMapRecord(&R);
}

// A scan in order costs one block per change of status, whatever the size
// of the drive: a drive that reads well throughout stays one block.
TEST(MapRecord, ScanInOrderMergesAsItGoes) {
  const int64_t Cylinder = 8225280;
  MAP_RECORD R;
  ASSERT_TRUE(InitMapRecord(&R, Cylinder * 243201));
  for (int64_t C = 0; C < 243201; C++) {
    ASSERT_TRUE(SetMapRange(&R, C * Cylinder, Cylinder, '+'));
    ASSERT_EQ(R.Count, 1u + (C + 1 < 243201 ? 1u : 0u));
  }
  FreeMapRecord(&R);
}

}  // namespace
