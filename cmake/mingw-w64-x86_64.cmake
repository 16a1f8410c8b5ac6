# Cross-compiles the tools for 64-bit Windows with mingw-w64 (Debian package
# g++-mingw-w64-x86-64-posix). The posix thread model is needed: GoogleTest does not build
# with the compilers of the win32 model, which carry the plain names.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# GCC for Windows cannot align the stack beyond 16 bytes, so a 256- or 512-bit vector that a
# wide kernel spills there may sit misaligned (GCC bug 54412). The wide kernels are off for
# Windows by default; for a build that turns them on (-DVOK_WIDE_KERNELS=ON) the assembler
# writes every aligned vector move as an unaligned one, which costs nothing on aligned data.
set(CMAKE_C_FLAGS_INIT -Wa,-muse-unaligned-vector-move)
set(CMAKE_CXX_FLAGS_INIT -Wa,-muse-unaligned-vector-move)

# Each .exe stands alone: the C++ runtime, libgcc and winpthreads are linked in, no DLL
# needs to travel with it.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# CTest runs the cross-compiled tests under Wine when it is installed.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(VOK_WINE NAMES wine wine64)
  if(VOK_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${VOK_WINE})
  endif()
endif()
