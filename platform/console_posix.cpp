/*
 * Writes console bytes straight to the descriptor and erases the rest of a line by escape
 * sequence, on a terminal only.
 */
#include <unistd.h>

#include <cerrno>

#include "tools/console.h"
#include "platform/console_platform.h"

void WriteStandardOutput(const char* bytes, size_t count) {
  while (count > 0) {
    const ssize_t written = write(STDOUT_FILENO, bytes, count);
    if (written < 0) {
      // A signal interrupted the write before any byte went out.
      if (errno == EINTR) continue;
      return;
    }
    bytes += written;
    count -= static_cast<size_t>(written);
  }
}

void ClearLineRest() {
  static const int isTerminal = isatty(STDOUT_FILENO);
  if (isTerminal) Print("\x1b[K");
}
