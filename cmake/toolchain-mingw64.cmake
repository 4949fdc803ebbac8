# Cross-build for 64-bit Windows with mingw-w64 (Debian: g++-mingw-w64-x86-64-posix),
# tests run under wine:
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_rtk_mingw x86_64-w64-mingw32)
# The -posix compilers: std::thread and std::mutex over winpthreads.
set(CMAKE_C_COMPILER ${_rtk_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_rtk_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_rtk_mingw}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${_rtk_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs built here run under wine. Debian's "wine" starts the 64-bit
# loader when no 32-bit one is installed; wine64 is the direct name.
find_program(RTK_WINE NAMES wine wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(RTK_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${RTK_WINE})
endif()

# The C++ runtime, libgcc and winpthread are linked in statically, so the DLL
# and the programs need no DLL beside the system's.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
