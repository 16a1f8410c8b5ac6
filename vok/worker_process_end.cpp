// The end of a tool's run inside a worker: back to the worker's job loop.

#include "common/process_end.h"
#include "vok/worker_tool.h"

void LeaveProcess(int exitCode) { throw ToolRunEnded{exitCode}; }
