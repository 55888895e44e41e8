// Fresh files of the POSIX layer: a new name each time, created exclusively
// with mode 0600 and the ordinary mode once closed, never in /dev; and the
// check of a destination before a move over it.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "platform/platform.h"
#include "test_support.h"

namespace {

using test_support::ScratchDir;

mode_t ModeOf(const std::string& Path) {
  struct stat Status;
  EXPECT_EQ(lstat(Path.c_str(), &Status), 0) << Path;
  return Status.st_mode;
}

std::string LastErrorText() {
  char* Text = nullptr;
  FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                     FORMAT_MESSAGE_IGNORE_INSERTS,
                 nullptr, GetLastError(), 0, (LPSTR)&Text, 0, nullptr);
  std::string Out = Text ? Text : "";
  LocalFree(Text);
  while (!Out.empty() && (Out.back() == '\n' || Out.back() == '\r')) Out.pop_back();
  return Out;
}

TEST(FreshFile, NewNameEachTimeOwnerOnlyUntilClosed) {
  ScratchDir Dir;
  const std::string Destination = (Dir.Path() / "img.map").string();
  std::set<std::string> Names;
  const mode_t Mask = umask(022);
  for (int I = 0; I < 3; I++) {
    char Name[FRESH_NAME_MAX];
    HANDLE H = CreateFreshFileA(Destination.c_str(), Name, sizeof(Name));
    ASSERT_NE(H, INVALID_HANDLE_VALUE) << LastErrorText();
    EXPECT_TRUE(std::regex_match(Name, std::regex(std::regex_replace(
                                           Destination, std::regex("[.]"), "\\.") +
                                       "\\.[0-9a-f]{16}\\.tmp")))
        << Name;
    EXPECT_EQ(ModeOf(Name) & 07777, 0600u);
    DWORD Written = 0;
    EXPECT_TRUE(WriteFile(H, "text", 4, &Written, nullptr));
    EXPECT_TRUE(CloseHandle(H));
    EXPECT_EQ(ModeOf(Name) & 07777, 0644u);
    Names.insert(Name);
  }
  umask(Mask);
  EXPECT_EQ(Names.size(), 3u);

  char Small[8];
  EXPECT_EQ(CreateFreshFileA(Destination.c_str(), Small, sizeof(Small)), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ENAMETOOLONG);
}

TEST(FreshFile, NeverOnTheFileSystemOfDev) {
  struct stat Dev, Root;
  ASSERT_EQ(stat("/dev", &Dev), 0);
  ASSERT_EQ(stat("/", &Root), 0);
  if (Dev.st_dev == Root.st_dev) GTEST_SKIP() << "/dev has no file system of its own here";
  if (access("/dev", W_OK) != 0) GTEST_SKIP() << "/dev is not writable here: nothing to refuse";
  char Name[FRESH_NAME_MAX];
  EXPECT_EQ(CreateFreshFileA("/dev/sdz.map", Name, sizeof(Name)), INVALID_HANDLE_VALUE);
  EXPECT_EQ(LastErrorText(), "/dev is on the file system of /dev, which holds devices only");
  for (const auto& Entry : std::filesystem::directory_iterator("/dev"))
    EXPECT_EQ(Entry.path().string().find("/dev/sdz.map"), std::string::npos) << Entry.path();
}

TEST(FreshFile, OnlyFilesAndLinksAreReplaceable) {
  ScratchDir Dir;
  auto At = [&](const char* Name) { return (Dir.Path() / Name).string(); };
  { std::ofstream(At("file")) << "x"; }
  ASSERT_EQ(symlink("/dev/null", At("link").c_str()), 0);
  ASSERT_EQ(mkdir(At("dir").c_str(), 0700), 0);
  ASSERT_EQ(mkfifo(At("fifo").c_str(), 0600), 0);
  int Socket = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un Address = {};
  Address.sun_family = AF_UNIX;
  strncpy(Address.sun_path, At("sock").c_str(), sizeof(Address.sun_path) - 1);
  ASSERT_EQ(bind(Socket, (sockaddr*)&Address, sizeof(Address)), 0);
  struct Case {
    const char* Name;
    const char* Kind;  // null: replaceable
  };
  const Case Cases[] = {
      {"missing", nullptr}, {"file", nullptr},   {"link", nullptr},
      {"dir", "a directory"}, {"fifo", "a FIFO"}, {"sock", "a socket"},
  };
  for (const Case& C : Cases) {
    BOOL Ok = CheckReplaceableA(At(C.Name).c_str());
    EXPECT_EQ(Ok, C.Kind == nullptr) << C.Name;
    if (C.Kind) {
      EXPECT_EQ(LastErrorText(),
                At(C.Name) + " is " + C.Kind + ", not a regular file; left as it is")
          << C.Name;
    }
    LPCSTR Kind = GetDestinationKindA(At(C.Name).c_str());
    EXPECT_EQ(std::string(Kind ? Kind : "(none)"), C.Kind ? C.Kind : "(none)") << C.Name;
  }
  EXPECT_FALSE(CheckReplaceableA("/dev/null"));
  EXPECT_EQ(LastErrorText(), "/dev/null is a character device, not a regular file; left as it is");
  EXPECT_TRUE(S_ISCHR(ModeOf("/dev/null")));
  close(Socket);
}

std::string Contents(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

// The end of a fresh file: in the destination's place with its text and an
// ordinary file's mode, a link replaced and not followed; a destination that
// has become no file by then, or a move that fails, leaves the destination
// as it was, names the step, and leaves the fresh file to its caller.
TEST(FreshFile, ReplacesTheDestinationOrSaysWhichStepFailed) {
  ScratchDir Dir;
  auto At = [&](const std::string& Name) { return (Dir.Path() / Name).string(); };
  { std::ofstream(At("target")) << "old"; }
  struct Case {
    const char* Name;
    const char* Before;  // what is at the name once the fresh file is made
    DWORD FailedStep;    // 0: replaced
  };
  const Case Cases[] = {
      {"missing", "nothing", 0},
      {"file", "file", 0},
      {"link", "link to target", 0},
      {"fifo", "fifo", FRESH_STEP_CHECK},
      {"dir", "directory", FRESH_STEP_CHECK},
      {"gone/x", "nothing, in no directory", FRESH_STEP_MOVE},
  };
  const mode_t Mask = umask(022);
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    const std::string Destination = At(C.Name);
    // The fresh file lies beside the destination's name; a destination in a
    // missing directory gets it in the scratch directory, so the move fails.
    const std::string Beside = std::string(C.Name) == "gone/x" ? At("gone-x") : Destination;
    char Fresh[FRESH_NAME_MAX];
    HANDLE H = CreateFreshFileA(Beside.c_str(), Fresh, sizeof(Fresh));
    ASSERT_NE(H, INVALID_HANDLE_VALUE) << LastErrorText();
    DWORD Written = 0;
    ASSERT_TRUE(WriteFile(H, "new", 3, &Written, nullptr));
    const std::string Made = C.Before;
    int Result = 0;
    if (Made == "file") std::ofstream(Destination) << "old";
    if (Made == "link to target") Result = symlink(At("target").c_str(), Destination.c_str());
    if (Made == "fifo") Result = mkfifo(Destination.c_str(), 0600);
    if (Made == "directory") Result = mkdir(Destination.c_str(), 0700);
    ASSERT_EQ(Result, 0) << strerror(errno);
    const mode_t TypeBefore = Made == "nothing" || Made == "nothing, in no directory"
                                  ? 0
                                  : ModeOf(Destination) & S_IFMT;
    DWORD Step = 0;
    const BOOL Replaced = ReplaceWithFreshFileA(H, Fresh, Destination.c_str(), &Step);
    EXPECT_EQ(Replaced, C.FailedStep == 0) << LastErrorText();
    EXPECT_FALSE(CloseHandle(H)) << "closed in every case";
    if (C.FailedStep == 0) {
      EXPECT_TRUE(S_ISREG(ModeOf(Destination)));
      EXPECT_EQ(ModeOf(Destination) & 07777, 0644u);
      EXPECT_EQ(Contents(Destination), "new");
      EXPECT_EQ(access(Fresh, F_OK), -1);
    } else {
      EXPECT_EQ(Step, C.FailedStep);
      if (TypeBefore != 0) {
        EXPECT_EQ(ModeOf(Destination) & S_IFMT, TypeBefore);
      }
      // Left for the caller, closed, whole.
      EXPECT_EQ(Contents(Fresh), "new");
      EXPECT_TRUE(DeleteFileA(Fresh));
    }
  }
  umask(Mask);
  EXPECT_EQ(Contents(At("target")), "old");
}

}  // namespace
