# Cross build for 64-bit Windows with Debian's mingw-w64 compilers, the
# posix thread model variant:
#   cmake -S . -B build-win64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake \
#         -DSPINCHK_TESTS=OFF -DSPINCHK_WERROR=ON
# Another compiler prefix (a native MSYS2 shell, another distribution's
# names) can be given with -DMINGW_PREFIX=...
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(MINGW_PREFIX x86_64-w64-mingw32 CACHE STRING "Prefix of the mingw-w64 tools")
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
