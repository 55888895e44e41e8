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

#include "console/run.h"
#include "sim.h"
#include "sim_platform_state.h"

namespace sim {
namespace {

// Stays -1 in the parent; only the child sets it, after the fork.
int RecordFd = -1;

void WriteAll(int Fd, const std::string& Data) {
  size_t Done = 0;
  while (Done < Data.size()) {
    // A write may take fewer bytes than offered, so the loop carries on from Done.
    ssize_t N = write(Fd, Data.data() + Done, Data.size() - Done);
    if (N <= 0) return;
    Done += (size_t)N;
  }
}

std::string ReadAll(int Fd) {
  std::string Out;
  char Chunk[65536];
  // Parent and child share one file offset, which the child's writes left at the end.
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
  // The duplicate keeps the nameless file alive after fclose; it vanishes when the last descriptor
  // closes.
  int Fd = dup(fileno(F));
  fclose(F);
  return Fd;
}

}  // namespace

namespace impl {

// Death by a signal skips exit handlers and stdio flushing, so both jobs are done by hand first.
void EndChildBySignal(int Signal) {
  fflush(nullptr);
  WriteRecordAtExit();
  RecordFd = -1;
  // Restores the default action, so that raise ends the process instead of running a handler the
  // core installed.
  signal(Signal, SIG_DFL);
  raise(Signal);
  _exit(128 + Signal);
}

}  // namespace impl

Run RunChild(const std::function<int()>& Body) {
  int OutFd = ScratchFile();
  int ErrFd = ScratchFile();
  int RecFd = ScratchFile();
  // Output still buffered here would be copied by fork and flushed again into the child's captured
  // output.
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
    // A child that hangs is ended by SIGALRM after 60 seconds, which the parent sees in R.Signal.
    alarm(60);
    // Runs the exit handler and keeps the child from returning into the test runner.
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
  // An empty record is not called damaged: a child killed outright never reached its exit handler.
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
    // Pointers are taken only once Copy is complete, as a later push_back could move the strings.
    for (std::string& A : Copy) Argv.push_back(&A[0]);
    Argv.push_back(nullptr);
    return RunSpinchk((int)Copy.size(), Argv.data());
  });
}

}  // namespace sim
