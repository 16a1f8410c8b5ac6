#pragma once
// Console output, the fatal stop and the end of a run.

#include <cstddef>
#include <cstdint>

// Writes the text at the cursor without a line end; it reaches the console at the next
// flush point, in order with all other console text.
void Print(const char* text);

// Writes `count` bytes of text at the cursor, as Print does.
void PrintCounted(const char* text, size_t count);

// Hands every buffered console byte to the console; called before any wait for a key,
// before long passes over a file and at the end of the run.
void FlushConsole();

// Sends every console byte from now on to `writer` instead of standard output (null puts
// standard output back); for a process that runs the tools' sequences in itself and keeps
// their text.
void RedirectConsole(void (*writer)(const char* bytes, size_t count));

// Writes the text followed by CR LF.
void PrintLine(const char* text);

// Writes the verdict line "OK".
void PrintOK();

// Writes the verdict line "Failed".
void PrintFailed();

// Clears the console line from the cursor on, when the output is a terminal.
void ClearLineRest();

// Writes the text as a line and ends the run with exit code 1.
[[noreturn]] void Fatal(const char* text);

// Fatal stop for a transfer that moved the wrong number of bytes.
[[noreturn]] void FatalBufferError();

// Ends the run with the given exit code, leaving the terminal as it was found and removing
// the partial output that CloseWriteFile has not completed.
[[noreturn]] void EndRun(int exitCode);

// Sets the first `count` bytes of the buffer to zero.
void ZeroFill(void* buffer, uint32_t count);

// Formats a number in plain decimal into `out` (at least 21 bytes) and returns `out`.
char* FormatDecimal(int64_t value, char* out);

// Formats a non-negative number right-aligned in `width` characters into `out` (at
// least 22 bytes) and returns `out`.
char* FormatRightAligned(int64_t value, int width, char* out);
