#include "tools/console.h"

#include <cstring>

#include "platform/console_platform.h"
#include "platform/keyboard_platform.h"
#include "tools/process_end.h"
#include "tools/tool_files.h"

namespace {

// Console text waits here until a flush point, so that a run that prints a line per bad
// block costs one system call per buffer, not several per line.
constexpr size_t kConsoleBufferSize = 64 * 1024;
char ConsoleBuffer[kConsoleBufferSize];
size_t ConsoleFill = 0;

void Append(const char* text, size_t count) {
  if (count > kConsoleBufferSize - ConsoleFill) {
    FlushConsole();
    // Text larger than the whole buffer goes straight out, after what came before it.
    if (count > kConsoleBufferSize) {
      WriteStandardOutput(text, count);
      return;
    }
  }
  std::memcpy(ConsoleBuffer + ConsoleFill, text, count);
  ConsoleFill += count;
}

}  // namespace

void FlushConsole() {
  const size_t count = ConsoleFill;
  ConsoleFill = 0;
  WriteStandardOutput(ConsoleBuffer, count);
}

void Print(const char* text) { Append(text, std::strlen(text)); }

void PrintCounted(const char* text, size_t count) { Append(text, count); }

void PrintLine(const char* text) {
  Append(text, std::strlen(text));
  Append("\r\n", 2);
}

void PrintOK() { PrintLine("OK"); }

void PrintFailed() { PrintLine("Failed"); }

void ClearLineRest() {
  Print(LineClearingText());
  if (!LineClearsByCall()) return;
  // The cursor must stand where the buffered prompt ends.
  FlushConsole();
  ClearLineFromCursor();
}

void Fatal(const char* text) {
  PrintLine(text);
  EndRun(1);
}

void EndRun(int exitCode) {
  // Whatever way a run ends, only CloseWriteFile makes its output appear.
  DiscardIncompleteToolOutput();
  FlushConsole();
  RestoreKeyboard();
  LeaveProcess(exitCode);
}
