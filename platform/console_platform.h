#pragma once
// The operating system's side of console output, one implementation per platform
// (console_posix.cpp, console_windows.cpp); ClearLineRest of console.h is also theirs.

#include <cstddef>

// Writes every byte to standard output, riding out short writes. A console that has gone
// away is not an error of the run, so failures are dropped.
void WriteStandardOutput(const char* bytes, size_t count);
