#pragma once
// The jobs of a file too small for a Vok file, which a copy in the store protects: its check
// against the copy, its repair from it, and the making of the copy.

#include "vok/ranges/job_files.h"
#include "vok/ranges/jobs.h"

// Runs a CheckCopy, RepairFromCopy or BuildCopy job; the file of the tree is opened only while
// it is the one the walk saw, and named in messages by its path from the root.
JobAnswer RunCopyJob(const JobRequest& job, const JobPaths& paths, JobSignals signals);
