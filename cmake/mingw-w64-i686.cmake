# Cross-compiles the tools for 32-bit Windows (Debian package g++-mingw-w64-i686-posix); they
# use the portable kernels only.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(VOK_MINGW_TARGET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
