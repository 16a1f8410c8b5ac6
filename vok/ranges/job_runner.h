#pragma once
// One job of vok run by the engine in the calling thread: the build, check or repair of a file
// (or of a segment of it) against its protection, answered as values.

#include "vok/ranges/job_files.h"
#include "vok/ranges/jobs.h"

#include <string>

// Runs the job, whose paths are relative to `root`; reads report to `signals`.
JobAnswer RunJob(const JobRequest& job, const std::string& root, JobSignals signals);
