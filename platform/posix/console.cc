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
// never reads from a standard input that is not a terminal. A job sent to
// the background (Ctrl-Z, bg) finds no key there and leaves the keys typed
// meanwhile to the shell; _getch waits there until the job is in the
// foreground again, and then for the key.
#include "platform/posix/console.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/posix/handle.h"
#include "platform/posix/key_reader.h"
#include "platform/posix/signal_hooks.h"
#include "platform/posix/terminal_mode.h"

namespace posix_console {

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
    // After Ctrl-C the shell's prompt must not land on the progress line.
    if (isatty(STDOUT_FILENO)) posix_console::SetSignalLineEnd(STDOUT_FILENO);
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

// The first byte of a press it finds is taken into the reader at once: the
// press then stays pending for _getch even if a Ctrl-Z empties the terminal's
// input in between.
int _kbhit(void) {
  using namespace posix_console;
  if (!KeyModeActive()) return 0;
  TERMINAL_SIGNALS_HELD Held;
  if (StandardInputKeys.HasHeldBytes()) return 1;
  if (HoldTerminal() != TerminalHeld) return 0;
  return StandardInputKeys.HoldWaitingByte() ? 1 : 0;
}

int _getch(void) {
  using namespace posix_console;
  TERMINAL_SIGNALS_HELD Held;
  for (;;) {
    if (!KeyModeActive()) return NoKey;
    if (!StandardInputKeys.HasHeldBytes()) {
      TERMINAL_HOLD Hold = HoldTerminal();
      if (Hold == TerminalGone) return NoKey;
      if (Hold == TerminalAway) {
        const timespec Pause = {0, ForegroundCheckMs * 1000000L};
        ppoll(nullptr, 0, &Pause, &Held.Before);
        continue;
      }
    }
    // Signals are taken only while it waits; any of them (a stop, a
    // continue) sends it round to look at the terminal again.
    int Key = StandardInputKeys.ReadKey(&Held.Before);
    if (Key != KeyInterrupted) return Key;
  }
}
