// Where the mapfile of an image goes, by what the image is: beside a file
// that holds it; in the current directory, named after the device, for a
// disk device (its own directory is /dev or the device namespace, which
// holds no files); nowhere for a stream.
#pragma once

#include "platform/platform.h"

// The mapfile's name for the image Name of kind Kind (IMAGE_KIND_*), in
// memory the caller frees with free(); null for a stream, an unknown kind or
// no memory.
char* MapfileNameFor(const char* Name, DWORD Kind);
