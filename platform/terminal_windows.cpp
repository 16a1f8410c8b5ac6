#include <windows.h>

#include "platform/terminal.h"

bool StandardErrorIsTerminal() {
  DWORD consoleMode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &consoleMode) != 0;
}

// The console says its width when asked: there is nothing to follow.
void WatchTerminalWidth() {}

int TerminalColumns() {
  CONSOLE_SCREEN_BUFFER_INFO console{};
  if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &console) == 0) return 0;
  return console.srWindow.Right - console.srWindow.Left + 1;
}
