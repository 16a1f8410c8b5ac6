#pragma once
// The jobs that check or repair a range against its Vok file, with the range's parity where it
// has some.

#include "vok/ranges/job_files.h"
#include "vok/ranges/jobs.h"

// V of the job's range against its Vok file (a detection stops at the first sign of damage),
// with its parity judged beside it: what the range is found to be, with the places read as zeros.
JobAnswer Verify(const JobRequest& job, const JobPaths& paths, JobSignals signals);

// R of the job's range into its output, both layers taking turns where the range has parity:
// Intact when the output has the recorded digest, BeyondRepair when it does not, Failed on an error.
JobAnswer Repair(const JobRequest& job, const JobPaths& paths, JobSignals signals);

// R of the job's range with its output compared with the file: answers Intact when the repaired
// range has the recorded digest (its changed blocks written to `output`), ProtectionDamaged for
// the same beside a Vok file that failed its own check, BeyondRepair when the digest differs,
// Failed on an error. The file itself is never written here.
JobAnswer RepairInPlace(const JobRequest& job, const JobPaths& paths, JobSignals signals);
