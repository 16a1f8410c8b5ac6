#pragma once
// Key and line input from standard input. On a terminal or a Windows console, keys arrive
// unechoed and at once, and cursor and function keys arrive as two codes: 0, then the PC
// extended code. Anything else (a pipe, a file) delivers each byte as one key code.

#include <cstddef>

// Returned by ReadKeyCode when standard input has ended.
inline constexpr int kEndOfInput = -1;

// Waits for the next key code (0..255), or returns kEndOfInput.
int ReadKeyCode();

// True while a key press, or the second code of a two-code key, is waiting; never waits.
// Input that is not a terminal never counts as a key pressed during the run.
bool KeyWaiting();

// Reads one echoed line into `out` (capacity `capacity` + 1 bytes), keeping at most
// `capacity` characters of it; the line end and a CR before it are not part of the name.
// The end of input gives what was typed so far, usually the empty line.
void ReadTypedLine(char* out, size_t capacity);
