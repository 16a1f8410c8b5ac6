#pragma once
// The three jobs of Mode 12 on a run's context.

#include "engine/engine.h"
#include "engine/mode12/run12.h"

namespace engine {

// B: reads the HostFile once and writes its Vok file; the outcome gets the HostFile's digest.
void BuildVok12(Run12& run, const BuildRequest& request);

// R: checks the Vok file and the HostFile, repairs every chunk into the output and reports
// the verdict.
void RepairVok12(Run12& run, const CheckRequest& request);

// V: checks as R would, repairing in memory only; asks nothing and writes nothing. Prints the
// verdict line and returns its exit code (0 intact, 2 repairable, 3 beyond repair, 4 intact
// beside a damaged Vok file).
int VerifyVok12(Run12& run, const CheckRequest& request);

}  // namespace engine
