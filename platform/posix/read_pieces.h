// One large read of a block device opened for direct transfers, served as
// aligned pieces all in flight at once (the kernel's native asynchronous
// reads), waiting for every one: the device gets the queue depth it reads
// fastest at, while the caller still sees one read of the whole range.
// Internal to platform/posix.
#pragma once

#include <cstddef>
#include <cstdint>

// Reads of at least this many bytes go in pieces.
const size_t kPiecedReadAtLeast = 2u << 20;

// Whether a read of Count bytes on Fd goes in pieces: a block device with
// O_DIRECT set (the pieces are then asynchronous; a cached read would only
// queue them one after the other) and a read large enough to share out.
bool ReadsInPieces(int Fd, size_t Count);

// Reads Count bytes at Offset into Buffer in pieces of whole sectors, as
// ReadAll does for a block device: true when all of them arrived; false
// with errno of the first failed piece (the one nearest the start), and the
// read fails whole as one pread would, *Done then 0. A piece that comes
// back short is finished by ordinary reads. When the kernel gives no
// context for the pieces, the read is one ordinary read.
bool ReadInPieces(int Fd, unsigned char* Buffer, size_t Count, uint64_t Offset, size_t* Done);
