#pragma once
// The operating system's side of console output, one implementation per platform
// (console_posix.cpp, console_windows.cpp).

#include <cstddef>

// Writes every byte to standard output, riding out short writes. A console that has gone
// away is not an error of the run, so failures are dropped.
void WriteStandardOutput(const char* bytes, size_t count);

// The text that clears the console line from the cursor on when written in order with the
// rest of the console text; empty where the console clears its line by a call instead or
// has no line to clear (a pipe, a file).
const char* LineClearingText();

// True when the console clears its line by ClearLineFromCursor rather than by text.
bool LineClearsByCall();

// Clears the console line from the cursor on where LineClearsByCall; the text before the
// cursor must have reached the console first, so that the cursor stands where it ends.
void ClearLineFromCursor();
