#pragma once
// Jobs of vok: what is asked of the engine for a file and what it answered, and the pool of
// threads that runs a list of jobs, giving up on a job whose reads stopped moving.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/byte_range.h"
#include "platform/files_platform.h"
#include "vok/ranges/rebuilt_blocks.h"

// What a job does with a file.
enum class JobKind {
  Build,   // B of the file into `output`; answers its digest, or JobVerdict::TooSmall
  Verify,  // V of the file against `protection`
  // V that stops at the first sign of damage: intact, protection damaged, or damaged for damage
  // it does not judge
  Detect,
  Repair,  // R of the file from `protection` into `output`, proven by the output's digest
  // R of the range in memory; when the result matches `expectedDigest`, the blocks that
  // changed go into `output` (see RebuiltBlock) and nothing else is written
  RepairInPlace,
  // The parity file of the range at `redundancy` into `parity`, kept only when the range's
  // digest is `expectedDigest` (answers intact), else beyond repair; the Vok file is not read
  BuildParity,
  // The whole file, read through the places its disk cannot give back, against its copy in the
  // store (`protection`): intact, protection damaged (the copy differs), damaged (the file differs,
  // or has such a place), beyond repair (both differ)
  CheckCopy,
  // The copy in the store (`protection`) into `output`, proven by its digest: intact, or beyond
  // repair when the copy differs too; the file is not read
  RepairFromCopy,
  // A copy of the whole file into `output`; answers its digest
  BuildCopy,
  // The whole file, read through the places its disk cannot give back, against
  // `expectedDigest`: intact, or damaged (it differs, or has such a place)
  CheckDigest,
};

// What a job (or a planned piece of work) is done on: a file of the tree or a range of it, its
// protection and what the job writes; paths are relative to the tree root.
struct JobTarget {
  int mode = 12;
  std::string path;            // the file
  std::string protection;      // its Vok file
  std::string output;          // what the job writes
  std::string expectedDigest;  // the recorded digest, for telling a broken Vok file from rot
  // A segment of a large file: the job sees bytes [offset, offset + length) of `path` as a
  // whole file, named `segmentName` (which the Vok file stores); length -1 for the whole file.
  int64_t offset = 0;
  int64_t length = -1;
  std::string segmentName;
  // The Reed-Solomon parity of the file (or segment) beside its Vok file: checked with it by a
  // verification, used by a repair where the Vok file alone falls short; built beside the Vok
  // file by a build at `redundancy` (hundredths of a percent, 0 none). Empty: the range has none.
  std::string parity;
  uint32_t redundancy = 0;
  // What the walk saw at `path`: a file there that is not this one is not read. None: any file.
  std::optional<FileIdentity> seenAs;
};

// One job: what it does, and on what.
struct JobRequest : JobTarget {
  JobKind kind = JobKind::Verify;
};

// Whose failure a failed job was: what tells a file the user cannot read from a store that
// cannot take what the job writes.
enum class JobFault {
  None,
  HostUnreadable,  // the job's file could not be read: the file's own error
  HostChanged,     // the job's name no longer led to the file the walk saw: nothing of it was judged
  OutputFailed,    // what the job writes could not be written (a full disk, no permission)
};

// What a job found of its range; a build or a repair that did its work answers Intact.
enum class JobVerdict {
  Intact,             // the range has its recorded content (V's 0)
  Failed,             // the job ended in an error: its fault says whose (V's 1)
  Damaged,            // damage that a repair can undo (V's 2)
  BeyondRepair,       // damage that no repair undoes, or a result that does not prove out (V's 3)
  ProtectionDamaged,  // the range is intact, its Vok file is damaged (V's 4)
  TooSmall,           // a build refused by the size rule: the file needs a copy instead
};

// The more severe of two verdicts: beyond repair, then damaged, then failed (as a build too small
// to protect), then protection damaged, then intact; of two as severe, the first.
JobVerdict MoreSevereVerdict(JobVerdict first, JobVerdict second);

// A job's answer.
struct JobAnswer {
  JobVerdict verdict = JobVerdict::Failed;
  std::string digest;
  std::string lastLine;  // why the job failed
  JobFault fault = JobFault::None;  // of a failed job
  // Places of the file (offsets in the whole file) that could not be read and were checked or
  // repaired as zeros.
  std::vector<ByteRange> unreadable{};
};

// The answer of a job that found `verdict` and has nothing else to tell.
inline JobAnswer JobFound(JobVerdict verdict) { return JobAnswer{verdict, "", ""}; }

// The answer of a job that failed for `why`, by `fault`'s kind.
inline JobAnswer JobFailure(std::string why, JobFault fault) {
  return JobAnswer{JobVerdict::Failed, "", std::move(why), fault};
}

// How the pool runs.
struct PoolSettings {
  std::string treeRoot;  // what the jobs' paths are relative to
  unsigned slots = 1;
  // A job whose reads have not moved for this long is given up (a dying disk can hold a read
  // in the kernel for minutes); its file is reported and the run goes on.
  std::chrono::seconds stallLimit{60};
};

// Runs `jobs` on `settings.slots` threads in the given order, calling `finished(index, answer)`
// on the calling thread as each one ends and `tick()` about once a second; no job is started
// once `stop()` says so or a stop signal came (the jobs running then end early and are not
// answered). A job given up for a stall answers JobVerdict::Failed.
void RunJobs(const PoolSettings& settings, const std::vector<JobRequest>& jobs,
             const std::function<void(size_t, const JobAnswer&)>& finished, const std::function<void()>& tick,
             const std::function<bool()>& stop);

// A list of `count` jobs, each made by `at` as the pool takes it: a long list is not held as
// requests all at once. `at` may be called from several threads at once: it only reads.
struct JobList {
  size_t count = 0;
  std::function<JobRequest(size_t)> at;
};

// RunJobs over the jobs of `jobs`.
void RunJobs(const PoolSettings& settings, const JobList& jobs,
             const std::function<void(size_t, const JobAnswer&)>& finished, const std::function<void()>& tick,
             const std::function<bool()>& stop);

// How many jobs were given up while their reads were stuck and still hold their threads.
size_t StuckJobCount();

// Waits for the threads of the jobs given up; the last thing a run does, after its store is
// saved and released.
void WaitForStuckJobs();
