// Running the core in a forked child: the exit status and the exact bytes of
// its output come back, and so does the simulation's record, which the child
// writes from an exit handler so that exit() inside the core loses nothing.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim.h"

namespace sim {
namespace {

int RecordFd = -1;

class Writer {
 public:
  void U64(uint64_t V) { Raw(&V, sizeof(V)); }
  void Str(const std::string& S) {
    U64(S.size());
    Raw(S.data(), S.size());
  }
  void Bytes(const std::vector<uint8_t>& B) {
    U64(B.size());
    Raw(B.data(), B.size());
  }
  const std::string& Out() const { return Buffer; }

 private:
  void Raw(const void* P, size_t N) { Buffer.append((const char*)P, N); }
  std::string Buffer;
};

class Reader {
 public:
  explicit Reader(const std::string& In) : Buffer(In) {}
  bool Ok() const { return Good; }
  uint64_t U64() {
    uint64_t V = 0;
    Raw(&V, sizeof(V));
    return V;
  }
  std::string Str() {
    uint64_t N = U64();
    if (!Good || N > Buffer.size() - At) {
      Good = false;
      return std::string();
    }
    std::string S = Buffer.substr(At, N);
    At += N;
    return S;
  }
  std::vector<uint8_t> Bytes() {
    std::string S = Str();
    return std::vector<uint8_t>(S.begin(), S.end());
  }

 private:
  void Raw(void* P, size_t N) {
    if (!Good || N > Buffer.size() - At) {
      Good = false;
      return;
    }
    memcpy(P, Buffer.data() + At, N);
    At += N;
  }
  const std::string& Buffer;
  size_t At = 0;
  bool Good = true;
};

std::string Serialize(const Record& R) {
  Writer W;
  W.U64(R.Calls.size());
  for (const Call& C : R.Calls) {
    W.Str(C.Fn);
    W.Str(C.Text);
    W.U64(C.Args.size());
    for (uint64_t A : C.Args) W.U64(A);
    W.Bytes(C.Bytes);
    W.U64(C.Result);
  }
  W.U64(R.Files.size());
  for (const auto& F : R.Files) {
    W.Str(F.first);
    W.U64(F.second.Length);
    W.Bytes(F.second.Data);
  }
  W.U64(R.Misuse.size());
  for (const std::string& M : R.Misuse) W.Str(M);
  W.Str(R.Note);
  return W.Out();
}

bool Deserialize(const std::string& In, Record* R) {
  Reader Rd(In);
  uint64_t Calls = Rd.U64();
  for (uint64_t I = 0; Rd.Ok() && I < Calls; I++) {
    Call C;
    C.Fn = Rd.Str();
    C.Text = Rd.Str();
    uint64_t Args = Rd.U64();
    for (uint64_t J = 0; Rd.Ok() && J < Args; J++) C.Args.push_back(Rd.U64());
    C.Bytes = Rd.Bytes();
    C.Result = Rd.U64();
    R->Calls.push_back(std::move(C));
  }
  uint64_t Files = Rd.U64();
  for (uint64_t I = 0; Rd.Ok() && I < Files; I++) {
    std::string Name = Rd.Str();
    File F;
    F.Length = Rd.U64();
    F.Data = Rd.Bytes();
    R->Files[Name] = std::move(F);
  }
  uint64_t Misuses = Rd.U64();
  for (uint64_t I = 0; Rd.Ok() && I < Misuses; I++) R->Misuse.push_back(Rd.Str());
  R->Note = Rd.Str();
  return Rd.Ok();
}

void WriteAll(int Fd, const std::string& Data) {
  size_t Done = 0;
  while (Done < Data.size()) {
    ssize_t N = write(Fd, Data.data() + Done, Data.size() - Done);
    if (N <= 0) return;
    Done += (size_t)N;
  }
}

std::string ReadAll(int Fd) {
  std::string Out;
  char Chunk[65536];
  lseek(Fd, 0, SEEK_SET);
  for (;;) {
    ssize_t N = read(Fd, Chunk, sizeof(Chunk));
    if (N <= 0) break;
    Out.append(Chunk, (size_t)N);
  }
  return Out;
}

void WriteRecordAtExit() {
  if (RecordFd >= 0) WriteAll(RecordFd, Serialize(Observed()));
}

int ScratchFile() {
  FILE* F = tmpfile();
  if (F == nullptr) {
    perror("sim: tmpfile");
    abort();
  }
  int Fd = dup(fileno(F));
  fclose(F);
  return Fd;
}

}  // namespace

Run RunChild(const std::function<int()>& Body) {
  int OutFd = ScratchFile();
  int ErrFd = ScratchFile();
  int RecFd = ScratchFile();
  fflush(nullptr);
  pid_t Pid = fork();
  if (Pid < 0) {
    perror("sim: fork");
    abort();
  }
  if (Pid == 0) {
    int In = open("/dev/null", O_RDONLY);
    dup2(In, 0);
    dup2(OutFd, 1);
    dup2(ErrFd, 2);
    RecordFd = RecFd;
    atexit(WriteRecordAtExit);
    alarm(60);
    exit(Body());
  }
  Run R;
  int Status = 0;
  while (waitpid(Pid, &Status, 0) < 0) {
  }
  if (WIFEXITED(Status)) R.ExitStatus = WEXITSTATUS(Status);
  if (WIFSIGNALED(Status)) R.Signal = WTERMSIG(Status);
  R.Out = ReadAll(OutFd);
  R.Err = ReadAll(ErrFd);
  std::string Rec = ReadAll(RecFd);
  if (!Rec.empty() && !Deserialize(Rec, &R.Sim)) R.Err += "sim: the child's record is damaged\n";
  close(OutFd);
  close(ErrFd);
  close(RecFd);
  return R;
}

Run RunMain(const std::vector<std::string>& Args) {
  return RunChild([&Args]() {
    std::vector<std::string> Copy;
    Copy.push_back("spinchk");
    Copy.insert(Copy.end(), Args.begin(), Args.end());
    std::vector<char*> Argv;
    for (std::string& A : Copy) Argv.push_back(&A[0]);
    Argv.push_back(nullptr);
    return SpinchkMain((int)Copy.size(), Argv.data());
  });
}

}  // namespace sim
