// The writer thread of a WRITEBACK and its two staging buffers: one in the
// thread's hands, one filling. Internal to platform/posix.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/posix/writeback.h"

struct WRITEBACK_STREAM {
  WRITEBACK* Owner;
  int Fd;           // the owner's descriptor, for the thread
  unsigned char* Buffers[2];
  size_t Capacity;  // of each buffer: a multiple of the block

  // Shared with the writer thread, under Lock.
  std::mutex Lock;
  std::condition_variable Wake;      // the thread: a job or the end
  std::condition_variable Finished;  // the caller: the job is done
  bool Pending = false;              // a job is handed over and not done
  bool Quit = false;
  const unsigned char* JobData = nullptr;
  size_t JobCount = 0;
  uint64_t JobOffset = 0;
  int JobError = 0;    // errno of the job that failed; 0 when it was all written
  size_t JobDone = 0;  // what the job wrote before it failed
  std::thread Writer;

  // The caller's side of the stream.
  bool Open = false;  // bytes are streaming; the next write should follow at Base + Carry
  int Fill = 0;       // the buffer that takes the next bytes
  uint64_t Base = 0;  // the file offset of Buffers[Fill][0], on a block boundary
  size_t Carry = 0;   // bytes at the start of Buffers[Fill], less than a block
  // The writes (by number) whose bytes are in the carry.
  uint64_t CarryFirst = 0, CarryLast = 0;
  // Those of the job in the thread's hands: from First, then the carry's
  // bytes end at JobCarry and the rest are write Last's.
  uint64_t JobFirst = 0, JobLast = 0;
  size_t JobCarry = 0;

  WRITEBACK_STREAM* Next = nullptr;  // the streams alive, for the process's exit
};

// The stream of State, set up on its first write (of FirstCount bytes):
// staging buffers that hold such a write and a block more (up to a limit),
// a writer thread, and every accepted byte settled into the file when the
// process exits. Null when it cannot be had (no memory, no thread).
WRITEBACK_STREAM* StreamOf(WRITEBACK* State, size_t FirstCount);

// Copies Count bytes of a write into a staging buffer.
void StreamStage(unsigned char* To, const unsigned char* From, size_t Count);

// Hands Count bytes at Data (in a staging buffer, on a block boundary) to the
// thread, to be written at Offset. Only when no job is in its hands.
void StreamHand(WRITEBACK_STREAM* Stream, const unsigned char* Data, size_t Count,
                uint64_t Offset);

// Waits for the job in the thread's hands, if any. False when it failed:
// *Error says why, *Done how much it wrote first.
bool StreamReap(WRITEBACK_STREAM* Stream, int* Error, size_t* Done);

// Ends the thread and frees the stream. Only when settled.
void StreamDestroy(WRITEBACK_STREAM* Stream);
