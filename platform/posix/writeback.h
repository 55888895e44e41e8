// Write-back of a descriptor opened for unbuffered writing (the image file):
// how its writes reach the disk at the disk's pace without piling up in the
// page cache. Works on a bare descriptor, apart from the handles of the layer.
// Internal to platform/posix.
//
// Where the file system takes direct I/O, writes are streamed: the whole
// blocks of each write go O_DIRECT straight from the caller's memory, and the
// bytes short of a block boundary are carried until the next write completes
// their block. Those are thus accepted before they are on the disk: a
// failure of theirs, found by a later write, is reported by that write or by
// the sync, once for every write that lost bytes.
// Elsewhere (tmpfs, some FUSE file systems) writes go through the cache and
// are pushed out behind the caller.
#pragma once

#include <cstddef>
#include <cstdint>

struct WRITEBACK_STREAM;  // the carried bytes and a bounce buffer

struct WRITEBACK {
  int Fd;
  bool Positioned;     // writes go at their offsets (pwrite); else in stream order
  bool Unbuffered;     // FILE_FLAG_NO_BUFFERING: written data must not pile up in the cache
  bool PushOut;        // push cache-written data out as it goes (regular files, block devices)
  bool DirectCapable;  // the file system takes O_DIRECT writes
  bool DirectOn;       // O_DIRECT is set on the descriptor right now
  bool Reserve;        // a regular file: each streamed write's space is reserved first
  uint32_t Block;      // direct writes start and end on multiples of this
  uint32_t MemAlign;   // and come from memory aligned to this
  uint64_t Limit;      // a block device's size: no write goes past it; else UINT64_MAX
  // Bytes written through the cache whose writeback has not been started yet,
  // and the unit whose writeback has been started but not yet waited for.
  uint64_t OpenStart, OpenEnd;
  uint64_t StartedStart, StartedEnd;  // the span of the units started, StartedBytes in all
  uint64_t StartedBytes;
  uint64_t LastEnd;     // where the last write ended: a write there follows on
  // A writeback failure seen after the write it belongs to had returned;
  // the next sync reports it.
  int DeferredError;
  // Streamed writes found to have failed after their calls had returned:
  // the error of the first, and how many writes (calls) lost bytes that no
  // failed call has reported yet; each following write or sync reports one.
  int LateError;
  uint64_t LateOwed;
  // The error of the first loss since the last sync, which the sync reports
  // too: a caller may take a failed write for a padding it can do without.
  int LossSinceSync;
  uint64_t Writes;       // calls of WritebackWrite so far; the current one's number
  uint64_t LastDamaged;  // the highest-numbered write known to have lost bytes
  WRITEBACK_STREAM* Stream;  // null until a write is streamed
};

// Sets up State for writes on Fd. Storage: a regular file or a block device,
// whose writes can be pushed out and may go direct; Unbuffered: the opener
// asked for FILE_FLAG_NO_BUFFERING. Without both, writes simply go through
// the cache. Never fails: what the file system does not offer is not used.
void WritebackInit(WRITEBACK* State, int Fd, bool Positioned, bool Storage, bool Unbuffered);

// Writes Count bytes at Offset: streamed where the file system takes direct
// I/O, else through the cache and pushed out behind. True when all of it was
// accepted. False with errno saying why when this write failed (*Done holds
// what went in), or when an earlier write is found to have lost bytes (then
// this write's bytes are accepted all the same, and *Done is Count): one
// failed call for every write that lost bytes, so that a caller that counts
// its failed writes counts every write not wholly in the file.
bool WritebackWrite(WRITEBACK* State, const void* Data, size_t Count, uint64_t Offset,
                    size_t* Done);

// Brings every accepted byte into the file (written, or failed and kept for
// the next report) and the descriptor back to cached transfers, with nothing
// in flight: before a read of the descriptor (reads on a handle that also
// writes go by the cache), a change of its end, or a sync. False with errno
// when the descriptor's mode cannot be changed.
bool WritebackSettle(WRITEBACK* State);

// After an fsync of the descriptor (made after WritebackSettle) that gave
// SyncError (0 for success): every pushed range is clean and dropped from
// the cache. Returns the error to report: SyncError, else that of bytes lost
// after their write had returned (whether a later write reported it or not),
// else that of a failed write not reported yet, else 0; nothing seen until
// then is reported again.
int WritebackAfterSync(WRITEBACK* State, int SyncError);

// Before the descriptor closes: every accepted byte is written, the stream
// is freed, and what was written through the cache but not pushed yet
// starts on its way to the disk.
void WritebackBeforeClose(WRITEBACK* State);
