#include "platform/stop_signals.h"

#include <windows.h>

#include <atomic>

namespace {

std::atomic<bool> Stopped{false};

BOOL WINAPI AskToStop(DWORD event) {
  // A second request takes the default way out.
  if (Stopped.exchange(true)) return FALSE;
  return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT;
}

}  // namespace

void InstallStopSignals() { SetConsoleCtrlHandler(AskToStop, TRUE); }

bool StopSignalled() { return Stopped.load(); }

int StoppedExitCode() { return 130; }
