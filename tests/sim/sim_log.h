// The simulated platform's call log: one record type per operation, with
// its arguments and results under their own names.
//
// Handles are logged as the small id that CreateFileA gave out (0 for none
// the platform knows) with the name they were opened by; pointer arguments
// as whether they were given.
//
// Each record lists its fields once more in Fields(), which carries the
// record from a forked child back to the parent; a field left out of that
// list comes back at its default value.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "platform/platform.h"

namespace sim {

struct HandleRef {
  uint64_t Id = 0;
  std::string Name;  // what CreateFileA was given
};

struct GetVersionCall {
  static constexpr const char* kName = "GetVersion";
  DWORD Result = 0;
  template <class V> void Fields(V& F) { F(Result); }
};

struct GetDriveTypeCall {
  static constexpr const char* kName = "GetDriveTypeA";
  std::string Root;
  UINT Result = 0;
  template <class V> void Fields(V& F) { F(Root, Result); }
};

struct QueryDosDeviceCall {
  static constexpr const char* kName = "QueryDosDeviceA";
  std::string Device;
  DWORD Max = 0;     // ucchMax
  DWORD Result = 0;  // characters stored, both zeros included
  template <class V> void Fields(V& F) { F(Device, Max, Result); }
};

struct CreateFileCall {
  static constexpr const char* kName = "CreateFileA";
  std::string Name;
  DWORD Access = 0;
  DWORD Share = 0;
  bool Security = false;
  DWORD Disposition = 0;
  DWORD Flags = 0;
  bool Template = false;
  uint64_t Handle = 0;  // id of the handle given out; 0 when the open failed
  template <class V> void Fields(V& F) {
    F(Name, Access, Share, Security, Disposition, Flags, Template, Handle);
  }
};

// A VWIN32 request as the simulated device saw it.
struct Vwin32Request {
  DIOC_REGISTERS In;
  uint8_t Packet[10];
  DIOC_REGISTERS Out;
  bool Done;  // DeviceIoControl returned nonzero
};

struct DeviceIoControlCall {
  static constexpr const char* kName = "DeviceIoControl";
  HandleRef Handle;
  DWORD Code = 0;
  DWORD InSize = 0;
  DWORD OutSize = 0;
  bool In = false;
  bool Out = false;
  bool InIsOut = false;   // one buffer for both
  bool Returned = false;  // a bytes-returned variable
  bool Overlapped = false;
  BOOL Result = FALSE;
  // VWIN32 requests that passed the register-block checks: what the
  // device saw and gave back.
  bool IsVwin32Request = false;
  Vwin32Request Request = {};
  template <class V> void Fields(V& F) {
    F(Handle, Code, InSize, OutSize, In, Out, InIsOut, Returned, Overlapped, Result,
      IsVwin32Request, Request);
  }
};

struct SetFilePointerCall {
  static constexpr const char* kName = "SetFilePointer";
  HandleRef Handle;
  uint32_t Low = 0;  // lDistanceToMove
  bool HighGiven = false;
  uint32_t HighIn = 0;   // *lpDistanceToMoveHigh on the way in
  DWORD Method = 0;
  uint32_t HighOut = 0;  // *lpDistanceToMoveHigh on the way out
  DWORD Result = 0;
  template <class V> void Fields(V& F) {
    F(Handle, Low, HighGiven, HighIn, Method, HighOut, Result);
  }
};

struct ReadFileCall {
  static constexpr const char* kName = "ReadFile";
  HandleRef Handle;
  DWORD Asked = 0;
  uint64_t Read = 0;      // bytes that arrived
  uint64_t Position = 0;  // where the read started
  bool CountGiven = false;
  bool Overlapped = false;
  BOOL Result = FALSE;
  template <class V> void Fields(V& F) {
    F(Handle, Asked, Read, Position, CountGiven, Overlapped, Result);
  }
};

struct WriteFileCall {
  static constexpr const char* kName = "WriteFile";
  HandleRef Handle;
  DWORD Asked = 0;
  uint64_t Written = 0;
  uint64_t Position = 0;  // where the write started
  bool CountGiven = false;
  bool Overlapped = false;
  BOOL Result = FALSE;
  template <class V> void Fields(V& F) {
    F(Handle, Asked, Written, Position, CountGiven, Overlapped, Result);
  }
};

struct SetEndOfFileCall {
  static constexpr const char* kName = "SetEndOfFile";
  HandleRef Handle;
  uint64_t Position = 0;  // the length asked for
  BOOL Result = FALSE;
  template <class V> void Fields(V& F) { F(Handle, Position, Result); }
};

struct FlushFileBuffersCall {
  static constexpr const char* kName = "FlushFileBuffers";
  HandleRef Handle;
  BOOL Result = FALSE;
  template <class V> void Fields(V& F) { F(Handle, Result); }
};

struct CloseHandleCall {
  static constexpr const char* kName = "CloseHandle";
  HandleRef Handle;
  BOOL Result = FALSE;
  template <class V> void Fields(V& F) { F(Handle, Result); }
};

struct VirtualAllocCall {
  static constexpr const char* kName = "VirtualAlloc";
  bool Address = false;
  uint64_t Size = 0;
  DWORD Type = 0;
  DWORD Protect = 0;
  bool Result = false;  // a block was given out
  template <class V> void Fields(V& F) { F(Address, Size, Type, Protect, Result); }
};

struct VirtualFreeCall {
  static constexpr const char* kName = "VirtualFree";
  bool Known = false;  // a block VirtualAlloc gave out
  uint64_t Size = 0;
  DWORD FreeType = 0;
  BOOL Result = FALSE;
  template <class V> void Fields(V& F) { F(Known, Size, FreeType, Result); }
};

struct QueryPerformanceFrequencyCall {
  static constexpr const char* kName = "QueryPerformanceFrequency";
  int64_t Frequency = 0;
  template <class V> void Fields(V& F) { F(Frequency); }
};

struct QueryPerformanceCounterCall {
  static constexpr const char* kName = "QueryPerformanceCounter";
  int64_t Value = 0;
  template <class V> void Fields(V& F) { F(Value); }
};

struct SetConsoleTitleCall {
  static constexpr const char* kName = "SetConsoleTitleA";
  std::string Title;
  template <class V> void Fields(V& F) { F(Title); }
};

struct GetLastErrorCall {
  static constexpr const char* kName = "GetLastError";
  DWORD Result = 0;
  template <class V> void Fields(V& F) { F(Result); }
};

struct SetLastErrorCall {
  static constexpr const char* kName = "SetLastError";
  DWORD Code = 0;
  template <class V> void Fields(V& F) { F(Code); }
};

struct FormatMessageCall {
  static constexpr const char* kName = "FormatMessageA";
  DWORD Flags = 0;
  bool Source = false;
  DWORD MessageId = 0;
  DWORD LanguageId = 0;
  DWORD Size = 0;
  bool Arguments = false;
  DWORD Result = 0;  // characters of the text
  template <class V> void Fields(V& F) {
    F(Flags, Source, MessageId, LanguageId, Size, Arguments, Result);
  }
};

struct LocalFreeCall {
  static constexpr const char* kName = "LocalFree";
  bool Known = false;  // a block FormatMessageA gave out
  template <class V> void Fields(V& F) { F(Known); }
};

struct KbhitCall {
  static constexpr const char* kName = "_kbhit";
  int Result = 0;
  template <class V> void Fields(V& F) { F(Result); }
};

struct GetchCall {
  static constexpr const char* kName = "_getch";
  bool Waited = false;  // no key was pending
  int Result = 0;
  template <class V> void Fields(V& F) { F(Waited, Result); }
};

struct MoveFileExCall {
  static constexpr const char* kName = "MoveFileExA";
  std::string From;
  std::string To;
  DWORD Flags = 0;
  BOOL Result = FALSE;
  template <class V> void Fields(V& F) { F(From, To, Flags, Result); }
};

struct MoveFileCall {
  static constexpr const char* kName = "MoveFileA";
  std::string From;
  std::string To;
  BOOL Result = FALSE;
  template <class V> void Fields(V& F) { F(From, To, Result); }
};

struct DeleteFileCall {
  static constexpr const char* kName = "DeleteFileA";
  std::string Name;
  BOOL Result = FALSE;
  template <class V> void Fields(V& F) { F(Name, Result); }
};

struct GetFileAttributesCall {
  static constexpr const char* kName = "GetFileAttributesA";
  std::string Name;
  DWORD Result = 0;
  template <class V> void Fields(V& F) { F(Name, Result); }
};

struct CreateFreshFileCall {
  static constexpr const char* kName = "CreateFreshFileA";
  std::string Destination;
  DWORD Size = 0;
  std::string Name;     // the fresh file's name; empty when it failed
  uint64_t Handle = 0;  // id of the handle given out; 0 when it failed
  template <class V> void Fields(V& F) { F(Destination, Size, Name, Handle); }
};

struct CheckReplaceableCall {
  static constexpr const char* kName = "CheckReplaceableA";
  std::string Destination;
  BOOL Result = FALSE;
  template <class V> void Fields(V& F) { F(Destination, Result); }
};

struct GetImageKindCall {
  static constexpr const char* kName = "GetImageKind";
  HandleRef Handle;
  DWORD Result = 0;
  template <class V> void Fields(V& F) { F(Handle, Result); }
};

struct GetLocalTimeCall {
  static constexpr const char* kName = "GetLocalTime";
  template <class V> void Fields(V&) {}
};

using Call = std::variant<GetVersionCall, GetDriveTypeCall, QueryDosDeviceCall, CreateFileCall,
                          DeviceIoControlCall, SetFilePointerCall, ReadFileCall, WriteFileCall,
                          SetEndOfFileCall, FlushFileBuffersCall, CloseHandleCall,
                          VirtualAllocCall, VirtualFreeCall, QueryPerformanceFrequencyCall,
                          QueryPerformanceCounterCall, SetConsoleTitleCall, GetLastErrorCall,
                          SetLastErrorCall, FormatMessageCall, LocalFreeCall, KbhitCall,
                          GetchCall, MoveFileExCall, MoveFileCall, DeleteFileCall,
                          GetLocalTimeCall, CreateFreshFileCall, CheckReplaceableCall,
                          GetImageKindCall, GetFileAttributesCall>;

// The function name of a logged call.
std::string NameOf(const Call& C);

// A file: Length bytes, of which Data holds the first; the rest are zeros.
struct File {
  uint64_t Length = 0;
  std::vector<uint8_t> Data;
  std::vector<uint8_t> Bytes() const;  // all Length bytes; for small files
};

// What a run left behind.
struct Record {
  std::vector<Call> Calls;
  std::map<std::string, File> Files;
  std::vector<std::string> Misuse;  // platform misuse the simulation saw
  std::string Note;                 // bytes the code under test handed back

  // The calls of one operation, in order.
  template <class T>
  std::vector<T> Of() const {
    std::vector<T> Out;
    for (const Call& C : Calls)
      if (const T* P = std::get_if<T>(&C)) Out.push_back(*P);
    return Out;
  }
  // Function names of the log, leaving out those in Skip.
  std::vector<std::string> Sequence(const std::set<std::string>& Skip = {}) const;
  std::vector<Vwin32Request> Vwin32() const;
};

// The record as bytes, and back; false when the bytes are damaged.
std::string Serialize(const Record& R);
bool Deserialize(const std::string& In, Record* R);

}  // namespace sim
