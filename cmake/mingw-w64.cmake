# What the mingw-w64 toolchain files share; each sets CMAKE_SYSTEM_PROCESSOR and
# VOK_MINGW_TARGET (the compilers' prefix) first. The compilers of the posix thread model
# are taken: GoogleTest does not build with those of the win32 model, which carry the plain
# names.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${VOK_MINGW_TARGET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VOK_MINGW_TARGET}-g++-posix)
set(CMAKE_RC_COMPILER ${VOK_MINGW_TARGET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${VOK_MINGW_TARGET})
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
