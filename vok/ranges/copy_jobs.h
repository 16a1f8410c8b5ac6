#pragma once
// The jobs of a file too small for a Vok file: its check against its copy in the store, its
// repair from it and the making of the copy, for a file a copy protects; its check against its
// recorded digest, for one its group protects alone.

#include "vok/ranges/job_files.h"
#include "vok/ranges/jobs.h"

// Runs a CheckCopy, RepairFromCopy, BuildCopy or CheckDigest job; the file of the tree is opened only while
// it is the one the walk saw, and named in messages by its path from the root.
JobAnswer RunCopyJob(const JobRequest& job, const JobPaths& paths, JobSignals signals);
