#pragma once
// Console output, the fatal stop and the end of a run.

#include <cstddef>
#include <cstdint>

#include "engine/engine.h"

// Writes the text at the cursor without a line end; it reaches the console at the next
// flush point, in order with all other console text.
void Print(const char* text);

// Writes `count` bytes of text at the cursor, as Print does.
void PrintCounted(const char* text, size_t count);

// Hands every buffered console byte to the console; called before any wait for a key,
// before long passes over a file and at the end of the run.
void FlushConsole();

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

// Ends the run with the given exit code, leaving the terminal as it was found and removing
// the partial output that the run has not completed.
[[noreturn]] void EndRun(int exitCode);

// The console as the engine's observer: the run's text, buffered as all console text is.
class ConsoleObserver final : public engine::Observer {
 public:
  void Text(const char* bytes, size_t count) override { PrintCounted(bytes, count); }
  void Flush() override { FlushConsole(); }
};
