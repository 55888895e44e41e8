// Key presses from a terminal: one press, however many bytes its key sends.
#include "platform/posix/key_reader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/terminal_mode.h"

namespace posix_console {
namespace {

bool IsFinalByte(unsigned char Byte) { return Byte >= 0x40 && Byte <= 0x7E; }
bool IsParameterByte(unsigned char Byte) { return Byte >= 0x20 && Byte <= 0x3F; }
bool IsUtf8Lead(unsigned char Byte) { return Byte >= 0xC2 && Byte <= 0xF4; }

// One read with SIGTTIN held off: from outside the terminal's foreground the
// read then fails with EIO instead of stopping the process.
ssize_t ReadWithoutStopping(int Fd, unsigned char* Byte) {
  sigset_t NoTtin, Before;
  sigemptyset(&NoTtin);
  sigaddset(&NoTtin, SIGTTIN);
  sigprocmask(SIG_BLOCK, &NoTtin, &Before);
  ssize_t Got = read(Fd, Byte, 1);
  int ReadErrno = errno;
  sigprocmask(SIG_SETMASK, &Before, nullptr);
  errno = ReadErrno;
  return Got;
}

}  // namespace

bool KEY_READER::HoldWaitingByte() {
  if (HeldCount != 0) return true;
  int Byte = NextByte(0, nullptr);
  if (Byte < 0) return false;
  PutBack((unsigned char)Byte);
  return true;
}

// The next byte within WaitMs (negative: no limit); NoByte or Refused.
int KEY_READER::NextByte(int WaitMs, const sigset_t* WaitMask) {
  if (HeldCount != 0) {
    unsigned char Byte = Held[0];
    memmove(Held, Held + 1, --HeldCount);
    return Byte;
  }
  timespec Limit = {WaitMs / 1000, (long)(WaitMs % 1000) * 1000000L};
  for (;;) {
    pollfd Poll = {Fd, POLLIN, 0};
    int Ready = ppoll(&Poll, 1, WaitMs < 0 ? nullptr : &Limit, WaitMask);
    if (Ready < 0) return errno == EINTR ? Refused : NoByte;
    // Nothing in time, or a terminal that hung up or failed.
    if (Ready == 0 || (Poll.revents & POLLIN) == 0) return NoByte;
    unsigned char Byte;
    ssize_t Got = ReadWithoutStopping(Fd, &Byte);
    if (Got == 1) return Byte;
    if (Got == 0) {
      if (Poll.revents & (POLLHUP | POLLERR)) return NoByte;
      continue;  // the input was emptied in between (Ctrl-Z, Ctrl-C)
    }
    if (errno == EINTR || errno == EAGAIN) continue;
    if (errno == EIO && !InForeground(Fd)) return Refused;
    return NoByte;
  }
}

void KEY_READER::PutBack(unsigned char Byte) {
  if (HeldCount == sizeof(Held)) return;
  memmove(Held + 1, Held, HeldCount++);
  Held[0] = Byte;
}

// After CSI or SS3: parameter and intermediate bytes up to a final byte.
void KEY_READER::ReadControlSequence(bool AllowLinuxFunctionKey, const sigset_t* WaitMask) {
  bool First = true;
  for (int Byte; (Byte = NextByte(KeyTailWaitMs, WaitMask)) >= 0;) {
    if (First && AllowLinuxFunctionKey && Byte == '[') {
      // The Linux console's F1 to F5: ESC [ [ A to ESC [ [ E.
      Byte = NextByte(KeyTailWaitMs, WaitMask);
      if (Byte >= 0 && !IsFinalByte((unsigned char)Byte)) PutBack((unsigned char)Byte);
      return;
    }
    First = false;
    if (IsParameterByte((unsigned char)Byte)) continue;
    if (!IsFinalByte((unsigned char)Byte)) PutBack((unsigned char)Byte);
    return;
  }
}

// After ESC: nothing (the Escape key), a control sequence, or the key that
// Alt was held with.
void KEY_READER::ReadEscapeTail(int Depth, const sigset_t* WaitMask) {
  int Byte = NextByte(KeyTailWaitMs, WaitMask);
  if (Byte < 0) return;
  if (Byte == '[') {
    ReadControlSequence(true, WaitMask);
  } else if (Byte == 'O') {
    ReadControlSequence(false, WaitMask);
  } else if (Byte == 0x1B) {
    // Alt with a key that itself begins with ESC (ESC ESC [ A); no deeper.
    if (Depth == 0)
      ReadEscapeTail(1, WaitMask);
    else
      PutBack((unsigned char)Byte);
  } else if (IsUtf8Lead((unsigned char)Byte)) {
    ReadUtf8Tail((unsigned char)Byte, WaitMask);
  }
}

// A character typed on a UTF-8 terminal is one press however many bytes it
// takes.
void KEY_READER::ReadUtf8Tail(unsigned char Lead, const sigset_t* WaitMask) {
  int Continuations = Lead >= 0xF0 ? 3 : Lead >= 0xE0 ? 2 : 1;
  while (Continuations-- > 0) {
    int Byte = NextByte(KeyTailWaitMs, WaitMask);
    if (Byte < 0) return;
    if ((Byte & 0xC0) != 0x80) {
      PutBack((unsigned char)Byte);
      return;
    }
  }
}

int KEY_READER::ReadKey(const sigset_t* WaitMask) {
  int First = NextByte(-1, WaitMask);
  if (First == Refused) return KeyInterrupted;
  if (First < 0) return NoKey;
  if (First == 0x1B)
    ReadEscapeTail(0, WaitMask);
  else if (IsUtf8Lead((unsigned char)First))
    ReadUtf8Tail((unsigned char)First, WaitMask);
  return First;
}

}  // namespace posix_console
