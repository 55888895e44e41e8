// The console of the POSIX layer: the window title as a terminal escape
// sequence, key presses from the terminal on standard input, and standard
// output shown at once on a terminal.
//
// The terminal is set up before main runs, because the program first looks
// at the keyboard only after its first read: a key typed ahead while the
// report prints must already be taken without echo, and must still be there.
//
// _getch returns the first byte of the key press it took (an arrow key gives
// 27, ESC), or -1 when there is no key to be had: standard input is not a
// terminal (a pipe, a file, /dev/null), the run was started as a background
// job, or the terminal has gone away. It never waits in those cases, and it
// never reads from a standard input that is not a terminal.
#include "platform/posix/console.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/posix/handle.h"

namespace posix_console {
namespace {

// The terminal whose settings are held, and those settings. Read by the
// signal handlers: SavedSettings and ModeFd are written only while HaveSaved
// is 0, with a fence before HaveSaved turns to 1.
int ModeFd = -1;
termios SavedSettings;
volatile sig_atomic_t HaveSaved = 0;
bool HooksInstalled = false;

// Signals whose default action ends the process; each gives the terminal
// back first. SIGXFSZ is left to the file layer, which ignores it so that a
// write beyond the size limit fails with EFBIG. The faults (SIGSEGV, SIGBUS,
// SIGFPE, SIGILL) stay with whoever handles them, the sanitizers among them.
const int EndingSignals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,   SIGPIPE, SIGALRM,
                             SIGUSR1, SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF};

// Async-signal-safe.
bool InForeground(int Fd) {
  pid_t Group = tcgetpgrp(Fd);
  // A terminal that is not our controlling one has no job control to obey.
  return Group == -1 || Group == getpgrp();
}

termios KeySettings(const termios& From) {
  termios Keys = From;
  // ISIG stays: Ctrl-C, Ctrl-\ and Ctrl-Z keep working, and their handlers
  // put the settings back.
  Keys.c_lflag &= ~(tcflag_t)(ICANON | ECHO);
  Keys.c_cc[VMIN] = 1;
  Keys.c_cc[VTIME] = 0;
  return Keys;
}

// Async-signal-safe. Only a foreground process touches the terminal: a job
// in the background gave its settings back when it was stopped, and the
// shell or another job owns them now; a change from there would stop this
// process with SIGTTOU instead of letting it end. SIGTTOU stays blocked over
// the change, so that being sent to the background in between cannot stop
// it either.
void RestoreSettings() {
  if (!HaveSaved) return;
  std::atomic_signal_fence(std::memory_order_acquire);
  sigset_t NoTtou, Before;
  sigemptyset(&NoTtou);
  sigaddset(&NoTtou, SIGTTOU);
  sigprocmask(SIG_BLOCK, &NoTtou, &Before);
  if (InForeground(ModeFd)) tcsetattr(ModeFd, TCSANOW, &SavedSettings);
  sigprocmask(SIG_SETMASK, &Before, nullptr);
}

// Async-signal-safe.
void ApplyKeySettings() {
  if (!HaveSaved) return;
  std::atomic_signal_fence(std::memory_order_acquire);
  if (!InForeground(ModeFd)) return;
  termios Keys = KeySettings(SavedSettings);
  tcsetattr(ModeFd, TCSANOW, &Keys);
}

void SetHandler(int Signal, void (*Handler)(int)) {
  struct sigaction Action;
  memset(&Action, 0, sizeof(Action));
  Action.sa_handler = Handler;
  sigemptyset(&Action.sa_mask);
  Action.sa_flags = SA_RESTART;
  sigaction(Signal, &Action, nullptr);
}

// Ends the process by the same signal, with the terminal as it was found.
void OnEndingSignal(int Signal) {
  int SavedErrno = errno;
  RestoreSettings();
  SetHandler(Signal, SIG_DFL);
  // Blocked until this handler returns, then it takes its default action.
  raise(Signal);
  errno = SavedErrno;
}

// Stops with the terminal as it was found; the key mode returns on SIGCONT.
void OnStopSignal(int Signal) {
  int SavedErrno = errno;
  RestoreSettings();
  SetHandler(Signal, SIG_DFL);
  sigset_t Only;
  sigemptyset(&Only);
  sigaddset(&Only, Signal);
  sigprocmask(SIG_UNBLOCK, &Only, nullptr);
  raise(Signal);  // the process stops here
  SetHandler(Signal, OnStopSignal);
  ApplyKeySettings();
  errno = SavedErrno;
}

void OnContinue(int) {
  int SavedErrno = errno;
  ApplyKeySettings();
  errno = SavedErrno;
}

// Gives the settings back for good. No handler runs in between, so none can
// see the settings given back and the key mode still on (SIGCONT or SIGTSTP
// would put the key mode back), nor end the process halfway.
void GiveBackSettings() {
  sigset_t Hooked, Before;
  sigemptyset(&Hooked);
  for (int Signal : EndingSignals) sigaddset(&Hooked, Signal);
  sigaddset(&Hooked, SIGTSTP);
  sigaddset(&Hooked, SIGCONT);
  sigprocmask(SIG_BLOCK, &Hooked, &Before);
  RestoreSettings();
  HaveSaved = 0;
  sigprocmask(SIG_SETMASK, &Before, nullptr);
}

// Runs before standard output is flushed for the last time; that flush may
// wait on the terminal, and a stop or a continue then must find the key mode
// already off.
void RestoreAtExit() { GiveBackSettings(); }

void InstallHooks() {
  if (HooksInstalled) return;
  HooksInstalled = true;
  atexit(RestoreAtExit);
  for (int Signal : EndingSignals) {
    struct sigaction Current;
    // A signal the parent chose to ignore (nohup, a SIGPIPE ignored to get
    // EPIPE) stays ignored.
    if (sigaction(Signal, nullptr, &Current) == 0 && Current.sa_handler != SIG_IGN)
      SetHandler(Signal, OnEndingSignal);
  }
  struct sigaction Current;
  if (sigaction(SIGTSTP, nullptr, &Current) == 0 && Current.sa_handler != SIG_IGN)
    SetHandler(SIGTSTP, OnStopSignal);
  SetHandler(SIGCONT, OnContinue);
}

bool IsFinalByte(unsigned char Byte) { return Byte >= 0x40 && Byte <= 0x7E; }
bool IsParameterByte(unsigned char Byte) { return Byte >= 0x20 && Byte <= 0x3F; }
bool IsUtf8Lead(unsigned char Byte) { return Byte >= 0xC2 && Byte <= 0xF4; }

}  // namespace

bool KEY_READER::KeyWaiting() {
  if (HeldCount != 0) return true;
  pollfd Poll = {Fd, POLLIN, 0};
  if (poll(&Poll, 1, 0) <= 0 || (Poll.revents & POLLIN) == 0) return false;
  if ((Poll.revents & (POLLHUP | POLLERR)) == 0) return true;
  // A terminal that has gone away reads as ready; only bytes that arrived
  // before that are keys.
  int Count = 0;
  return ioctl(Fd, FIONREAD, &Count) == 0 && Count > 0;
}

bool KEY_READER::NextByte(int WaitMs, unsigned char* Byte) {
  if (HeldCount != 0) {
    *Byte = Held[0];
    memmove(Held, Held + 1, --HeldCount);
    return true;
  }
  for (;;) {
    pollfd Poll = {Fd, POLLIN, 0};
    int Ready = poll(&Poll, 1, WaitMs);
    if (Ready < 0 && errno == EINTR) continue;
    // Nothing in time, or a terminal that hung up or failed.
    if (Ready <= 0 || (Poll.revents & POLLIN) == 0) return false;
    ssize_t Got = read(Fd, Byte, 1);
    if (Got == 1) return true;
    if (Got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return false;
  }
}

void KEY_READER::PutBack(unsigned char Byte) {
  if (HeldCount == sizeof(Held)) return;
  memmove(Held + 1, Held, HeldCount++);
  Held[0] = Byte;
}

// After CSI or SS3: parameter and intermediate bytes up to a final byte.
void KEY_READER::ReadControlSequence(bool AllowLinuxFunctionKey) {
  unsigned char Byte;
  bool First = true;
  while (NextByte(KeyTailWaitMs, &Byte)) {
    if (First && AllowLinuxFunctionKey && Byte == '[') {
      // The Linux console's F1 to F5: ESC [ [ A to ESC [ [ E.
      if (NextByte(KeyTailWaitMs, &Byte) && !IsFinalByte(Byte)) PutBack(Byte);
      return;
    }
    First = false;
    if (IsParameterByte(Byte)) continue;
    if (!IsFinalByte(Byte)) PutBack(Byte);
    return;
  }
}

// After ESC: nothing (the Escape key), a control sequence, or the key that
// Alt was held with.
void KEY_READER::ReadEscapeTail(int Depth) {
  unsigned char Byte;
  if (!NextByte(KeyTailWaitMs, &Byte)) return;
  if (Byte == '[') {
    ReadControlSequence(true);
  } else if (Byte == 'O') {
    ReadControlSequence(false);
  } else if (Byte == 0x1B) {
    // Alt with a key that itself begins with ESC (ESC ESC [ A); no deeper.
    if (Depth == 0)
      ReadEscapeTail(1);
    else
      PutBack(Byte);
  } else if (IsUtf8Lead(Byte)) {
    ReadUtf8Tail(Byte);
  }
}

// A character typed on a UTF-8 terminal is one press however many bytes it
// takes.
void KEY_READER::ReadUtf8Tail(unsigned char Lead) {
  int Continuations = Lead >= 0xF0 ? 3 : Lead >= 0xE0 ? 2 : 1;
  unsigned char Byte;
  while (Continuations-- > 0) {
    if (!NextByte(KeyTailWaitMs, &Byte)) return;
    if ((Byte & 0xC0) != 0x80) {
      PutBack(Byte);
      return;
    }
  }
}

int KEY_READER::ReadKey() {
  unsigned char First;
  if (!NextByte(-1, &First)) return NoKey;
  if (First == 0x1B)
    ReadEscapeTail(0);
  else if (IsUtf8Lead(First))
    ReadUtf8Tail(First);
  return First;
}

bool WriteTitleSequence(int Fd, const char* Text) {
  // Kept between calls: the title changes after every read, and the
  // sequence is built without allocating once it has grown to size.
  static std::string Sequence;
  Sequence.assign("\x1b]0;");
  for (const char* Next = Text; *Next != '\0'; ++Next) {
    unsigned char Byte = (unsigned char)*Next;
    // A control character could end the sequence early or act on the
    // terminal itself.
    if (Byte >= 0x20 && Byte != 0x7F) Sequence.push_back((char)Byte);
  }
  Sequence.push_back('\a');
  size_t Done = 0;
  while (Done < Sequence.size()) {
    ssize_t Wrote = write(Fd, Sequence.data() + Done, Sequence.size() - Done);
    if (Wrote < 0 && errno == EINTR) continue;
    if (Wrote <= 0) return false;
    Done += (size_t)Wrote;
  }
  return true;
}

bool EnterKeyMode(int Fd) {
  LeaveKeyMode();
  if (!isatty(Fd) || !InForeground(Fd)) return false;
  termios Current;
  if (tcgetattr(Fd, &Current) != 0) return false;
  InstallHooks();
  SavedSettings = Current;
  ModeFd = Fd;
  // The handlers must see the settings once they see the flag.
  std::atomic_signal_fence(std::memory_order_release);
  HaveSaved = 1;
  termios Keys = KeySettings(Current);
  if (tcsetattr(Fd, TCSANOW, &Keys) != 0) {
    HaveSaved = 0;
    return false;
  }
  return true;
}

void LeaveKeyMode() { GiveBackSettings(); }

bool KeyModeActive() { return HaveSaved != 0; }

}  // namespace posix_console

namespace {

posix_console::KEY_READER StandardInputKeys(STDIN_FILENO);

constexpr int TitleNotOpened = -2;
int TitleFd = TitleNotOpened;

// Runs before main (see the top of this file).
struct CONSOLE_SETUP {
  CONSOLE_SETUP() {
    // The progress line ends in "\r", not in a line end: on a terminal each
    // printf must show at once. A file or a pipe keeps its full buffer.
    if (isatty(STDOUT_FILENO)) setvbuf(stdout, nullptr, _IONBF, 0);
    if (isatty(STDIN_FILENO)) posix_console::EnterKeyMode(STDIN_FILENO);
  }
};
CONSOLE_SETUP ConsoleSetup;

}  // namespace

// The title goes to the controlling terminal itself: standard output may be
// a file. Without a controlling terminal there is no title to set.
BOOL WINAPI SetConsoleTitleA(LPCSTR lpConsoleTitle) {
  if (TitleFd == TitleNotOpened) TitleFd = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (TitleFd < 0) return TRUE;
  if (!posix_console::WriteTitleSequence(TitleFd, lpConsoleTitle ? lpConsoleTitle : "")) {
    SetLastErrorFromErrno(errno);
    return FALSE;
  }
  return TRUE;
}

int _kbhit(void) {
  if (!posix_console::KeyModeActive()) return 0;
  return StandardInputKeys.KeyWaiting() ? 1 : 0;
}

int _getch(void) {
  if (!posix_console::KeyModeActive()) return posix_console::NoKey;
  return StandardInputKeys.ReadKey();
}
