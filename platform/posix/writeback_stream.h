// The stream of a WRITEBACK: the bytes that the last write left short of a
// block boundary (the carry), and a bounce buffer for writes whose memory
// direct I/O cannot take. Internal to platform/posix.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/posix/writeback.h"

struct WRITEBACK_STREAM {
  WRITEBACK* Owner;
  unsigned char* Carried;  // one block: the carry, then what completes it
  unsigned char* Bounce;   // kBounceBytes, for memory off the alignment; after Carried
  size_t Mapped;           // bytes mapped at Carried

  bool Open = false;  // bytes are streaming; the next write should follow at Base + Carry
  uint64_t Base = 0;  // the file offset of Carried[0], on a block boundary
  size_t Carry = 0;   // bytes at the start of Carried, less than a block
  // The writes (by number) whose bytes are in the carry.
  uint64_t CarryFirst = 0, CarryLast = 0;

  WRITEBACK_STREAM* Next = nullptr;  // the streams alive, for the process's exit
};

// Bytes of the bounce buffer: a direct write from memory off the alignment
// goes through it in pieces of this.
const size_t kBounceBytes = (size_t)1 << 20;

// The stream of State, set up on its first write: the carry block and the
// bounce buffer, and every accepted byte settled into the file when the
// process exits. Null when it cannot be had (no memory).
WRITEBACK_STREAM* StreamOf(WRITEBACK* State);

// Frees the stream. Only when settled.
void StreamDestroy(WRITEBACK_STREAM* Stream);
