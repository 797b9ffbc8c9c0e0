# Cross-compiles for 64-bit Windows with Debian's mingw-w64.
#
# The "win32" thread flavour of the compilers is used on purpose: its runtime is built on Windows'
# own threads, so nothing we build (libcurl included) ever needs libwinpthread-1.dll. With the C++
# runtime linked statically, the only DLL that travels with the programs is libcurl's.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TOLLIVANE_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TOLLIVANE_MINGW_TRIPLET}-gcc-win32)
set(CMAKE_CXX_COMPILER ${TOLLIVANE_MINGW_TRIPLET}-g++-win32)
set(CMAKE_RC_COMPILER ${TOLLIVANE_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${TOLLIVANE_MINGW_TRIPLET}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${TOLLIVANE_MINGW_TRIPLET}-ranlib CACHE FILEPATH "")

# Headers and libraries come only from the mingw-w64 sysroot and from the prefixes given in
# CMAKE_PREFIX_PATH (our libcurl), never from the build machine's own /usr; programs (generators,
# tools) come from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${TOLLIVANE_MINGW_TRIPLET} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
