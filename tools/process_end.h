#pragma once
// How the process leaves once a run has ended. The tools exit; a build that runs many runs
// in one process (the fuzz targets) links its own version that returns to the caller.

// Leaves with the exit code; never returns to the run.
[[noreturn]] void LeaveProcess(int exitCode);
