#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "platform/driver_platform.h"
#include "platform/files_platform.h"

namespace {

// Ends the process by the signal that arrived, as it would have ended without a handler,
// but without leaving this run's partial output behind.
void RemovePartialFileAndDie(int signalNumber) {
  RemovePartialFileOnSignal();
  signal(signalNumber, SIG_DFL);
  raise(signalNumber);
}

}  // namespace

bool PrepareProcess() {
  // Called once per process, at its start; a second call finds everything in place.
  static bool prepared = false;
  if (prepared) return true;
  prepared = true;
  // A closed standard stream would hand its number to the next file opened, and console
  // text or key reads would then go to that file; park the stream on /dev/null instead.
  for (int stream = STDIN_FILENO; stream <= STDERR_FILENO; ++stream) {
    if (fcntl(stream, F_GETFD) == -1 && errno == EBADF && open("/dev/null", O_RDWR) != stream) return false;
  }
  // A write beyond the file-size limit must fail as a write, not kill the run.
  signal(SIGXFSZ, SIG_IGN);
  // A signal that a caller chose to ignore (nohup, a background job) stays ignored.
  for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
    struct sigaction current;
    if (sigaction(signalNumber, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = RemovePartialFileAndDie;
    sigemptyset(&action.sa_mask);
    sigaction(signalNumber, &action, nullptr);
  }
  return true;
}
