// Key presses from a terminal descriptor in non-canonical mode. Internal to
// platform/posix; the program reaches them only through _kbhit and _getch.
#pragma once

#include <signal.h>

#include <cstddef>

namespace posix_console {

// What ReadKey returns when no key can be had: the terminal has gone away.
constexpr int NoKey = -1;

// What ReadKey returns when it took nothing because a signal came while it
// waited, or because the terminal has been taken by another job: the caller
// looks at the terminal again and asks once more.
constexpr int KeyInterrupted = -2;

// How long the rest of a key's bytes may lag behind its first byte. Terminals
// send a key's sequence in one write; this only covers a slow link.
constexpr int KeyTailWaitMs = 50;

// A key that sends several bytes (ESC [ A, ESC O P, ESC [ 1 5 ~, Alt+x as
// ESC x, a UTF-8 character) is one press. Bytes are taken from the terminal
// only as far as they belong to the press at hand; a byte read ahead that
// turns out to start the next press is held here for the next call.
//
// Nothing here reads the terminal from a background job: a read that the
// terminal refuses to a job outside its foreground (EIO, as SIGTTIN is held
// off over every read) takes nothing and ends the wait with KeyInterrupted.
class KEY_READER {
 public:
  explicit constexpr KEY_READER(int Fd) : Fd(Fd) {}

  // Takes the first byte of a waiting press into this reader, without
  // waiting, so that the press stays pending here whatever becomes of the
  // terminal's input before ReadKey (a Ctrl-Z empties it). False when no
  // byte was there after all.
  bool HoldWaitingByte();

  // Whether a byte of a press is held here.
  bool HasHeldBytes() const { return HeldCount != 0; }

  // Takes one whole press and returns its first byte (0 to 255), waiting for
  // one if none is there; NoKey when the terminal gives no more input;
  // KeyInterrupted (nothing taken) when a signal came or the terminal was
  // refused. The waits run with WaitMask as the signal mask (null: the
  // caller's mask), so that a caller can keep signals blocked outside them
  // and still have every one that arrives end the wait.
  int ReadKey(const sigset_t* WaitMask = nullptr);

 private:
  // Results of NextByte besides a byte (0 to 255).
  static constexpr int NoByte = -1;     // none in time, or the terminal is gone
  static constexpr int Refused = -2;    // a signal, or a read from the background

  int NextByte(int WaitMs, const sigset_t* WaitMask);
  void PutBack(unsigned char Byte);
  void ReadEscapeTail(int Depth, const sigset_t* WaitMask);
  void ReadControlSequence(bool AllowLinuxFunctionKey, const sigset_t* WaitMask);
  void ReadUtf8Tail(unsigned char Lead, const sigset_t* WaitMask);

  int Fd;
  unsigned char Held[8] = {};
  size_t HeldCount = 0;
};

}  // namespace posix_console
