#pragma once
// One job of vok run in the calling thread: the build, check or repair of a file (or of a
// segment of it) against its protection, answered as values. A job goes one way down: its kind
// (build_jobs, vok_file_jobs, copy_jobs), the parity's rounds (parity_jobs), the runs of the
// engine that all of them share (range_checks), the files the engine and the parity read and
// write (job_files) and the reads through failing places (media_reads) under them.

#include "vok/ranges/job_files.h"
#include "vok/ranges/jobs.h"

#include <string>

// Runs the job, whose paths are relative to `root`; reads report to `signals`.
JobAnswer RunJob(const JobRequest& job, const std::string& root, JobSignals signals);
