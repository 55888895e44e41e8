// The table of handles and the positions on them: moves as Windows makes
// them, transfers past 4 GiB, and the calls a handle is not there for or was
// not opened for.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "file_support.h"

namespace {

using namespace file_test;

// ---------------------------------------------------------------------------
// Positions.

struct MOVE {
  DWORD Method;
  LONG Low;
  bool WithHigh;
  LONG HighIn;
  DWORD Result;      // INVALID_SET_FILE_POINTER with Error for a failure
  LONG HighOut;      // when WithHigh
  DWORD Error;       // the last error afterwards; 12345 where the call leaves it alone
  uint64_t After;    // the position afterwards
};

TEST(FilesPosition, MovesAsWindowsDoes) {
  ScratchDir Dir;
  std::string Name = (Dir.Path() / "file").string();
  ASSERT_TRUE(WriteWholeFile(Name, Pattern(0, 1000)));
  Owned Handle(CreateFileA(Name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           0, nullptr));
  ASSERT_TRUE(Handle.Valid());

  const uint64_t G4 = 1ull << 32;
  const DWORD Fail = INVALID_SET_FILE_POINTER;
  const MOVE Moves[] = {
      {FILE_BEGIN, 10, false, 0, 10, 0, 12345, 10},
      {FILE_CURRENT, -4, false, 0, 6, 0, 12345, 6},
      {FILE_END, -1, false, 0, 999, 0, 12345, 999},
      {FILE_END, 24, false, 0, 1024, 0, 12345, 1024},  // past the end is allowed
      // Without a high part the distance is signed 32-bit: -1 is before the start.
      {FILE_BEGIN, -1, false, 0, Fail, 0, EINVAL, 1024},
      {FILE_CURRENT, -2000, false, 0, Fail, 0, EINVAL, 1024},
      // With one, low and high make 64 bits and the high half comes back.
      {FILE_BEGIN, 0x200, true, 1, 0x200, 1, 12345, G4 + 0x200},
      {FILE_CURRENT, 0, false, 0, Fail, 0, EINVAL, G4 + 0x200},  // needs more than 32 bits
      {FILE_CURRENT, -512, true, -1, 0, 1, 12345, G4},
      // A low part equal to the failure value is a success with no error.
      {FILE_BEGIN, -1, true, 0, 0xFFFFFFFFu, 0, 0, 0xFFFFFFFFull},
      {FILE_END, 0, true, 0, 1000, 0, 12345, 1000},
      {FILE_BEGIN, 0, true, (LONG)0x80000000u, Fail, (LONG)0x80000000u, EINVAL, 1000},
      {3, 0, false, 0, Fail, 0, EINVAL, 1000},
  };
  int Step = 0;
  for (const MOVE& Move : Moves) {
    SetLastError(12345);
    LONG High = Move.HighIn;
    DWORD Result = SetFilePointer(Handle.Get(), Move.Low, Move.WithHigh ? &High : nullptr,
                                  Move.Method);
    EXPECT_EQ(Result, Move.Result) << "step " << Step;
    EXPECT_EQ(GetLastError(), Move.Error) << "step " << Step;
    if (Move.WithHigh) {
      EXPECT_EQ(High, Move.HighOut) << "step " << Step;
    }
    EXPECT_EQ(PositionOf(Handle.Get()), Move.After) << "step " << Step;
    Step++;
  }
}

TEST(FilesPosition, TransfersBeyondFourGiBLandAtTheirOffset) {
  ScratchDir Dir;
  std::string Name = (Dir.Path() / "sparse").string();
  Owned Handle(CreateFileA(Name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0,
                           nullptr));
  ASSERT_TRUE(Handle.Valid());
  const uint64_t Offset = (5ull << 32) + 4096 + 512;
  ASSERT_TRUE(SeekTo(Handle.Get(), Offset));
  std::vector<unsigned char> Data = Pattern(Offset, 1024);
  DWORD Written = 0;
  ASSERT_TRUE(WriteFile(Handle.Get(), Data.data(), 1024, &Written, nullptr))
      << strerror((int)GetLastError());
  EXPECT_EQ(Written, 1024u);
  EXPECT_EQ(PositionOf(Handle.Get()), Offset + 1024);
  EXPECT_EQ(fs::file_size(Name), Offset + 1024);
  EXPECT_EQ(ReadAt(Name, Offset, 1024), Data);

  ASSERT_TRUE(SeekTo(Handle.Get(), Offset + 512));
  std::vector<unsigned char> Back(4096);
  DWORD Read = 0;
  ASSERT_TRUE(ReadFile(Handle.Get(), Back.data(), 4096, &Read, nullptr));
  ASSERT_EQ(Read, 512u);
  Back.resize(512);
  EXPECT_EQ(Back, Pattern(Offset + 512, 512));
}

// ---------------------------------------------------------------------------
// Handles that are not there, and calls a handle does not take.

TEST(FilesHandles, UnknownHandlesGiveBadDescriptor) {
  ScratchDir Dir;
  HANDLE Closed = OpenDump((Dir.Path() / "closed").string());
  ASSERT_NE(Closed, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(CloseHandle(Closed));
  // A record that CreateFileA did not make, around a real descriptor.
  POSIX_HANDLE Foreign{open(Dir.Path().c_str(), O_RDONLY | O_CLOEXEC), false, false, 0, 0, 0,
                       false};
  unsigned char Byte = 0;
  DWORD Count = 0;
  for (HANDLE Handle : {(HANDLE) nullptr, INVALID_HANDLE_VALUE, Closed, (HANDLE)&Foreign}) {
    SetLastError(0);
    EXPECT_FALSE(ReadFile(Handle, &Byte, 1, &Count, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)EBADF);
    SetLastError(0);
    EXPECT_FALSE(WriteFile(Handle, &Byte, 1, &Count, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)EBADF);
    SetLastError(0);
    EXPECT_EQ(SetFilePointer(Handle, 0, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), (DWORD)EBADF);
    SetLastError(0);
    EXPECT_FALSE(SetEndOfFile(Handle));
    EXPECT_EQ(GetLastError(), (DWORD)EBADF);
    SetLastError(0);
    EXPECT_FALSE(FlushFileBuffers(Handle));
    EXPECT_EQ(GetLastError(), (DWORD)EBADF);
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(Handle));
    EXPECT_EQ(GetLastError(), (DWORD)EBADF);
  }
  close(Foreign.Fd);
}

TEST(FilesHandles, CallsOutsideWhatTheHandleWasOpenedFor) {
  ScratchDir Dir;
  std::string Name = (Dir.Path() / "file").string();
  ASSERT_TRUE(WriteWholeFile(Name, Pattern(0, 100)));
  Owned Reader(OpenForReading(Name));
  ASSERT_TRUE(Reader.Valid());
  unsigned char Bytes[16] = {};
  DWORD Count = 99;
  EXPECT_FALSE(WriteFile(Reader.Get(), Bytes, 16, &Count, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)EBADF);
  EXPECT_EQ(Count, 0u);
  EXPECT_FALSE(SetEndOfFile(Reader.Get()));
  EXPECT_EQ(GetLastError(), (DWORD)EACCES);
  EXPECT_EQ(fs::file_size(Name), 100u);

  OVERLAPPED Overlapped = {};
  EXPECT_FALSE(ReadFile(Reader.Get(), Bytes, 16, &Count, &Overlapped));
  EXPECT_EQ(GetLastError(), (DWORD)EINVAL);
  Owned Writer(OpenDump(Name));
  ASSERT_TRUE(Writer.Valid());
  EXPECT_FALSE(WriteFile(Writer.Get(), Bytes, 16, &Count, &Overlapped));
  EXPECT_EQ(GetLastError(), (DWORD)EINVAL);
  EXPECT_TRUE(WriteFile(Writer.Get(), Bytes, 0, &Count, nullptr));
  EXPECT_EQ(Count, 0u);
  EXPECT_EQ(ReadWholeFile(Name), Pattern(0, 100));
}

}  // namespace
