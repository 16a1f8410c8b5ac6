#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "common/console.h"
#include "common/driver_platform.h"

void PrepareProcess() {
  // A closed standard stream would hand its number to the next file opened, and console
  // text or key reads would then go to that file; park the stream on /dev/null instead.
  for (int stream = STDIN_FILENO; stream <= STDERR_FILENO; ++stream) {
    if (fcntl(stream, F_GETFD) == -1 && errno == EBADF && open("/dev/null", O_RDWR) != stream) EndRun(1);
  }
  // A write beyond the file-size limit must fail as a write, not kill the run.
  signal(SIGXFSZ, SIG_IGN);
}
