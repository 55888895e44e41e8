// The simulated platform's state of one process: its start, the handle
// table, the misuse list, the drive lookup and the live record.
#include <sys/mman.h>

#include <cctype>
#include <cstdlib>

#include "sim_platform_state.h"

namespace sim {
namespace {

// Never destroyed: a child writes its record from an exit handler, which may
// run after static destructors have started.
impl::State* TheState = nullptr;

}  // namespace

namespace impl {

State& S() {
  // Reset adds the error texts that a newly made State lacks.
  if (TheState == nullptr) {
    TheState = new State;
    Reset();
  }
  return *TheState;
}

void Misuse(const std::string& What) { S().Rec.Misuse.push_back(What); }

// Compares byte by byte. The casts matter because tolower is undefined for negative char values
// other than EOF.
bool EqualNoCase(const std::string& A, const std::string& B) {
  if (A.size() != B.size()) return false;
  for (size_t I = 0; I < A.size(); I++)
    if (tolower((unsigned char)A[I]) != tolower((unsigned char)B[I])) return false;
  return true;
}

// With prefix "\\.\" and suffix ":", the path "\\.\A:" gives 'A', the bare prefix gives 0, and
// "\\.\AB:" is refused with *Letter left untouched.
bool DriveOfPath(const std::string& Path, const std::string& Prefix, const std::string& Suffix,
                 char* Letter) {
  if (Path.compare(0, Prefix.size(), Prefix) != 0) return false;
  std::string Rest = Path.substr(Prefix.size());
  if (Rest.empty()) {
    *Letter = 0;
    return true;
  }
  if (Rest.size() == 1 + Suffix.size() && Rest.compare(1, std::string::npos, Suffix) == 0) {
    *Letter = Rest[0];
    return true;
  }
  return false;
}

char DriveKey(char C) { return (C >= 'a' && C <= 'z') ? (char)(C - 'a' + 'A') : C; }

// The result points into the map: adding other drives leaves it valid, Reset does not.
Drive* FindDrive(char C) {
  auto It = S().Drives.find(DriveKey(C));
  return It == S().Drives.end() ? nullptr : &It->second;
}

// Searches by address and does not dereference H until it is found in the table, so a stray value
// is reported rather than followed.
SimHandle* Lookup(HANDLE H, const char* Fn) {
  for (auto& P : S().Handles)
    if (P.get() == H) {
      if (!P->Open) {
        Misuse(std::string(Fn) + " on a closed handle (" + P->Name + ")");
        return nullptr;
      }
      return P.get();
    }
  if (H != nullptr && H != INVALID_HANDLE_VALUE)
    Misuse(std::string(Fn) + " on a handle the platform never gave out");
  return nullptr;
}

// The HANDLE is the address of the SimHandle itself. Each one is allocated separately, so handles
// already given out stay valid when the vector grows.
HANDLE NewHandle(HandleKind Kind, const std::string& Name, DWORD Access, DWORD Flags,
                 char Letter) {
  auto H = std::make_unique<SimHandle>();
  H->Id = (int)S().Handles.size() + 1;
  H->Kind = Kind;
  H->Name = Name;
  H->Access = Access;
  H->Flags = Flags;
  H->Letter = Letter;
  S().Handles.push_back(std::move(H));
  return S().Handles.back().get();
}

}  // namespace impl

using namespace impl;

void Reset() {
  if (TheState == nullptr) TheState = new State;
  State& St = *TheState;
  // Mappings and text blocks must be released before the assignment below, which drops the only
  // list of their addresses.
  for (auto& B : St.Blocks) munmap((void*)B.first, B.second);
  for (void* T : St.TextBlocks) free(T);
  // Assigns in place, so references from S() stay good, but every SimHandle is destroyed and old
  // HANDLE values dangle.
  St = State();
  St.Texts = DefaultErrorTexts();
}

const Record& Observed() { return S().Rec; }

void Note(const void* Bytes, size_t Size) { S().Rec.Note.append((const char*)Bytes, Size); }

}  // namespace sim
