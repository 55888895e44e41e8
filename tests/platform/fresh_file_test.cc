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
    const char* Refusal;  // null: replaceable
  };
  const Case Cases[] = {
      {"missing", nullptr}, {"file", nullptr}, {"link", nullptr},
      {"dir", " is a directory, not a regular file; left as it is"},
      {"fifo", " is a FIFO, not a regular file; left as it is"},
      {"sock", " is a socket, not a regular file; left as it is"},
  };
  for (const Case& C : Cases) {
    BOOL Ok = CheckReplaceableA(At(C.Name).c_str());
    EXPECT_EQ(Ok, C.Refusal == nullptr) << C.Name;
    if (C.Refusal) {
      EXPECT_EQ(LastErrorText(), At(C.Name) + C.Refusal) << C.Name;
    }
  }
  EXPECT_FALSE(CheckReplaceableA("/dev/null"));
  EXPECT_EQ(LastErrorText(), "/dev/null is a character device, not a regular file; left as it is");
  EXPECT_TRUE(S_ISCHR(ModeOf("/dev/null")));
  close(Socket);
}

}  // namespace
