#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>

#include "platform/terminal.h"

namespace {

// Set by the handler: nothing else may be touched there.
std::atomic<bool> Resized{true};
std::atomic<int> Columns{0};

void NoteResize(int) { Resized.store(true); }

int ReadColumns() {
  winsize size{};
  return ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

}  // namespace

bool StandardErrorIsTerminal() { return isatty(STDERR_FILENO) == 1; }

void WatchTerminalWidth() {
  struct sigaction action = {};
  action.sa_handler = NoteResize;
  sigemptyset(&action.sa_mask);
  // A resize must not make a read or a write of the run's files fail.
  action.sa_flags = SA_RESTART;
  sigaction(SIGWINCH, &action, nullptr);
  Resized.store(true);
}

int TerminalColumns() {
  if (Resized.exchange(false)) Columns.store(ReadColumns());
  return Columns.load();
}
