// The call log's queries, and the record's trip from a forked child to its
// parent as bytes.
#include "sim_log.h"

#include <cstring>
#include <type_traits>

namespace sim {

// The visitor is generic, so a new alternative of Call needs no change here as long as it has a
// kName.
std::string NameOf(const Call& C) {
  return std::visit([](const auto& R) { return std::string(R.kName); }, C);
}

// Builds the full contents by padding Data with zeros up to Length: 3 stored bytes in a file of
// Length 5 come back followed by two zeros.
std::vector<uint8_t> File::Bytes() const {
  std::vector<uint8_t> All(Data);
  All.resize(Length, 0);
  return All;
}

std::vector<std::string> Record::Sequence(const std::set<std::string>& Skip) const {
  std::vector<std::string> Out;
  for (const Call& C : Calls) {
    std::string Name = NameOf(C);
    if (!Skip.count(Name)) Out.push_back(Name);
  }
  return Out;
}

std::vector<Vwin32Request> Record::Vwin32() const {
  std::vector<Vwin32Request> Out;
  for (const DeviceIoControlCall& C : Of<DeviceIoControlCall>())
    if (C.IsVwin32Request) Out.push_back(C.Request);
  return Out;
}

namespace {

// Writes values back to back without tags or field names, so the order of the calls is the format
// and Reader must make the same calls in the same order. Fields() of each log record drives both
// classes, which keeps the two in step.
class Writer {
 public:
  template <class... T>
  void operator()(const T&... Values) {
    (Put(Values), ...);
  }
  void Put(const std::string& S) {
    Put((uint64_t)S.size());
    Raw(S.data(), S.size());
  }
  void Put(const std::vector<uint8_t>& B) {
    Put((uint64_t)B.size());
    Raw(B.data(), B.size());
  }
  // HandleRef holds a std::string, so it is not trivially copyable and must go field by field.
  void Put(const HandleRef& H) { (*this)(H.Id, H.Name); }
  template <class T>
  std::enable_if_t<std::is_trivially_copyable_v<T>> Put(const T& V) {
    // The value's own memory is copied, padding and byte order included, so the bytes suit only a
    // reader with the same type layouts.
    Raw(&V, sizeof(V));
  }
  const std::string& Out() const { return Buffer; }

 private:
  void Raw(const void* P, size_t N) { Buffer.append((const char*)P, N); }
  std::string Buffer;
};

// Takes values out in the order Writer put them in. The first value that does not fit clears Good
// for the rest of the reading, and later Gets leave their scalar targets alone, so callers can
// check Ok() once after a group. The input string is held by reference and must outlive the
// Reader.
class Reader {
 public:
  explicit Reader(const std::string& In) : Buffer(In) {}
  bool Ok() const { return Good; }
  template <class... T>
  void operator()(T&... Values) {
    (Get(Values), ...);
  }
  void Get(std::string& S) {
    uint64_t N = 0;
    Get(N);
    // Comparing with the bytes that remain, instead of adding N to At, keeps a damaged huge length
    // from wrapping around and passing.
    if (!Good || N > Buffer.size() - At) {
      Good = false;
      return;
    }
    S = Buffer.substr(At, N);
    At += N;
  }
  void Get(std::vector<uint8_t>& B) {
    std::string S;
    Get(S);
    B.assign(S.begin(), S.end());
  }
  void Get(HandleRef& H) { (*this)(H.Id, H.Name); }
  template <class T>
  std::enable_if_t<std::is_trivially_copyable_v<T>> Get(T& V) {
    if (!Good || sizeof(V) > Buffer.size() - At) {
      Good = false;
      return;
    }
    memcpy(&V, Buffer.data() + At, sizeof(V));
    At += sizeof(V);
  }

 private:
  const std::string& Buffer;
  size_t At = 0;
  bool Good = true;
};

// Makes *C hold a default record of the Index-th kind; false for no kind.
template <size_t I = 0>
bool Emplace(uint64_t Index, Call* C) {
  // The recursion compares the run-time index with I = 0, 1, 2 and so on, because emplace needs
  // its index at compile time. Reaching the variant's size means that the index names no record
  // kind.
  if constexpr (I == std::variant_size_v<Call>) {
    return false;
  } else {
    if (Index == I) {
      C->emplace<I>();
      return true;
    }
    return Emplace<I + 1>(Index, C);
  }
}

}  // namespace

std::string Serialize(const Record& R) {
  Writer W;
  W((uint64_t)R.Calls.size());
  // Each call is copied because Fields() is not const and R is.
  for (Call C : R.Calls) {
    W((uint64_t)C.index());
    std::visit([&W](auto& Rec) { Rec.Fields(W); }, C);
  }
  W((uint64_t)R.Files.size());
  for (const auto& F : R.Files) W(F.first, F.second.Length, F.second.Data);
  W((uint64_t)R.Misuse.size());
  for (const std::string& M : R.Misuse) W(M);
  W(R.Note);
  return W.Out();
}

// Reads the sections in the order Serialize wrote them: calls, files, misuse, note. Entries are
// added to *R as they are read, so after a false result *R may be partly filled.
bool Deserialize(const std::string& In, Record* R) {
  Reader Rd(In);
  uint64_t Calls = 0;
  Rd(Calls);
  // Testing Ok() on each round ends the loop at the first missing byte, however large a damaged
  // count is.
  for (uint64_t I = 0; Rd.Ok() && I < Calls; I++) {
    uint64_t Kind = 0;
    Rd(Kind);
    Call C;
    if (!Rd.Ok() || !Emplace(Kind, &C)) return false;
    std::visit([&Rd](auto& Rec) { Rec.Fields(Rd); }, C);
    R->Calls.push_back(std::move(C));
  }
  uint64_t Files = 0;
  Rd(Files);
  for (uint64_t I = 0; Rd.Ok() && I < Files; I++) {
    std::string Name;
    File F;
    Rd(Name, F.Length, F.Data);
    R->Files[Name] = std::move(F);
  }
  uint64_t Misuses = 0;
  Rd(Misuses);
  for (uint64_t I = 0; Rd.Ok() && I < Misuses; I++) {
    std::string M;
    Rd(M);
    R->Misuse.push_back(std::move(M));
  }
  Rd(R->Note);
  return Rd.Ok();
}

}  // namespace sim
