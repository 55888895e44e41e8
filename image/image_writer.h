// The image writer of the rescue and of the scan: a thread of its own that
// takes the pieces the reading thread read, writes them into the image and
// (the rescue's) makes the mapfile's saves, so that the thread that reads
// the drive never waits for the image's disk (no reservation, write, flush
// or save on it), only for room in the queue. The scan hands its cylinders
// over in place, from two buffers it reads into by turns.
//
// - Memory: the queue holds at most kWriterQueueBytes of pieces, 512 bytes
//   each for its alignment included (a single
//   piece larger than that, at most the read buffer, when it is alone),
//   besides in-place pieces, which stay in the reader's memory until taken;
//   the writer gathers neighbouring pieces in one buffer of
//   2 x kWriterGatherBytes; each save in flight holds a copy of the record
//   (16 bytes a block).
// - Small pieces are gathered: a piece that continues the gathered run
//   (after its end, or just before its start, as sectors read backward
//   come) joins it, and the run goes to the image as one write when a piece
//   elsewhere comes, when it holds kWriterGatherBytes, when no piece came
//   for kWriterGatherWaitMs, before a save, and when the reader settles.
// - Every write's outcome comes back to the reading thread (TakeImageWrites),
//   which marks '+' only then (passes/keep_read.h); the reader counts and
//   reports the failed ones, so that nothing is printed from the writer.
// - A save (SetMapfileSaver) is a copy of the record taken by the reader
//   when it is due; the writer takes it in its turn after every write queued
//   before it, makes the image durable and writes the mapfile: what the
//   copy claims '+' was written before the copy was taken, so it is in the
//   image and flushed before the mapfile says so.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/dump_file.h"
#include "image/mapfile.h"
#include "platform/platform.h"

const size_t kWriterQueueBytes = 16u << 20;
const size_t kWriterGatherBytes = 1u << 20;
const DWORD kWriterGatherWaitMs = 20;

typedef struct _IMAGE_WRITER IMAGE_WRITER;

// Called on the reading thread for each write the writer finished, oldest
// first: Count sectors from First, and the outcome of their write.
typedef void (*IMAGE_WRITE_DONE)(void* Context, int64_t First, int64_t Count,
                                 const DUMP_WRITE* Write);

// Starts a writer for Dump's open image, of sectors of BytesPerSector bytes;
// Map's saves (a null or unnamed Map has none) go through it from now on.
// Null when there is no open image or no thread can be had (the caller
// writes at once then).
IMAGE_WRITER* StartImageWriter(DUMP_FILE* Dump, MAPFILE* Map, DWORD BytesPerSector);

// Hands Count sectors at Sector, read into Data (copied), to the writer.
// Waits only while the queue is full.
void QueueImageWrite(IMAGE_WRITER* Writer, int64_t Sector, DWORD Count, const void* Data);

// Hands Count sectors at Sector, read into Data, to the writer without a
// copy: Data must stay as it is until WaitForImageMemory says the writer is
// done with it (or the writer settles). Never waits.
void QueueImageWriteInPlace(IMAGE_WRITER* Writer, int64_t Sector, DWORD Count, const void* Data);

// Waits until the writer is done with every in-place piece that lies in
// Bytes bytes at Data (written, or copied into its gather buffer), so that
// the memory can take the next read.
void WaitForImageMemory(IMAGE_WRITER* Writer, const void* Data, size_t Bytes);

// What the writer finished since the last call, without waiting: each write
// through Done, each save's outcome through NoteMapfileSaved.
void TakeImageWrites(IMAGE_WRITER* Writer, IMAGE_WRITE_DONE Done, void* Context);

// Waits until every piece and save queued so far is done, then takes them
// as TakeImageWrites does.
void SettleImageWriter(IMAGE_WRITER* Writer, IMAGE_WRITE_DONE Done, void* Context);

// Settles, ends the thread and frees the writer; the mapfile saves at once
// again.
void StopImageWriter(IMAGE_WRITER* Writer, IMAGE_WRITE_DONE Done, void* Context);
