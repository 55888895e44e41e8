// The console of the POSIX layer through real pseudo-terminals: key presses
// of one or several bytes, the title sequence, and the terminal's key mode,
// which must be undone however the process ends. Whatever changes a
// controlling terminal runs in a forked process that owns a pty of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/api.h"
#include "platform/posix/console.h"
#include "platform/posix/key_reader.h"
#include "platform/posix/signal_hooks.h"
#include "platform/posix/terminal_mode.h"
#include "platform/stop_signals.h"

namespace {

using posix_console::KEY_READER;
using Clock = std::chrono::steady_clock;

class PseudoTerminal {
 public:
  PseudoTerminal() {
    if (openpty(&Master, &Slave, nullptr, nullptr, nullptr) != 0)
      throw std::runtime_error("openpty failed");
    char Name[128];
    if (ttyname_r(Slave, Name, sizeof(Name)) != 0) throw std::runtime_error("ttyname failed");
    SlavePath = Name;
  }
  ~PseudoTerminal() {
    CloseMaster();
    if (Slave >= 0) close(Slave);
  }
  void CloseMaster() {
    if (Master >= 0) close(Master);
    Master = -1;
  }

  // The slave as a program in raw mode sees it: every byte as sent.
  void MakeSlaveRaw() {
    termios Settings;
    tcgetattr(Slave, &Settings);
    cfmakeraw(&Settings);
    tcsetattr(Slave, TCSANOW, &Settings);
  }

  void Send(const std::string& Bytes) {
    ASSERT_EQ(write(Master, Bytes.data(), Bytes.size()), (ssize_t)Bytes.size());
  }

  // Waits until the slave holds at least Count unread bytes.
  bool WaitForInput(int Count) {
    auto Deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < Deadline) {
      if (InputWaiting() >= Count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  int InputWaiting() {
    int Count = 0;
    ioctl(Slave, FIONREAD, &Count);
    return Count;
  }

  // What the master receives within the time given, up to and with Until.
  std::string Receive(char Until, int TimeoutMs = 2000) {
    std::string Got;
    auto Deadline = Clock::now() + std::chrono::milliseconds(TimeoutMs);
    while (Clock::now() < Deadline) {
      pollfd Poll = {Master, POLLIN, 0};
      if (poll(&Poll, 1, 10) <= 0) continue;
      char Byte;
      if (read(Master, &Byte, 1) != 1) break;
      Got.push_back(Byte);
      if (Byte == Until) break;
    }
    return Got;
  }

  int Master = -1;
  int Slave = -1;
  std::string SlavePath;
};

termios SettingsOf(int Fd) {
  termios Settings;
  memset(&Settings, 0, sizeof(Settings));
  EXPECT_EQ(tcgetattr(Fd, &Settings), 0);
  return Settings;
}

bool SameSettings(const termios& A, const termios& B) {
  return A.c_iflag == B.c_iflag && A.c_oflag == B.c_oflag && A.c_cflag == B.c_cflag &&
         A.c_lflag == B.c_lflag && memcmp(A.c_cc, B.c_cc, sizeof(A.c_cc)) == 0;
}

bool InKeyMode(const termios& Settings) {
  return (Settings.c_lflag & (ICANON | ECHO)) == 0 && (Settings.c_lflag & ISIG) != 0 &&
         Settings.c_cc[VMIN] == 0 && Settings.c_cc[VTIME] == 0;
}

// --- Key presses -----------------------------------------------------------

struct KEY_CASE {
  const char* Name;
  std::string Bytes;
  std::vector<int> Presses;  // first byte of each press, in order
};

class KeyPresses : public testing::TestWithParam<KEY_CASE> {};

TEST_P(KeyPresses, EachPressIsTakenWholeAndNoMore) {
  const KEY_CASE& Case = GetParam();
  PseudoTerminal Pty;
  Pty.MakeSlaveRaw();
  Pty.Send(Case.Bytes);
  ASSERT_TRUE(Pty.WaitForInput((int)Case.Bytes.size()));

  KEY_READER Keys(Pty.Slave);
  std::vector<int> Got;
  while (Keys.HoldWaitingByte() && Got.size() <= Case.Presses.size()) Got.push_back(Keys.ReadKey());
  EXPECT_EQ(Got, Case.Presses);
  EXPECT_EQ(Pty.InputWaiting(), 0) << "bytes left for the shell";
}

const KEY_CASE KeyCases[] = {
    {"PlainKey", "q", {'q'}},
    {"TwoPlainKeys", "ab", {'a', 'b'}},
    {"ArrowCsi", "\x1b[A", {27}},
    {"ArrowSs3", "\x1bOA", {27}},
    {"FunctionKeyWithNumber", "\x1b[15~", {27}},
    {"CtrlArrowWithParameters", "\x1b[1;5C", {27}},
    {"XtermF1", "\x1bOP", {27}},
    {"LinuxConsoleF1", "\x1b[[A", {27}},
    {"AltLetter", "\x1bx", {27}},
    {"AltArrow", "\x1b\x1b[A", {27}},
    {"EscapeAlone", "\x1b", {27}},
    {"ArrowThenLetter", "\x1b[Aq", {27, 'q'}},
    {"TwoArrows", "\x1b[A\x1b[B", {27, 27}},
    {"ThreeEscapes", "\x1b\x1b\x1b", {27, 27}},
    {"ControlByteEndsBrokenSequence", std::string("\x1b[1\x01", 4), {27, 1}},
    {"Utf8TwoBytes", "\xc3\xa9", {0xc3}},
    {"Utf8ThreeBytesThenKey", "\xe2\x82\xacz", {0xe2, 'z'}},
    {"Utf8FourBytes", "\xf0\x9f\x98\x80", {0xf0}},
    {"BrokenUtf8KeepsNextKey", "\xc3q", {0xc3, 'q'}},
    {"NulByte", std::string("\0", 1), {0}},
};

INSTANTIATE_TEST_SUITE_P(Table, KeyPresses, testing::ValuesIn(KeyCases),
                         [](const testing::TestParamInfo<KEY_CASE>& Info) {
                           return std::string(Info.param.Name);
                         });

// A look for a key (_kbhit) holds the press's first byte and no more: the
// rest stays with the terminal until the press is read whole.
TEST(KeyReader, LookForAKeyHoldsOneByteOfThePress) {
  PseudoTerminal Pty;
  Pty.MakeSlaveRaw();
  KEY_READER Keys(Pty.Slave);
  EXPECT_FALSE(Keys.HoldWaitingByte());
  EXPECT_FALSE(Keys.HasHeldBytes());
  Pty.Send("\x1b[A");
  ASSERT_TRUE(Pty.WaitForInput(3));
  EXPECT_TRUE(Keys.HoldWaitingByte());
  EXPECT_TRUE(Keys.HoldWaitingByte());
  EXPECT_TRUE(Keys.HasHeldBytes());
  EXPECT_EQ(Pty.InputWaiting(), 2);
  EXPECT_EQ(Keys.ReadKey(), 27);
  EXPECT_EQ(Pty.InputWaiting(), 0);
  EXPECT_FALSE(Keys.HoldWaitingByte());
}

TEST(KeyReader, SequenceArrivingInTwoPartsIsOnePress) {
  PseudoTerminal Pty;
  Pty.MakeSlaveRaw();
  KEY_READER Keys(Pty.Slave);
  Pty.Send("\x1b[1");
  std::thread Rest([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(posix_console::KeyTailWaitMs / 3));
    Pty.Send("5~");
  });
  EXPECT_EQ(Keys.ReadKey(), 27);
  Rest.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(Keys.HasHeldBytes());
  EXPECT_EQ(Pty.InputWaiting(), 0);
}

TEST(KeyReader, ReadKeyWaitsForAKey) {
  PseudoTerminal Pty;
  Pty.MakeSlaveRaw();
  KEY_READER Keys(Pty.Slave);
  auto Start = Clock::now();
  std::thread Later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Pty.Send("k");
  });
  EXPECT_EQ(Keys.ReadKey(), 'k');
  EXPECT_GE(Clock::now() - Start, std::chrono::milliseconds(150));
  Later.join();
}

TEST(KeyReader, HungUpTerminalGivesNoKeyAtOnce) {
  PseudoTerminal Pty;
  Pty.MakeSlaveRaw();
  KEY_READER Keys(Pty.Slave);
  Pty.CloseMaster();
  auto Start = Clock::now();
  EXPECT_FALSE(Keys.HoldWaitingByte());
  EXPECT_EQ(Keys.ReadKey(), posix_console::NoKey);
  EXPECT_LT(Clock::now() - Start, std::chrono::seconds(1));
}

// --- Title -----------------------------------------------------------------

struct TITLE_CASE {
  const char* Name;
  std::string Text;
  std::string Shown;
};

class TitleSequence : public testing::TestWithParam<TITLE_CASE> {};

TEST_P(TitleSequence, ReachesTheTerminalWithoutControlCharacters) {
  PseudoTerminal Pty;
  Pty.MakeSlaveRaw();
  ASSERT_TRUE(posix_console::WriteTitleSequence(Pty.Slave, GetParam().Text.c_str()));
  EXPECT_EQ(Pty.Receive('\a'), "\x1b]0;" + GetParam().Shown + "\a");
}

const TITLE_CASE TitleCases[] = {
    {"ProgressText", "36/2879 Ok ( 36.00KB/sec = 0.24x speed ) 0:39 to go          ",
     "36/2879 Ok ( 36.00KB/sec = 0.24x speed ) 0:39 to go          "},
    {"Empty", "", ""},
    {"ControlCharacters", "a\rb\nc\x1b]d\x07" "e\x7f\tf\x9c", "abc]def\x9c"},
    {"Utf8Kept", "caf\xc3\xa9", "caf\xc3\xa9"},
    {"Long", std::string(3000, 'x'), std::string(3000, 'x')},
};

INSTANTIATE_TEST_SUITE_P(Table, TitleSequence, testing::ValuesIn(TitleCases),
                         [](const testing::TestParamInfo<TITLE_CASE>& Info) {
                           return std::string(Info.param.Name);
                         });

TEST(TitleSequence, FailedWriteIsReported) {
  int ReadOnly = open("/dev/null", O_RDONLY);
  ASSERT_GE(ReadOnly, 0);
  EXPECT_FALSE(posix_console::WriteTitleSequence(ReadOnly, "x"));
  close(ReadOnly);
}

// --- Processes with a terminal of their own --------------------------------

// A forked process; its body's return value is its exit status. Killed at
// the end if it is still there, so that a failed test leaves nothing behind.
class Child {
 public:
  explicit Child(const std::function<int()>& Body) {
    fflush(stdout);
    fflush(stderr);
    Pid = fork();
    if (Pid == 0) {
      signal(SIGPIPE, SIG_DFL);
      rlimit NoCore = {0, 0};
      setrlimit(RLIMIT_CORE, &NoCore);
      _exit(Body());
    }
    if (Pid < 0) throw std::runtime_error("fork failed");
  }
  ~Child() {
    if (Pid > 0 && !Ended) {
      kill(Pid, SIGKILL);
      waitpid(Pid, nullptr, 0);
    }
  }

  // The wait status once the process ends (or stops, when asked), or -1
  // after a time without either.
  int Wait(bool OrStopped = false, int TimeoutMs = 10000) {
    auto Deadline = Clock::now() + std::chrono::milliseconds(TimeoutMs);
    while (Clock::now() < Deadline) {
      int Status;
      pid_t Got = waitpid(Pid, &Status, WNOHANG | (OrStopped ? WUNTRACED : 0));
      if (Got == Pid) {
        if (!WIFSTOPPED(Status)) Ended = true;
        return Status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
  }

  pid_t Pid = -1;
  bool Ended = false;
};

// A one-way pipe for a few bytes between the test and its children.
class Channel {
 public:
  Channel() {
    if (pipe(Fds) != 0) throw std::runtime_error("pipe failed");
  }
  ~Channel() {
    close(Fds[0]);
    close(Fds[1]);
  }
  void Put(char Byte) {
    if (write(Fds[1], &Byte, 1) != 1) _exit(90);
  }
  // The next byte, or 0 after a time without one.
  char Get(int TimeoutMs = 10000) {
    pollfd Poll = {Fds[0], POLLIN, 0};
    char Byte = 0;
    if (poll(&Poll, 1, TimeoutMs) == 1 && read(Fds[0], &Byte, 1) == 1) return Byte;
    return 0;
  }
  void PutPid(pid_t Pid) {
    if (write(Fds[1], &Pid, sizeof(Pid)) != sizeof(Pid)) _exit(90);
  }
  // The pid sent, or 0 after a time without one.
  pid_t GetPid(int TimeoutMs = 10000) {
    pollfd Poll = {Fds[0], POLLIN, 0};
    pid_t Pid = 0;
    if (poll(&Poll, 1, TimeoutMs) == 1 && read(Fds[0], &Pid, sizeof(Pid)) == sizeof(Pid))
      return Pid;
    return 0;
  }
  int Fds[2];
};

// In the child: a new session with Path as its controlling terminal.
int OpenControllingTerminal(const std::string& Path) {
  if (setsid() < 0) return -1;
  return open(Path.c_str(), O_RDWR);  // a session leader's first terminal
}

// The key mode ends with the process: its settings are back after a normal
// exit and after each ending signal, and the signal still ends it.
struct ENDING_CASE {
  const char* Name;
  int Signal;  // 0: exit() from the program
};

class KeyModeEnding : public testing::TestWithParam<ENDING_CASE> {};

TEST_P(KeyModeEnding, RestoresTheTerminal) {
  const int Signal = GetParam().Signal;
  PseudoTerminal Pty;
  const termios Before = SettingsOf(Pty.Slave);
  Channel Report, Go;
  Child Program([&] {
    int Fd = OpenControllingTerminal(Pty.SlavePath);
    if (Fd < 0) return 10;
    Report.Put(posix_console::EnterKeyMode(Fd) ? 'k' : 'n');
    Go.Get(-1);
    exit(0);  // through atexit, as the program ends
  });
  ASSERT_EQ(Report.Get(), 'k');
  EXPECT_TRUE(InKeyMode(SettingsOf(Pty.Slave)));

  if (Signal == 0)
    Go.Put('x');
  else
    kill(Program.Pid, Signal);
  int Status = Program.Wait();
  ASSERT_NE(Status, -1) << "the process did not end";
  if (Signal == 0) {
    EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << Status;
  } else {
    ASSERT_TRUE(WIFSIGNALED(Status)) << Status;
    EXPECT_EQ(WTERMSIG(Status), Signal);
  }
  EXPECT_TRUE(SameSettings(SettingsOf(Pty.Slave), Before));
}

const ENDING_CASE EndingCases[] = {
    {"Exit", 0},           {"Interrupt", SIGINT}, {"Terminate", SIGTERM},
    {"HangUp", SIGHUP},    {"Quit", SIGQUIT},     {"BrokenPipe", SIGPIPE},
    {"Alarm", SIGALRM},    {"User1", SIGUSR1},    {"User2", SIGUSR2},
    {"CpuLimit", SIGXCPU}, {"VirtualTimer", SIGVTALRM}, {"ProfilingTimer", SIGPROF},
};

INSTANTIATE_TEST_SUITE_P(Table, KeyModeEnding, testing::ValuesIn(EndingCases),
                         [](const testing::TestParamInfo<ENDING_CASE>& Info) {
                           return std::string(Info.param.Name);
                         });

TEST(KeyMode, CtrlCFromTheKeyboardStillInterrupts) {
  PseudoTerminal Pty;
  const termios Before = SettingsOf(Pty.Slave);
  Channel Report;
  Child Program([&] {
    int Fd = OpenControllingTerminal(Pty.SlavePath);
    if (Fd < 0) return 10;
    Report.Put(posix_console::EnterKeyMode(Fd) ? 'k' : 'n');
    for (;;) pause();
  });
  ASSERT_EQ(Report.Get(), 'k');
  Pty.Send("\x03");
  int Status = Program.Wait();
  ASSERT_TRUE(Status != -1 && WIFSIGNALED(Status)) << Status;
  EXPECT_EQ(WTERMSIG(Status), SIGINT);
  EXPECT_TRUE(SameSettings(SettingsOf(Pty.Slave), Before));
}

TEST(KeyMode, IgnoredSignalStaysIgnored) {
  PseudoTerminal Pty;
  Channel Report, Go;
  Child Program([&] {
    int Fd = OpenControllingTerminal(Pty.SlavePath);
    if (Fd < 0) return 10;
    signal(SIGHUP, SIG_IGN);
    Report.Put(posix_console::EnterKeyMode(Fd) ? 'k' : 'n');
    Go.Get(-1);
    return 0;
  });
  ASSERT_EQ(Report.Get(), 'k');
  kill(Program.Pid, SIGHUP);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Go.Put('x');
  int Status = Program.Wait();
  EXPECT_TRUE(Status != -1 && WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << Status;
}

// A write to a pipe without a reader must still fail with EPIPE when the
// parent ignored SIGPIPE, and the size limit signal is the file layer's.
TEST(KeyMode, SignalsLeftToOthersAreNotTaken) {
  PseudoTerminal Pty;
  Child Program([&] {
    int Fd = OpenControllingTerminal(Pty.SlavePath);
    if (Fd < 0) return 10;
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_DFL);
    if (!posix_console::EnterKeyMode(Fd)) return 11;
    int Ends[2];
    if (pipe(Ends) != 0) return 12;
    close(Ends[0]);
    if (write(Ends[1], "x", 1) != -1 || errno != EPIPE) return 13;
    struct sigaction FileSize;
    if (sigaction(SIGXFSZ, nullptr, &FileSize) != 0 || FileSize.sa_handler != SIG_DFL) return 14;
    return 0;
  });
  int Status = Program.Wait();
  EXPECT_TRUE(Status != -1 && WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << Status;
}

// Stop requests: what a child that holds them does with the signals that
// come, and how it ends. Each child reports the request it saw (the
// signal's number as a byte), then goes on as the case says.
struct STOP_CASE {
  const char* Name;
  std::function<int(Channel&)> Body;
  char Seen;        // the byte it reports
  int EndSignal;    // the signal that ends it; 0: it exits with 0
};

class StopRequests : public testing::TestWithParam<STOP_CASE> {};

TEST_P(StopRequests, FirstIsHeldSecondEndsAtOnce) {
  Channel Report;
  Child Program([&] { return GetParam().Body(Report); });
  EXPECT_EQ(Report.Get(), GetParam().Seen);
  int Status = Program.Wait();
  ASSERT_NE(Status, -1) << "the process did not end";
  if (GetParam().EndSignal == 0) {
    EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << Status;
  } else {
    ASSERT_TRUE(WIFSIGNALED(Status)) << Status;
    EXPECT_EQ(WTERMSIG(Status), GetParam().EndSignal);
  }
}

const STOP_CASE StopCases[] = {
    {"SecondSignalEndsAtOnce",
     [](Channel& Report) {
       HoldStopSignals();
       raise(SIGTERM);
       Report.Put((char)GetStopSignal());
       raise(SIGINT);
       return 30;
     },
     (char)SIGTERM, SIGINT},
    {"HeldSignalEndsTheProcessAtTheEnd",
     [](Channel& Report) {
       HoldStopSignals();
       raise(SIGHUP);
       Report.Put((char)GetStopSignal());
       EndByStopSignal();
       return 31;
     },
     (char)SIGHUP, SIGHUP},
    {"WithoutARequestTheEndReturns",
     [](Channel& Report) {
       HoldStopSignals();
       Report.Put((char)GetStopSignal());
       EndByStopSignal();
       return ReleaseStopSignals() == 0 ? 0 : 32;
     },
     0, 0},
    {"AfterTheReleaseASignalEndsAtOnce",
     [](Channel& Report) {
       HoldStopSignals();
       Report.Put((char)ReleaseStopSignals());
       raise(SIGTERM);
       return 33;
     },
     0, SIGTERM},
    // The reader of the output went with the Ctrl-C: writes fail, the run
    // settles and ends by the first signal.
    {"BrokenPipeAfterTheRequestOnlyFailsTheWrite",
     [](Channel& Report) {
       HoldStopSignals();
       raise(SIGINT);
       int Ends[2];
       if (pipe(Ends) != 0) return 34;
       close(Ends[0]);
       if (write(Ends[1], "x", 1) != -1 || errno != EPIPE) return 35;
       Report.Put((char)GetStopSignal());
       EndByStopSignal();
       return 36;
     },
     (char)SIGINT, SIGINT},
    {"BrokenPipeAloneIsARequest",
     [](Channel& Report) {
       HoldStopSignals();
       raise(SIGPIPE);
       Report.Put((char)GetStopSignal());
       EndByStopSignal();
       return 37;
     },
     (char)SIGPIPE, SIGPIPE},
    {"IgnoredSignalStaysIgnored",
     [](Channel& Report) {
       signal(SIGHUP, SIG_IGN);
       HoldStopSignals();
       raise(SIGHUP);
       Report.Put((char)GetStopSignal());
       return 0;
     },
     0, 0},
    // Not a stop request: ends at once as before.
    {"QuitIsNoRequest",
     [](Channel& Report) {
       HoldStopSignals();
       Report.Put('q');
       raise(SIGQUIT);
       return 38;
     },
     'q', SIGQUIT},
};

INSTANTIATE_TEST_SUITE_P(Table, StopRequests, testing::ValuesIn(StopCases),
                         [](const testing::TestParamInfo<STOP_CASE>& Info) {
                           return std::string(Info.param.Name);
                         });

// In the key mode, both ways of ending give the terminal back: the end
// after a held request, and a second request.
TEST(StopRequests, TerminalComesBackEitherWay) {
  for (bool Twice : {false, true}) {
    SCOPED_TRACE(Twice ? "second signal" : "end after the request");
    PseudoTerminal Pty;
    const termios Before = SettingsOf(Pty.Slave);
    Channel Report, Go;
    Child Program([&] {
      int Fd = OpenControllingTerminal(Pty.SlavePath);
      if (Fd < 0) return 10;
      if (!posix_console::EnterKeyMode(Fd)) return 11;
      HoldStopSignals();
      // The signal is let in only while the child waits for it.
      sigset_t Term, Before;
      sigemptyset(&Term);
      sigaddset(&Term, SIGTERM);
      sigprocmask(SIG_BLOCK, &Term, &Before);
      Report.Put('k');
      while (GetStopSignal() == 0) sigsuspend(&Before);
      sigprocmask(SIG_SETMASK, &Before, nullptr);
      Report.Put(InKeyMode(SettingsOf(Fd)) ? 'h' : 'n');  // still in the key mode
      Go.Get(-1);
      EndByStopSignal();
      return 12;
    });
    ASSERT_EQ(Report.Get(), 'k');
    kill(Program.Pid, SIGTERM);
    EXPECT_EQ(Report.Get(), 'h');
    if (Twice)
      kill(Program.Pid, SIGHUP);
    else
      Go.Put('x');
    int Status = Program.Wait();
    ASSERT_TRUE(Status != -1 && WIFSIGNALED(Status)) << Status;
    EXPECT_EQ(WTERMSIG(Status), Twice ? SIGHUP : SIGTERM);
    EXPECT_TRUE(SameSettings(SettingsOf(Pty.Slave), Before));
  }
}

// Set by the child below for the handler that runs after the layer's own.
int LateCheckFd = -1;

// After the settings came back at exit, standard output may still be flushed
// to the terminal; a SIGCONT then must not put the key mode back.
void CheckAfterTheLayersExit() {
  if (posix_console::KeyModeActive()) _exit(20);
  raise(SIGCONT);
  termios Now;
  if (tcgetattr(LateCheckFd, &Now) != 0) _exit(21);
  if ((Now.c_lflag & ICANON) == 0) _exit(22);
  _exit(0);
}

TEST(KeyMode, KeyModeIsOffForGoodAfterTheExitRestore) {
  if (posix_console::KeyModeActive())
    GTEST_SKIP() << "this test binary's own terminal is in key mode: run it without a terminal "
                    "on standard input";
  PseudoTerminal Pty;
  const termios Before = SettingsOf(Pty.Slave);
  Child Program([&] {
    LateCheckFd = OpenControllingTerminal(Pty.SlavePath);
    if (LateCheckFd < 0) return 10;
    // Exit handlers run last registered first: this one after the layer's.
    atexit(CheckAfterTheLayersExit);
    if (!posix_console::EnterKeyMode(LateCheckFd)) return 11;
    exit(0);
  });
  int Status = Program.Wait();
  ASSERT_NE(Status, -1) << "the process did not end";
  EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0)
      << "20: key mode still on, 22: key mode back after SIGCONT; " << Status;
  EXPECT_TRUE(SameSettings(SettingsOf(Pty.Slave), Before));
}

// A shell's arrangement: a session leader that runs the program in a process
// group of its own. The leader reports through Report what became of it.
//   Foreground: the program's group gets the terminal first.
//   TakeBackOnStop: when the job stops, the leader takes the terminal back,
//   as a shell does before it prints its prompt; a SIGCONT then continues the
//   job in the background (bg).
// The program runs Body with the terminal's descriptor.
int RunAsJob(const std::string& Path, bool Foreground, Channel& Report,
             const std::function<int(int)>& Body, bool TakeBackOnStop = false) {
  int Fd = OpenControllingTerminal(Path);
  if (Fd < 0) return 10;
  signal(SIGTTOU, SIG_IGN);  // the leader may hand the terminal on
  pid_t Job = fork();
  if (Job == 0) {
    signal(SIGTTOU, SIG_DFL);
    setpgid(0, 0);
    while (Foreground && tcgetpgrp(Fd) != getpgrp()) usleep(1000);
    _exit(Body(Fd));
  }
  setpgid(Job, Job);
  if (Foreground) tcsetpgrp(Fd, Job);
  for (;;) {
    int Status;
    if (waitpid(Job, &Status, WUNTRACED) != Job) return 11;
    if (WIFSTOPPED(Status)) {
      if (TakeBackOnStop) tcsetpgrp(Fd, getpgrp());
      Report.Put('S');
      continue;
    }
    Report.Put(WIFEXITED(Status) ? (char)('0' + WEXITSTATUS(Status)) : 'K');
    return 0;
  }
}

TEST(KeyMode, BackgroundJobLeavesTheTerminalAlone) {
  PseudoTerminal Pty;
  const termios Before = SettingsOf(Pty.Slave);
  Channel Report;
  Child Shell([&] {
    return RunAsJob(Pty.SlavePath, false, Report, [](int Fd) {
      // Changing the terminal from the background would stop the job.
      return posix_console::EnterKeyMode(Fd) ? 1 : 0;
    });
  });
  char Outcome = Report.Get();
  if (Outcome == 'S') kill(Shell.Pid, SIGKILL);
  EXPECT_EQ(Outcome, '0') << "S: stopped by the terminal, 1: took the terminal";
  EXPECT_TRUE(SameSettings(SettingsOf(Pty.Slave), Before));
}

// A shell whose foreground job has entered the key mode with the terminal
// on its standard input (and as its line end on an ending signal) and then
// runs Then (by default: it waits until Go gives it an 'x', and exits through
// exit()); Job is the job's pid, or 0 when it never got that far.
// TakeBackOnStop as for RunAsJob.
struct KeyModeJob {
  // The next byte from Go; signal handlers do not break the wait off.
  static char Next(Channel& From) {
    for (;;)
      if (char Byte = From.Get(-1)) return Byte;
  }
  static int WaitForX(KeyModeJob& Run) {
    for (;;)
      if (Next(Run.Go) == 'x') exit(0);
  }

  explicit KeyModeJob(bool TakeBackOnStop = false,
                      std::function<int(KeyModeJob&)> Then = WaitForX)
      : TakeBackOnStop(TakeBackOnStop), Then(std::move(Then)) {}
  // A job that a failed test leaves behind must not outlive it.
  ~KeyModeJob() {
    if (Job > 0) kill(Job, SIGKILL);
  }
  const bool TakeBackOnStop;
  const std::function<int(KeyModeJob&)> Then;
  PseudoTerminal Pty;
  const termios Before = SettingsOf(Pty.Slave);
  Channel Report, JobReport, Go;
  Child Shell{[this] {
    return RunAsJob(
        Pty.SlavePath, true, Report,
        [this](int Fd) {
          if (dup2(Fd, STDIN_FILENO) < 0) return 3;
          if (!posix_console::EnterKeyMode(STDIN_FILENO)) return 2;
          posix_console::SetSignalLineEnd(Fd);
          JobReport.PutPid(getpid());
          return Then(*this);
        },
        TakeBackOnStop);
  }};
  const pid_t Job = JobReport.GetPid();
};

// Whether the terminal comes back into the key mode within a second.
bool KeyModeComesBack(int Fd) {
  for (int Try = 0; Try < 500; ++Try) {
    if (InKeyMode(SettingsOf(Fd))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

TEST(KeyMode, StoppedJobGivesTheTerminalBackUntilContinued) {
  KeyModeJob Run;
  ASSERT_GT(Run.Job, 0) << "the job did not enter the key mode";
  EXPECT_TRUE(InKeyMode(SettingsOf(Run.Pty.Slave)));

  Run.Pty.Send("\x1a");  // Ctrl-Z
  ASSERT_EQ(Run.Report.Get(), 'S');
  EXPECT_TRUE(SameSettings(SettingsOf(Run.Pty.Slave), Run.Before));

  kill(Run.Job, SIGCONT);
  EXPECT_TRUE(KeyModeComesBack(Run.Pty.Slave)) << "key mode not back after SIGCONT";

  kill(Run.Job, SIGTERM);
  EXPECT_EQ(Run.Report.Get(), 'K');
  EXPECT_TRUE(SameSettings(SettingsOf(Run.Pty.Slave), Run.Before));
  EXPECT_NE(Run.Shell.Wait(), -1);
}

TEST(KeyMode, ContinuedJobGetsKeyModeBackAfterTheShellResetTheTerminal) {
  KeyModeJob Run;
  ASSERT_GT(Run.Job, 0) << "the job did not enter the key mode";
  kill(Run.Job, SIGSTOP);  // no handler sees this one
  ASSERT_EQ(Run.Report.Get(), 'S');
  // What a shell does with the terminal while the job is stopped.
  ASSERT_EQ(tcsetattr(Run.Pty.Slave, TCSANOW, &Run.Before), 0);

  kill(Run.Job, SIGCONT);
  EXPECT_TRUE(KeyModeComesBack(Run.Pty.Slave)) << "key mode not back after SIGCONT";
  kill(Run.Job, SIGTERM);
  EXPECT_EQ(Run.Report.Get(), 'K');
  EXPECT_TRUE(SameSettings(SettingsOf(Run.Pty.Slave), Run.Before));
}

// What the shell made of the terminal while the job was stopped is what the
// job hands back at its end, not the settings it found at its start.
TEST(KeyMode, SettingsTheShellLeftAreHandedBackAtTheEnd) {
  KeyModeJob Run;
  ASSERT_GT(Run.Job, 0) << "the job did not enter the key mode";
  Run.Pty.Send("\x1a");  // Ctrl-Z
  ASSERT_EQ(Run.Report.Get(), 'S');
  termios Shell = Run.Before;
  Shell.c_lflag &= ~(tcflag_t)ECHOE;
  ASSERT_EQ(tcsetattr(Run.Pty.Slave, TCSANOW, &Shell), 0);

  kill(Run.Job, SIGCONT);  // fg
  ASSERT_TRUE(KeyModeComesBack(Run.Pty.Slave)) << "key mode not back after SIGCONT";
  EXPECT_EQ(SettingsOf(Run.Pty.Slave).c_lflag & ECHOE, 0u) << "the key mode is not the shell's";
  Run.Go.Put('x');
  EXPECT_EQ(Run.Report.Get(), '0');
  EXPECT_TRUE(SameSettings(SettingsOf(Run.Pty.Slave), Shell));
}

// Ctrl-Z, then bg: the job runs on in the background, where it must neither
// take the key mode back nor touch the terminal when it ends - a change from
// the background would stop it (SIGTTOU) instead of letting it end.
struct BACKGROUND_END_CASE {
  const char* Name;
  int Signal;  // 0: exit() from the program
};

class ContinuedInTheBackground : public testing::TestWithParam<BACKGROUND_END_CASE> {};

TEST_P(ContinuedInTheBackground, EndsWithoutTouchingTheTerminal) {
  const int Signal = GetParam().Signal;
  KeyModeJob Run(true);
  ASSERT_GT(Run.Job, 0) << "the job did not enter the key mode";
  Run.Pty.Send("\x1a");  // Ctrl-Z
  ASSERT_EQ(Run.Report.Get(), 'S');
  EXPECT_TRUE(SameSettings(SettingsOf(Run.Pty.Slave), Run.Before));

  kill(Run.Job, SIGCONT);  // bg
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(SameSettings(SettingsOf(Run.Pty.Slave), Run.Before)) << "key mode back in the background";

  // What the shell has made of the terminal meanwhile must stay as it is.
  // With TOSTOP even a line end written from the background would stop the
  // job.
  termios Shell = Run.Before;
  Shell.c_lflag &= ~(tcflag_t)ECHOE;
  Shell.c_lflag |= TOSTOP;
  ASSERT_EQ(tcsetattr(Run.Pty.Slave, TCSANOW, &Shell), 0);

  if (Signal == 0)
    Run.Go.Put('x');
  else
    kill(Run.Job, Signal);
  char Outcome = Run.Report.Get();
  if (Outcome == 'S') kill(Run.Job, SIGKILL);
  EXPECT_EQ(Outcome, Signal == 0 ? '0' : 'K') << "S: stopped by the terminal";
  EXPECT_TRUE(SameSettings(SettingsOf(Run.Pty.Slave), Shell));
  EXPECT_NE(Run.Shell.Wait(), -1);
}

const BACKGROUND_END_CASE BackgroundEndCases[] = {
    {"Exit", 0},
    {"Terminate", SIGTERM},
    {"HangUp", SIGHUP},
    {"User1", SIGUSR1},
};

INSTANTIATE_TEST_SUITE_P(Table, ContinuedInTheBackground, testing::ValuesIn(BackgroundEndCases),
                         [](const testing::TestParamInfo<BACKGROUND_END_CASE>& Info) {
                           return std::string(Info.param.Name);
                         });

// --- The functions the program calls ---------------------------------------

TEST(ConsoleFunctions, KeysFromTheTerminalOnStandardInput) {
  PseudoTerminal Pty;
  Channel Report;
  Child Program([&] {
    int Fd = OpenControllingTerminal(Pty.SlavePath);
    if (Fd < 0 || dup2(Fd, STDIN_FILENO) < 0) return 10;
    if (!posix_console::EnterKeyMode(STDIN_FILENO)) return 11;
    Report.Put('k');
    auto Deadline = Clock::now() + std::chrono::seconds(5);
    while (!_kbhit())
      if (Clock::now() > Deadline) return 12;
    if (!_kbhit()) return 13;  // still there: nothing was taken
    if (_getch() != 27) return 14;
    usleep(20000);
    if (_kbhit()) return 15;  // the whole arrow key went
    return 0;
  });
  ASSERT_EQ(Report.Get(), 'k');
  Pty.Send("\x1b[B");
  int Status = Program.Wait();
  EXPECT_TRUE(Status != -1 && WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << Status;
  EXPECT_EQ(Pty.InputWaiting(), 0);
}

// A press that _kbhit found stays pending for _getch even when a Ctrl-Z
// empties the terminal's input in between and the job goes on in the
// background, where _getch then takes it without touching the terminal.
TEST(ConsoleFunctions, PressFoundBeforeCtrlZIsStillThereAfterIt) {
  KeyModeJob Run(true, [](KeyModeJob& Run) {
    auto Deadline = Clock::now() + std::chrono::seconds(5);
    while (!_kbhit())
      if (Clock::now() > Deadline) return 4;
    Run.JobReport.Put('h');
    if (KeyModeJob::Next(Run.Go) != 'c') return 5;
    return _getch() == 'k' ? 0 : 6;
  });
  ASSERT_GT(Run.Job, 0) << "the job did not enter the key mode";
  Run.Pty.Send("k");
  ASSERT_EQ(Run.JobReport.Get(), 'h');
  Run.Pty.Send("\x1a");  // Ctrl-Z
  ASSERT_EQ(Run.Report.Get(), 'S');
  EXPECT_EQ(Run.Pty.InputWaiting(), 0) << "the stop did not empty the input";
  kill(Run.Job, SIGCONT);  // bg
  Run.Go.Put('c');
  EXPECT_EQ(Run.Report.Get(), '0') << "4: no key found, 6: another key; 0 after a time: waited";
  EXPECT_TRUE(SameSettings(SettingsOf(Run.Pty.Slave), Run.Before));
}

TEST(ConsoleFunctions, WithoutKeyModeStandardInputIsNotRead) {
  Channel Input;
  Child Program([&] {
    if (dup2(Input.Fds[0], STDIN_FILENO) < 0) return 10;
    posix_console::LeaveKeyMode();
    if (write(Input.Fds[1], "data", 4) != 4) return 11;
    if (_kbhit() != 0) return 12;
    auto Start = Clock::now();
    if (_getch() != posix_console::NoKey) return 13;
    if (Clock::now() - Start > std::chrono::milliseconds(500)) return 14;
    int Count = 0;
    if (ioctl(STDIN_FILENO, FIONREAD, &Count) != 0 || Count != 4) return 15;
    return 0;
  });
  int Status = Program.Wait();
  EXPECT_TRUE(Status != -1 && WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << Status;
}

TEST(ConsoleFunctions, TitleGoesToTheControllingTerminal) {
  PseudoTerminal Pty;
  Pty.MakeSlaveRaw();
  Child Program([&] {
    int Fd = OpenControllingTerminal(Pty.SlavePath);
    if (Fd < 0) return 10;
    // Standard output elsewhere: the title must not follow it.
    int Null = open("/dev/null", O_WRONLY);
    if (Null < 0 || dup2(Null, STDOUT_FILENO) < 0) return 11;
    if (!SetConsoleTitleA("1/9 Ok\r")) return 12;
    if (!SetConsoleTitleA("2/9 Ok")) return 13;
    return 0;
  });
  int Status = Program.Wait();
  EXPECT_TRUE(Status != -1 && WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << Status;
  std::string First = Pty.Receive('\a');
  EXPECT_EQ(First + Pty.Receive('\a'), "\x1b]0;1/9 Ok\a\x1b]0;2/9 Ok\a");
}

TEST(ConsoleFunctions, TitleWithoutTerminalDoesNothing) {
  Child Program([&] {
    if (setsid() < 0) return 10;
    int Out[2];
    if (pipe(Out) != 0 || dup2(Out[1], STDOUT_FILENO) < 0) return 11;
    if (!SetConsoleTitleA("x")) return 12;
    int Count = 0;
    if (ioctl(Out[0], FIONREAD, &Count) != 0 || Count != 0) return 13;
    return 0;
  });
  int Status = Program.Wait();
  EXPECT_TRUE(Status != -1 && WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << Status;
}

}  // namespace
