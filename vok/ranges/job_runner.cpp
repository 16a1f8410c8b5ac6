/*
 * Resolves a job's paths against the root, hands the job to the function for its kind, and
 * overrides the answer if the file turned out not to be the one the walk saw.
 */
#include "vok/ranges/job_runner.h"

#include "vok/file_ops.h"
#include "vok/ranges/build_jobs.h"
#include "vok/ranges/copy_jobs.h"
#include "vok/ranges/vok_file_jobs.h"

namespace {

// The job's file, reached from the root; one given by its own path, from its folder.
SeenFile HostOf(const JobRequest& job, const std::string& root) {
  if (!root.empty() && !IsAbsolutePath(job.path)) return {root, job.path, job.seenAs};
  const size_t slash = job.path.find_last_of("/\\");
  if (slash == std::string::npos) return {".", job.path, job.seenAs};
  // "/data/a.bin" splits into "/data" and "a.bin"; for "/a.bin" the slash itself is kept, since an
  // empty folder would no longer mean the root.
  return {slash == 0 ? job.path.substr(0, 1) : job.path.substr(0, slash), job.path.substr(slash + 1), job.seenAs};
}

JobPaths PathsOf(const JobRequest& job, const std::string& root) {
  const auto under = [&](const std::string& path) {
    // An empty path means the job has no such file; joined to the root it would name the root
    // folder instead.
    if (path.empty() || root.empty() || IsAbsolutePath(path)) return path;
    return root + "/" + path;
  };
  return {HostOf(job, root), under(job.protection), under(job.output), under(job.parity)};
}

JobAnswer RunKind(const JobRequest& job, const JobPaths& paths, JobSignals signals) {
  switch (job.kind) {
    case JobKind::Build: return Build(job, paths, signals);
    case JobKind::Verify:
    case JobKind::Detect: return Verify(job, paths, signals);
    case JobKind::Repair: return Repair(job, paths, signals);
    case JobKind::RepairInPlace: return RepairInPlace(job, paths, signals);
    case JobKind::BuildParity: return BuildParity(job, paths, signals);
    case JobKind::CheckCopy:
    case JobKind::RepairFromCopy:
    case JobKind::BuildCopy:
    case JobKind::CheckDigest: return RunCopyJob(job, paths, signals);
  }
  // Reached only by a value outside the enum; the default answer is Failed.
  return JobAnswer{};
}

}  // namespace

JobAnswer RunJob(const JobRequest& job, const std::string& root, JobSignals signals) {
  bool changed = false;
  // `signals` is this call's own copy, so the pointer to the local flag does not reach the
  // caller's.
  signals.fileChanged = &changed;
  JobAnswer answer = RunKind(job, PathsOf(job, root), signals);
  // Whatever the job made of another file than the walk saw says nothing of this one.
  if (changed) answer = JobFailure(ChangedWhileRead(job.path), JobFault::HostChanged);
  return answer;
}
