#include <windows.h>

#include "platform/driver_platform.h"
#include "platform/files_platform.h"

namespace {

// Ctrl+C, Ctrl+Break, a closed console window, a logoff or a shutdown: the run ends as it
// would without this handler, but without leaving its partial output behind.
BOOL WINAPI RemovePartialFileOnControl(DWORD) {
  RemovePartialFileOnSignal();
  return FALSE;
}

}  // namespace

bool PrepareProcess() {
  // A name on a drive without a medium must fail as an open, not stop the run with a
  // message box that nobody may be there to answer.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  SetConsoleCtrlHandler(RemovePartialFileOnControl, TRUE);
  return true;
}
