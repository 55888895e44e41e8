// The record behind a file or device handle of the POSIX layer, and the
// table of open records. Internal to platform/posix.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/posix/handle.h"
#include "platform/posix/writeback.h"

struct POSIX_DRIVE;

struct FILE_RECORD {
  POSIX_HANDLE Handle;  // first, so that a HANDLE points at both
  uint64_t Position;    // the file position; every transfer names its offset
  uint64_t StreamEnd;   // a stream's bytes written so far (a FIFO, a pipe)
  mode_t Type;          // S_IFREG, S_IFBLK, ...
  dev_t Rdev;           // the device number, for block devices
  dev_t Dev;            // what the file is on, and its inode there: the file
  ino_t Ino;            // itself whatever name or link it was opened by
  std::string Name;     // as it was opened, for messages about it
  WRITEBACK Writeback;  // set up only when Handle.Writable
  mode_t FinalMode;     // a fresh file's mode once closed; 0: none to give
  FILE_RECORD* Next;
};

// The open record of a handle; null for any handle CreateFileA did not make
// or that is closed.
FILE_RECORD* LookupRecord(HANDLE Handle);

// The newest open record; the rest follow through Next.
const FILE_RECORD* FirstRecord();

// Makes the record of an open descriptor, opened by Name, and enters it in
// the table; the descriptor is closed on failure. Share 0 takes an exclusive lock that a
// second such opener cannot get; Writing sets up the write-back of the
// descriptor; Drive, when given, is the drive it was opened for. Returns
// the handle, or INVALID_HANDLE_VALUE with the last error set.
HANDLE RegisterRecord(const char* Name, int Fd, DWORD Share, DWORD Flags, bool Writing, const POSIX_DRIVE* Drive);

// Records Code as the last error; returns INVALID_HANDLE_VALUE.
HANDLE FailOpen(int Code);

// Whether transfers go at offsets (files and devices), not in stream order.
bool Seekable(const FILE_RECORD* Record);

// open(2), again after a signal. Returns the descriptor, or -1 with errno.
int OpenRetrying(const char* Path, int Flags, mode_t Mode);

// ftruncate(2), again after a signal. Returns 0, or -1 with errno.
int TruncateRetrying(int Fd, uint64_t Size);

// The end of the file or device: a device's size as seen at open, a file's
// current size. On failure *Ok is false and errno says why.
uint64_t EndOf(const FILE_RECORD* Record, bool* Ok);

// The opens that CreateFileA dispatches to, each with the Windows rules of
// its kind of name; each returns a handle or INVALID_HANDLE_VALUE with the
// last error set. A drive by its letter (Name "\\.\X:"), a drive by the path
// of its block device (CreateFileA's "\\.\/dev/sdb" without the "\\.\"), and
// a path.
HANDLE OpenDriveByLetter(const char* Name, char Letter, DWORD Share, DWORD Flags);
HANDLE OpenDriveByPath(const char* Path, DWORD Share, DWORD Flags);
HANDLE OpenPath(const char* Name, DWORD Access, DWORD Share, DWORD Disposition, DWORD Flags);
