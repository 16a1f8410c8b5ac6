// The end of a run in the fuzz targets: back to the target instead of out of the process.

#include "tools/process_end.h"
#include "fuzz/fuzz_support.h"

void LeaveProcess(int exitCode) { throw RunEnded{exitCode}; }
