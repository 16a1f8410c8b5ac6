#include "platform/stop_signals.h"

#include <windows.h>

#include <atomic>

namespace {

std::atomic<bool> Stopped{false};

BOOL WINAPI AskToStop(DWORD event) {
  // A logoff reaches only a run under a service's account, and says nothing of its own user:
  // handled, it leaves the run going.
  if (event == CTRL_LOGOFF_EVENT) return TRUE;
  // A second request takes the default way out.
  if (Stopped.exchange(true)) return FALSE;
  if (event == CTRL_CLOSE_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    // The system ends the process as soon as this returns, handled or not: the handler holds
    // on while the run saves what was done and leaves (which ends this thread too), up to
    // the grace time the system gives.
    Sleep(INFINITE);
  }
  return TRUE;
}

}  // namespace

void InstallStopSignals() { SetConsoleCtrlHandler(AskToStop, TRUE); }

bool StopSignalled() { return Stopped.load(); }

int StoppedExitCode() { return 130; }
