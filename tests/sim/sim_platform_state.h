// What the simulated platform's files share: the scripted state of one
// process, the handle table, the call log's writer, and the drive bytes a
// read delivers. For the simulation's own files; tests use sim.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sim.h"

namespace sim {
namespace impl {

enum class HandleKind { Drive, Vwin32, File };

struct SimHandle {
  int Id;
  HandleKind Kind;
  std::string Name;  // what CreateFileA was given
  char Letter = 0;   // drives
  DWORD Access = 0;
  DWORD Flags = 0;
  uint64_t Position = 0;
  bool Open = true;
};

struct Key {
  int AfterRead;
  int Code;
};

struct State {
  // Drives and the platform family.
  DWORD Version = kVersionNT;
  std::map<char, Drive> Drives;
  std::map<char, size_t> KindAnswers;
  int Reads = 0;  // sector reads on both paths, for the key cues
  // Device controls.
  DWORD Vwin32OpenError = 0;
  std::map<int, DWORD> Vwin32Failures;
  int Vwin32Requests = 0;
  std::map<uintptr_t, size_t> Regions;
  // Files.
  std::map<std::string, FileCues> Cues;
  std::map<std::string, int> Writes;
  std::map<std::string, int> Seeks;
  std::vector<std::unique_ptr<SimHandle>> Handles;
  // Clock.
  int64_t Frequency = 1000;
  std::vector<int64_t> Ticks;
  size_t NextTick = 0;
  int64_t Step = 500;
  int64_t LastTick = -500;
  SYSTEMTIME WallClock = {2001, 2, 6, 3, 4, 5, 6, 0};
  // Console.
  std::vector<Key> Keys;
  // Stop requests: a signal that comes during read StopAfterRead (-1: none)
  // and is taken once the requests are held.
  int StopAfterRead = -1;
  DWORD StopCue = 0;
  bool StopHolding = false;
  DWORD StopTaken = 0;
  // Memory.
  std::set<int> FailingAllocs;
  int Allocs = 0;
  std::map<uintptr_t, size_t> Blocks;  // VirtualAlloc: base -> bytes asked
  // Errors.
  std::map<DWORD, std::string> Texts;
  std::set<void*> TextBlocks;
  DWORD LastError = 0;

  Record Rec;
};

// The state of this process, made on first use.
State& S();

// Ends the forked child by Signal once its record is written (sim_run.cc).
[[noreturn]] void EndChildBySignal(int Signal);

constexpr size_t kPage = 4096;

inline void SetError(DWORD Code) { S().LastError = Code; }

void Misuse(const std::string& What);

// Appends a record to the log and returns its index, which stays valid as
// the log grows; a reference into the log would not.
template <class T>
size_t Log(T Rec) {
  S().Rec.Calls.push_back(std::move(Rec));
  return S().Rec.Calls.size() - 1;
}

// The record at Index, to fill in a result; take it afresh after any Log.
template <class T>
T& Logged(size_t Index) {
  return std::get<T>(S().Rec.Calls[Index]);
}

inline bool Given(const void* P) { return P != nullptr; }

inline HandleRef RefOf(const SimHandle* H) {
  return H ? HandleRef{(uint64_t)H->Id, H->Name} : HandleRef{};
}

// The handle behind H, or null (a misuse unless H is null or invalid).
SimHandle* Lookup(HANDLE H, const char* Fn);
HANDLE NewHandle(HandleKind Kind, const std::string& Name, DWORD Access, DWORD Flags,
                 char Letter);

bool EqualNoCase(const std::string& A, const std::string& B);
// The drive character a path names when it is Prefix + X + Suffix, or
// Prefix alone for the drive at the zero character (whose paths end there).
bool DriveOfPath(const std::string& Path, const std::string& Prefix, const std::string& Suffix,
                 char* Letter);
// Drive letters are kept in upper case.
char DriveKey(char C);
Drive* FindDrive(char C);

// A read of Count bytes at Offset from drive D into Out: the bytes that
// arrived, and whether the device reported success. AllOrNothing: a read
// reaching past the end fails whole (the 9x path).
bool ReadDrive(const Drive& D, uint64_t Offset, uint8_t* Out, uint64_t Count, bool AllOrNothing,
               uint64_t* Arrived, DWORD* Error);

// Bytes from P to the end of the simulated VirtualAlloc block that holds it
// (whole pages are committed, as on Windows); SIZE_MAX when P is in none.
size_t RoomInBlock(const void* P);

// The system error texts a fresh state starts with.
std::map<DWORD, std::string> DefaultErrorTexts();

}  // namespace impl
}  // namespace sim
