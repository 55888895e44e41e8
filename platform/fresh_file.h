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
// INVALID_HANDLE_VALUE with the last error set.
HANDLE WINAPI CreateFreshFileA(LPCSTR lpDestination, LPSTR lpFreshName, DWORD nSize);

// Whether a file may be moved over lpDestination: it does not exist, or it is
// a regular file (or a link, which the move replaces, not follows) that is
// not the drive being read or the file behind it. FALSE, with the last error
// saying why, for a directory, a device, a FIFO or a socket.
BOOL WINAPI CheckReplaceableA(LPCSTR lpDestination);

// What hFile is, as IMAGE_KIND_*; 0 with the last error set on failure.
DWORD WINAPI GetImageKind(HANDLE hFile);
