# Cross build for 32-bit Windows with Debian's mingw-w64 compilers, the
# posix thread model variant:
#   cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw32.cmake \
#         -DSPINCHK_TESTS=OFF -DSPINCHK_WERROR=ON
# Another compiler prefix (a native MSYS2 shell, another distribution's
# names) can be given with -DMINGW_PREFIX=...
set(CMAKE_SYSTEM_PROCESSOR i686)
set(MINGW_PREFIX i686-w64-mingw32 CACHE STRING "Prefix of the mingw-w64 tools")
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
