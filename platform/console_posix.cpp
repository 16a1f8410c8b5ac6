/*
 * Sends console text to standard output with write, and clears a terminal's line by an escape
 * sequence.
 */
#include <unistd.h>

#include <cerrno>

#include "platform/console_platform.h"

void WriteStandardOutput(const char* bytes, size_t count) {
  while (count > 0) {
    const ssize_t written = write(STDOUT_FILENO, bytes, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes += written;
    count -= static_cast<size_t>(written);
  }
}

const char* LineClearingText() {
  // Asked once, at the first call, and kept for later ones.
  static const int isTerminal = isatty(STDOUT_FILENO);
  return isTerminal ? "\x1b[K" : "";
}

// A terminal clears its line by the text above.
bool LineClearsByCall() { return false; }

void ClearLineFromCursor() {}
