/*
 * Ends the process through std::exit, which skips the destructors of locals.
 */
#include "tools/process_end.h"

#include <cstdlib>

void LeaveProcess(int exitCode) { std::exit(exitCode); }
