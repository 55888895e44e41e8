// Files the programs write, made so that no entry already in the file system
// can be turned against what they protect: a new file under a fresh,
// unpredictable name beside its destination, created exclusively (never
// through an existing entry, a link or a device), and the checks that come
// before it is moved over the destination. Not part of the Windows API: both
// sides implement these with their own primitives (platform/posix,
// platform/win32), and the simulated platform of the tests does too.
#pragma once

// Longest fresh name, terminator included, that CreateFreshFileA makes.
#define FRESH_NAME_MAX 4096u

// What an open image file is: a file that holds what is written to it, a
// disk device, or a stream (a pipe, a FIFO, a character device) that keeps
// nothing that could be read back or finished later.
#define IMAGE_KIND_FILE 1u
#define IMAGE_KIND_DEVICE 2u
#define IMAGE_KIND_STREAM 3u

// Creates a new, empty file for writing in the directory of lpDestination,
// named lpDestination, a dot, random hexadecimal digits and ".tmp", with
// exclusive creation (a name that exists is never opened: a few new names
// are tried instead); only this process can open it until it is closed, when
// it gets the mode of an ordinary new file. Not in the directory of /dev,
// and never over the drive being read. Puts the name into lpFreshName (nSize
// bytes, at most FRESH_NAME_MAX needed). Returns the handle, or
// INVALID_HANDLE_VALUE with the last error set: ERROR_FILE_EXISTS when every
// name tried was taken; lpFreshName holds the name whose creation failed, or
// is left as it was when none was made.
HANDLE WINAPI CreateFreshFileA(LPCSTR lpDestination, LPSTR lpFreshName, DWORD nSize);

// Which step of ReplaceWithFreshFileA failed.
#define FRESH_STEP_WRITE 1u  // making the fresh file durable, or closing it
#define FRESH_STEP_CHECK 2u  // the destination refused (CheckReplaceableA)
#define FRESH_STEP_MOVE 3u   // the move over the destination

// Puts hFresh, a file of CreateFreshFileA named lpFreshName into which
// everything has been written, in the place of lpDestination: makes it
// durable, closes it, checks the destination (CheckReplaceableA) and moves it
// over in one step (replace-existing, write-through; the 9x family, without
// that move, deletes the old file first, and a crash between the two leaves
// the whole new one under its fresh name). hFresh is closed in every case.
// On failure returns FALSE with the last error (and its text) of the failing
// call, and the step in *lpFailedStep when that is not NULL; the fresh file
// is left under its name, for the caller to delete (DeleteFileA) once it has
// reported the error. The one way both programs finish a file they write.
BOOL WINAPI ReplaceWithFreshFileA(HANDLE hFresh, LPCSTR lpFreshName, LPCSTR lpDestination,
                                  LPDWORD lpFailedStep);

// Whether a file may be moved over lpDestination: it does not exist, or it is
// a regular file (or a link, which the move replaces, not follows) that is
// not the drive being read or the file behind it. FALSE, with the last error
// saying why, for a directory, a device, a FIFO or a socket.
BOOL WINAPI CheckReplaceableA(LPCSTR lpDestination);

// What lpDestination is when it is no file a move may replace, in the words
// of a refusal ("a directory", "a FIFO", "a block device", ...; on Windows
// "a directory or a device"); NULL when it is a regular file, a link or not
// there, or cannot be looked at.
LPCSTR WINAPI GetDestinationKindA(LPCSTR lpDestination);

// The text of error dwError for a message that names what failed ("cannot
// write NAME: <text>"), without a line end, in lpBuffer (nSize bytes, always
// ended): on POSIX systems the system's text, or the one the layer keeps for
// this very failure while dwError is still the last error; on Windows
// "error N", the code, which no code page can garble. Returns the length of
// the whole text, as snprintf does.
DWORD WINAPI GetErrorTextA(DWORD dwError, LPSTR lpBuffer, DWORD nSize);

// What hFile is, as IMAGE_KIND_*; 0 with the last error set on failure.
DWORD WINAPI GetImageKind(HANDLE hFile);
