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
