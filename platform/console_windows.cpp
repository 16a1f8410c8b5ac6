#include <windows.h>

#include "platform/console_platform.h"

// Console text goes out with WriteFile on the standard output handle, byte for byte: the C
// runtime's text mode would turn each CR LF of the texts into CR CR LF.
void WriteStandardOutput(const char* bytes, size_t count) {
  const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  if (output == nullptr || output == INVALID_HANDLE_VALUE) return;
  while (count > 0) {
    const DWORD want = count > 0x40000000 ? 0x40000000 : static_cast<DWORD>(count);
    DWORD written = 0;
    if (!WriteFile(output, bytes, want, &written, nullptr) || written == 0) return;
    bytes += written;
    count -= written;
  }
}

// A console's line is cleared by a call on its screen buffer, not by text.
const char* LineClearingText() { return ""; }

bool LineClearsByCall() {
  CONSOLE_SCREEN_BUFFER_INFO screen;
  // Output to a pipe or a file has no line to clear.
  return GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &screen) != 0;
}

void ClearLineFromCursor() {
  const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  CONSOLE_SCREEN_BUFFER_INFO screen;
  if (!GetConsoleScreenBufferInfo(output, &screen)) return;
  const DWORD rest = static_cast<DWORD>(screen.dwSize.X - screen.dwCursorPosition.X);
  DWORD done = 0;
  FillConsoleOutputCharacterA(output, ' ', rest, screen.dwCursorPosition, &done);
  FillConsoleOutputAttribute(output, screen.wAttributes, rest, screen.dwCursorPosition, &done);
}
