#pragma once
// The jobs that build a range's protection: its Vok file with its parity, or its parity alone.

#include "vok/ranges/job_files.h"
#include "vok/ranges/jobs.h"

// B of the job's range into its output, with the range's parity (when it gets some) computed
// from the same reads: Intact with the range's digest, TooSmall for a range too small for a Vok
// file, Failed on an error.
JobAnswer Build(const JobRequest& job, const JobPaths& paths, JobSignals signals);

// The parity of the job's range at its redundancy, written only when the range has the recorded
// digest: Intact with the digest, BeyondRepair for other content, Failed on an error.
JobAnswer BuildParity(const JobRequest& job, const JobPaths& paths, JobSignals signals);
