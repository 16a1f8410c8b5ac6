#include "vok/ranges/copy_jobs.h"

#include <optional>
#include <string>
#include <vector>

#include "platform/atomic_replace.h"
#include "vok/file_ops.h"
#include "vok/ranges/digest.h"
#include "vok/ranges/media_reads.h"
#include "vok/tree_reads.h"

namespace {

// The file of the tree as its messages name it: its path from the root.
std::string ShownPath(const SeenFile& host) { return host.root + "/" + host.relative; }

// The answer of a job whose file is no longer the one the walk saw: nothing of it was judged.
JobAnswer HostChanged(const SeenFile& host) {
  return JobFailure(ChangedWhileRead(ShownPath(host)), JobFault::HostChanged);
}

// Opens the file of the tree as the walk saw it into `file`; the job's answer when it cannot.
std::optional<JobAnswer> OpenHost(const SeenFile& host, const std::string& shown, FileHandle& file, std::string& error) {
  const SeenOpen opened = OpenSeenFile(host, shown, file, error);
  if (opened == SeenOpen::Changed) return HostChanged(host);
  if (opened == SeenOpen::Failed) return JobFailure(error, JobFault::HostUnreadable);
  return std::nullopt;
}

// What the file's digest and the copy's, each held against the recorded one, make of the file.
JobVerdict VerdictOfCopyCheck(bool fileMatches, bool copyIntact) {
  if (fileMatches) return copyIntact ? JobVerdict::Intact : JobVerdict::ProtectionDamaged;
  return copyIntact ? JobVerdict::Damaged : JobVerdict::BeyondRepair;
}

// Reads the whole file of the tree through the places its disk cannot give back and holds its
// digest against the recorded one; `verdict` turns whether it matched into the answer. Zeros
// read in place of a sector the disk cannot give back are damage even where they match.
template <typename Verdict>
JobAnswer CheckWholeFile(const JobRequest& job, const JobPaths& paths, JobSignals signals, const Verdict& verdict) {
  const std::string shown = ShownPath(paths.host);
  std::string error;
  FileHandle file = kNoFile;
  if (auto failed = OpenHost(paths.host, shown, file, error)) return *failed;
  std::vector<ByteRange> unreadable;
  const auto fileDigest = DigestReadingThrough(file, shown, unreadable, error, signals.progress, signals.stop);
  CloseFileHandle(file);
  if (!fileDigest) return JobFailure(error, JobFault::HostUnreadable);
  JobAnswer answer = JobFound(verdict(*fileDigest == job.expectedDigest && unreadable.empty()));
  answer.unreadable = std::move(unreadable);
  return answer;
}

JobAnswer CheckAgainstCopy(const JobRequest& job, const JobPaths& paths, JobSignals signals) {
  return CheckWholeFile(job, paths, signals, [&](bool fileMatches) {
    std::string copyError;
    const auto copyDigest = DigestOfFile(paths.vokFile, copyError);
    return VerdictOfCopyCheck(fileMatches, copyDigest && *copyDigest == job.expectedDigest);
  });
}

JobAnswer CheckAgainstDigest(const JobRequest& job, const JobPaths& paths, JobSignals signals) {
  return CheckWholeFile(job, paths, signals,
                        [](bool fileMatches) { return fileMatches ? JobVerdict::Intact : JobVerdict::Damaged; });
}

JobAnswer RepairFromCopy(const JobRequest& job, const JobPaths& paths) {
  std::string error;
  // A temporary that cannot even be made is the store's failure too.
  bool writeFailed = true;
  const auto digest = CreateNewFile(paths.output, error)
                          ? CopyWithDigest(paths.vokFile, paths.output, error, &writeFailed)
                          : std::nullopt;
  if (!digest && writeFailed) return JobFailure(error, JobFault::OutputFailed);
  if (!digest) return JobFailure("its copy in the store cannot be read: " + error, JobFault::None);
  if (*digest != job.expectedDigest) return JobAnswer{JobVerdict::BeyondRepair, "", "its copy in the store is damaged too"};
  return JobFound(JobVerdict::Intact);
}

JobAnswer BuildCopy(const JobRequest&, const JobPaths& paths) {
  const std::string shown = ShownPath(paths.host);
  std::string error;
  FileHandle file = kNoFile;
  if (auto failed = OpenHost(paths.host, shown, file, error)) return *failed;
  bool writeFailed = false;
  const auto digest = CopyWithDigest(file, shown, paths.output, error, &writeFailed);
  CloseFileHandle(file);
  if (!digest) return JobFailure(error, writeFailed ? JobFault::OutputFailed : JobFault::HostUnreadable);
  return JobAnswer{JobVerdict::Intact, *digest, ""};
}

}  // namespace

JobAnswer RunCopyJob(const JobRequest& job, const JobPaths& paths, JobSignals signals) {
  switch (job.kind) {
    case JobKind::CheckCopy: return CheckAgainstCopy(job, paths, signals);
    case JobKind::RepairFromCopy: return RepairFromCopy(job, paths);
    case JobKind::BuildCopy: return BuildCopy(job, paths);
    case JobKind::CheckDigest: return CheckAgainstDigest(job, paths, signals);
    default: break;
  }
  return JobFailure("not a job of a copy", JobFault::None);
}
