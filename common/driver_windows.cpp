#include <windows.h>

#include "common/driver_platform.h"

void PrepareProcess() {
  // A name on a drive without a medium must fail as an open, not stop the run with a
  // message box that nobody may be there to answer.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
}
