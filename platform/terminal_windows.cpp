/*
 * Takes standard error for a terminal when its handle has a console mode, which files and pipes
 * lack.
 */
#include <windows.h>

#include "platform/terminal.h"

bool StandardErrorIsTerminal() {
  DWORD consoleMode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &consoleMode) != 0;
}
