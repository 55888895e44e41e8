// Write-back pacing of a descriptor opened for unbuffered writing (the image
// file): how its writes reach the disk without piling up in the page cache.
// Works on a bare descriptor, apart from the handles of the layer.
// Internal to platform/posix.
#pragma once

#include <cstddef>
#include <cstdint>

struct WRITEBACK {
  int Fd;
  bool Positioned;     // writes go at their offsets (pwrite); else in stream order
  bool Unbuffered;     // FILE_FLAG_NO_BUFFERING: written data must not pile up in the cache
  bool PushOut;        // push cache-written data out as it goes (regular files, block devices)
  bool DirectCapable;  // the file system takes O_DIRECT writes
  bool DirectOn;       // O_DIRECT is set on the descriptor right now
  uint32_t Block;      // direct writes start and end on multiples of this
  uint32_t MemAlign;   // and come from memory aligned to this
  // Bytes written through the cache whose writeback has not been started yet,
  // and the unit whose writeback has been started but not yet waited for.
  uint64_t OpenStart, OpenEnd;
  uint64_t StartedStart, StartedEnd;
  // A writeback failure seen after the write it belongs to had returned;
  // the next sync reports it.
  int DeferredError;
};

// Sets up State for writes on Fd. Storage: a regular file or a block device,
// whose writes can be pushed out and may go direct; Unbuffered: the opener
// asked for FILE_FLAG_NO_BUFFERING. Without both, writes simply go through
// the cache. Never fails: what the file system does not offer is not used.
void WritebackInit(WRITEBACK* State, int Fd, bool Positioned, bool Storage, bool Unbuffered);

// Writes Count bytes at Offset, direct where offset, length and memory suit
// the file system, else through the cache and pushed out behind. True when
// all went in; false with errno saying why, *Done holding what went in.
bool WritebackWrite(WRITEBACK* State, const void* Data, size_t Count, uint64_t Offset,
                    size_t* Done);

// Puts the descriptor back to cached transfers before a read of it (reads
// on a handle that also writes go by the cache, whatever the buffer).
// False with errno when the descriptor's mode cannot be changed.
bool WritebackBeforeRead(WRITEBACK* State);

// After an fsync of the descriptor that gave SyncError (0 for success):
// every pushed range is clean and dropped from the cache. Returns the error
// to report: SyncError, else a writeback failure seen since the last sync
// (reported once), else 0.
int WritebackAfterSync(WRITEBACK* State, int SyncError);

// Before the descriptor closes: what was written but not pushed yet starts
// on its way to the disk.
void WritebackBeforeClose(WRITEBACK* State);
