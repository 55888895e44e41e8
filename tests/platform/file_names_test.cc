// Moving and deleting files by name, and the wall clock, in the POSIX layer.
#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <sstream>

#include "platform/platform.h"
#include "test_support.h"

namespace {

using test_support::ScratchDir;

// Checks moving and deleting by name, and the local clock, against real files in scratch
// directories. Put and Get write and read back short texts, so a test can tell by content which
// file ended up under a name. Failures are expected as errno values in the last error.
void Put(const std::filesystem::path& P, const std::string& Text) { std::ofstream(P) << Text; }

// A file that cannot be opened gives an empty string, the same as an empty file, so absence is
// tested with exists instead.
std::string Get(const std::filesystem::path& P) {
  std::ifstream In(P);
  std::stringstream Text;
  Text << In.rdbuf();
  return Text.str();
}

TEST(FileNames, MoveAsWindowsDoes) {
  struct Case {
    const char* Name;
    bool DestinationExists;
    bool UseMoveFileA;
    DWORD Flags;
    BOOL Result;
    // Expected last error after the call; 0 on success means the move itself has to clear it.
    DWORD Error;
  };
  const DWORD Replace = MOVEFILE_REPLACE_EXISTING, Through = MOVEFILE_WRITE_THROUGH;
  const Case Cases[] = {
      {"replace, write-through, over a file", true, false, Replace | Through, TRUE, 0},
      {"replace, onto a new name", false, false, Replace, TRUE, 0},
      {"no replace, onto a new name", false, false, Through, TRUE, 0},
      {"no replace, over a file", true, false, Through, FALSE, EEXIST},
      {"MoveFileA over a file", true, true, 0, FALSE, EEXIST},
      {"MoveFileA onto a new name", false, true, 0, TRUE, 0},
      {"a flag of no meaning here", false, false, Replace | 0x4, FALSE, EINVAL},
  };
  for (const Case& C : Cases) {
    ScratchDir Dir;
    auto From = Dir.Path() / "new.tmp", To = Dir.Path() / "old";
    Put(From, "new");
    if (C.DestinationExists) Put(To, "old");
    // A value no case expects, so a call that leaves the last error alone fails the check, even on
    // success.
    SetLastError(12345);
    BOOL Result = C.UseMoveFileA ? MoveFileA(From.c_str(), To.c_str())
                                 : MoveFileExA(From.c_str(), To.c_str(), C.Flags);
    EXPECT_EQ(Result, C.Result) << C.Name;
    EXPECT_EQ(GetLastError(), C.Error) << C.Name;
    if (Result) {
      EXPECT_EQ(Get(To), "new") << C.Name;
      EXPECT_FALSE(std::filesystem::exists(From)) << C.Name;
    } else {
      EXPECT_EQ(Get(From), "new") << C.Name;
      // A refused move must neither create the destination nor remove it.
      EXPECT_EQ(std::filesystem::exists(To), C.DestinationExists) << C.Name;
      if (C.DestinationExists) {
        EXPECT_EQ(Get(To), "old") << C.Name;
      }
    }
  }
}

TEST(FileNames, MoveWithoutSourceOrAcrossDirectories) {
  ScratchDir Dir;
  std::filesystem::create_directory(Dir.Path() / "sub");
  auto From = Dir.Path() / "sub" / "a", To = Dir.Path() / "b";
  EXPECT_FALSE(MoveFileExA(From.c_str(), To.c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), (DWORD)ENOENT);
  // Write-through flushes both directories; relative names too.
  Put(From, "x");
  // The working directory belongs to the whole process, so it is put back before later tests run.
  auto Was = std::filesystem::current_path();
  ASSERT_EQ(chdir(Dir.Path().c_str()), 0);
  EXPECT_TRUE(MoveFileExA("sub/a", "b", MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
  EXPECT_EQ(Get(To), "x");
  std::filesystem::current_path(Was);
  EXPECT_FALSE(MoveFileExA("\\\\.\\C:", To.c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), (DWORD)ENOENT);
}

TEST(FileNames, DeleteFile) {
  ScratchDir Dir;
  auto Name = Dir.Path() / "f";
  Put(Name, "x");
  EXPECT_TRUE(DeleteFileA(Name.c_str()));
  EXPECT_FALSE(std::filesystem::exists(Name));
  EXPECT_FALSE(DeleteFileA(Name.c_str()));
  EXPECT_EQ(GetLastError(), (DWORD)ENOENT);
}

TEST(FileNames, LocalTimeIsTheWallClock) {
  time_t Before = time(nullptr);
  SYSTEMTIME T;
  GetLocalTime(&T);
  time_t After = time(nullptr);
  tm Parts = tm();
  Parts.tm_year = T.wYear - 1900;
  Parts.tm_mon = T.wMonth - 1;
  Parts.tm_mday = T.wDay;
  Parts.tm_hour = T.wHour;
  Parts.tm_min = T.wMinute;
  Parts.tm_sec = T.wSecond;
  // A negative value makes mktime work out whether daylight saving applies.
  Parts.tm_isdst = -1;
  time_t Got = mktime(&Parts);
  // Both bounds are whole seconds, as is the rebuilt time, so equality is allowed; milliseconds
  // are checked apart.
  EXPECT_GE(Got, Before);
  EXPECT_LE(Got, After);
  EXPECT_LT(T.wMilliseconds, 1000);
}

}  // namespace
