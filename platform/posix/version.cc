// The layer presents itself as the NT family: top bit clear. Major 10,
// minor 0, build 19041 in the Windows packing of the value.
#include "platform/posix/api.h"

DWORD WINAPI GetVersion(void) { return (19041u << 16) | (0u << 8) | 10u; }
