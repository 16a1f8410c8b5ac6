#include "platform/stop_signals.h"

#include <atomic>
#include <csignal>

namespace {

// Set by the handler: nothing else may be touched there.
std::atomic<bool> Stopped{false};

void AskToStop(int) { Stopped.store(true); }

}  // namespace

void InstallStopSignals() {
  struct sigaction action = {};
  action.sa_handler = AskToStop;
  sigemptyset(&action.sa_mask);
  // The next one takes the default way out.
  action.sa_flags = SA_RESETHAND;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool StopSignalled() { return Stopped.load(); }

int StoppedExitCode() { return 128 + SIGINT; }
