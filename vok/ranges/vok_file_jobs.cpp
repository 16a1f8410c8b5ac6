#include "vok/ranges/vok_file_jobs.h"

#include <algorithm>

#include "engine/engine.h"
#include "vok/file_ops.h"
#include "vok/ranges/digest.h"
#include "vok/ranges/parity_jobs.h"
#include "vok/ranges/range_checks.h"

namespace {

// The places the run read as zeros, at their offsets in the whole file.
std::vector<engine::ByteRange> UnreadableInFile(const JobRequest& job, const engine::RunOutcome& outcome) {
  std::vector<engine::ByteRange> ranges = outcome.unreadable;
  for (auto& range : ranges) range.offset += std::max<int64_t>(job.offset, 0);
  return ranges;
}

// What a check that ran to its end found of the range, by the Vok file alone.
JobVerdict VerdictOfCheck(const engine::RunOutcome& outcome) {
  switch (outcome.verdict) {
    case engine::Verdict::Intact:
    case engine::Verdict::Built: return JobVerdict::Intact;
    case engine::Verdict::VokFileDamaged: return JobVerdict::ProtectionDamaged;
    case engine::Verdict::Repaired:
    case engine::Verdict::Damaged: return JobVerdict::Damaged;
    case engine::Verdict::BeyondRepair: return JobVerdict::BeyondRepair;
    case engine::Verdict::Failed: return JobVerdict::Failed;
  }
  return JobVerdict::Failed;
}

// Whether a run ended because its Vok file could not be read or understood at all.
bool ProtectionUnusable(const engine::RunOutcome& outcome) {
  return outcome.error == engine::ErrorKind::VokFileUnusable || outcome.error == engine::ErrorKind::Internal ||
         outcome.error == engine::ErrorKind::TooLarge;
}

// The answer where the protection could not be used: the file's digest still tells rot
// (BeyondRepair) from a sound file (ProtectionDamaged), or the file cannot be read (Failed).
JobAnswer JudgeByDigest(const JobRequest& job, const JobPaths& paths, JobSignals signals,
                        const engine::RunOutcome& outcome) {
  JobAnswer answer{JobVerdict::Failed, "", outcome.errorText};
  std::string error;
  const auto digest = DigestOfJobFile(job, paths, signals, error);
  if (!digest) {
    answer.fault = JobFault::HostUnreadable;
    answer.lastLine = error;
  } else if (*digest == job.expectedDigest) {
    answer.verdict = JobVerdict::ProtectionDamaged;
  } else if (!job.expectedDigest.empty()) {
    answer.verdict = JobVerdict::BeyondRepair;
  }
  return answer;
}

// The answer of a check whose Vok file cannot judge the range: its digest tells, and the parity
// may still find rot repairable.
JobAnswer JudgeWithoutVokFile(const JobRequest& job, const JobPaths& paths, JobSignals signals,
                              const engine::RunOutcome& outcome) {
  JobAnswer answer = JudgeByDigest(job, paths, signals, outcome);
  if (answer.verdict == JobVerdict::BeyondRepair && !job.parity.empty()) {
    answer = JudgeRangeByParity(job, paths, signals);
  }
  return answer;
}

// Whether the Vok file of a run carries the digest of other content than the recorded one (the
// protection of another file, or its own digest rotted): it cannot judge the range. Read from
// the header the run read anyway; a Mode-6 Vok file carries a CRC32, which no recorded digest
// can be held against.
bool CarriesOtherDigest(const JobRequest& job, const engine::RunOutcome& outcome) {
  return job.mode == 12 && !job.expectedDigest.empty() && DigestHex(outcome.hostDigest) != job.expectedDigest;
}

// Whether a Mode-6 Vok file found damage in a range that has its recorded digest all the same:
// then its CRC32 is of other content, and it protects another file. The range is read once
// more, on damage only.
bool FindsDamageInRecordedContent(const JobRequest& job, const JobPaths& paths, JobSignals signals,
                                  const engine::RunOutcome& outcome) {
  const JobVerdict found = VerdictOfCheck(outcome);
  const bool damageFound = found == JobVerdict::Damaged || found == JobVerdict::BeyondRepair;
  // A place read as zeros is damage whatever the digest says.
  if (job.mode != 6 || !damageFound || !outcome.unreadable.empty() || job.expectedDigest.empty()) return false;
  std::string error;
  const auto digest = DigestOfJobFile(job, paths, signals, error);
  return digest && *digest == job.expectedDigest;
}

// Damaged when a repair of the job's range into its output (a temporary of the store) comes to
// the recorded digest, else BeyondRepair; the output is removed either way.
JobVerdict JudgeByTrialRepair(const JobRequest& job, const JobPaths& paths, JobSignals signals) {
  JobRequest trial = job;
  trial.kind = JobKind::Repair;
  RemoveIfPresent(paths.output);
  const JobAnswer answer = Repair(trial, paths, signals);
  RemoveIfPresent(paths.output);
  return answer.verdict == JobVerdict::Intact ? JobVerdict::Damaged : JobVerdict::BeyondRepair;
}

// A range with parity that a repair in place by the Vok file alone leaves short: repaired by
// both layers into a copy beside `output` in the store, whose blocks that differ from the
// range become the output.
JobAnswer RepairInPlaceByCopy(const JobRequest& job, const JobPaths& paths, JobSignals signals) {
  JobRequest copy = job;
  copy.kind = JobKind::Repair;
  copy.output = job.output + ".whole";
  JobPaths copyPaths = paths;
  copyPaths.output = paths.output + ".whole";
  RemoveIfPresent(copyPaths.output);
  JobAnswer answer = Repair(copy, copyPaths, signals);
  if (answer.verdict == JobVerdict::Intact) {
    answer = RebuiltBlocksOfCopy(job, paths, signals, copyPaths.output, engine::BlockSizeOf(ModeOf(job)));
  }
  RemoveIfPresent(copyPaths.output);
  return answer;
}

// The answer of an in-place repair that ran to its end; `paritySums` holds the repaired range's
// piece checksums where the range has parity, else null.
JobAnswer RepairInPlaceAnswer(const JobRequest& job, const JobPaths& paths, JobSignals signals,
                              const engine::RunOutcome& outcome, InPlaceRepairSink& repaired,
                              const std::vector<uint32_t>* paritySums) {
  if (repaired.Digest() != job.expectedDigest) {
    // A Vok file that failed its own check may have "repaired" a sound range into another: only
    // the range's own digest tells that apart from rot it could not repair.
    if (!outcome.vokFileIntact && outcome.blocksLeft == 0) {
      std::string error;
      const auto digest = DigestOfJobFile(job, paths, signals, error);
      if (digest && *digest == job.expectedDigest && WriteRebuiltBlocks(paths.output, {})) {
        return JobAnswer{JobVerdict::ProtectionDamaged, "0", ""};
      }
    }
    if (paritySums != nullptr && ParityRebuildsSome(job, paths, signals, *paritySums)) {
      return RepairInPlaceByCopy(job, paths, signals);
    }
    return JobFound(JobVerdict::BeyondRepair);
  }
  if (!WriteRebuiltBlocks(paths.output, repaired.blocks())) {
    return JobFailure("cannot write " + job.output, JobFault::OutputFailed);
  }
  // Proven bytes, but the Vok file failed its own check on the way: the protection needs
  // renewing, which the caller reports.
  const JobVerdict verdict = outcome.vokFileIntact ? JobVerdict::Intact : JobVerdict::ProtectionDamaged;
  return JobAnswer{verdict, std::to_string(repaired.blocks().size()), ""};
}

}  // namespace

JobAnswer Verify(const JobRequest& job, const JobPaths& paths, JobSignals signals) {
  TreeFileSource host(paths.host, job.path, job.offset, job.length, signals);
  TreeFileSource vokFile(paths.vokFile, job.protection, 0, -1, signals);
  host.ReadThroughMediaErrors(true);
  engine::CheckRequest request;
  request.mode = ModeOf(job);
  request.host = &host;
  request.vokFile = &vokFile;
  request.maxBlockReports = 0;
  request.stopAtDamage = job.kind == JobKind::Detect;
  const engine::RunOutcome outcome = engine::Verify(request, {});
  if (!outcome.ended && CarriesOtherDigest(job, outcome)) return JudgeWithoutVokFile(job, paths, signals, outcome);
  if (!outcome.ended && FindsDamageInRecordedContent(job, paths, signals, outcome)) {
    return JobFound(JobVerdict::ProtectionDamaged);
  }
  if (!outcome.ended) {
    JobVerdict verdict = VerdictOfCheck(outcome);
    if (!job.parity.empty()) {
      bool alternationMayHelp = false;
      verdict = JudgeCheckWithParity(job, paths, signals, verdict, alternationMayHelp);
      // One turn of each layer falls short where their turns in a repair may not: only a repair
      // tells, and only for the few ranges that come here.
      if (verdict == JobVerdict::BeyondRepair && alternationMayHelp && !paths.output.empty()) {
        host.Close();
        vokFile.Close();
        verdict = JudgeByTrialRepair(job, paths, signals);
      }
    }
    JobAnswer answer{verdict, "", ""};
    answer.unreadable = UnreadableInFile(job, outcome);
    return answer;
  }
  if (ProtectionUnusable(outcome)) return JudgeWithoutVokFile(job, paths, signals, outcome);
  return FailedAnswer(outcome, host, "", "");
}

JobAnswer Repair(const JobRequest& job, const JobPaths& paths, JobSignals signals) {
  TreeFileSource host(paths.host, job.path, job.offset, job.length, signals);
  TreeFileSource vokFile(paths.vokFile, job.protection, 0, -1, signals);
  RepairOutputSink output(paths.output);
  // A range with parity keeps its output's piece checksums, where the parity takes over.
  PieceChecksumSink checked(&output);
  const bool hasParity = !job.parity.empty();
  host.ReadThroughMediaErrors(true);
  const engine::CheckRequest request =
      RepairRequestOf(job, host, vokFile, hasParity ? static_cast<engine::ByteSink&>(checked) : output);
  const engine::RunOutcome outcome = engine::Repair(request, {});
  if (outcome.ended && hasParity && ProtectionUnusable(outcome)) {
    output.Discard();
    host.Close();
    return RepairByParityAlone(job, paths, signals);
  }
  if (outcome.ended) return FailedAnswer(outcome, host, output.error(), job.output);
  // The output has the recorded content, or it is no repair: bytes that read differently each
  // time cannot pass for it.
  JobAnswer answer{output.digest() == job.expectedDigest ? JobVerdict::Intact : JobVerdict::BeyondRepair, "", ""};
  if (answer.verdict != JobVerdict::Intact && hasParity) {
    host.Close();
    vokFile.Close();
    answer = RepairWithParity(job, paths, signals, checked.sums(), output.digest());
  }
  answer.unreadable = UnreadableInFile(job, outcome);
  return answer;
}

// R of the job's range with its output compared with the file: answers Intact when the repaired
// range has the recorded digest (its changed blocks written to `output`), ProtectionDamaged for
// the same beside a Vok file that failed its own check, BeyondRepair when the digest differs,
// Failed on an error. The file
// itself is never written here.
JobAnswer RepairInPlace(const JobRequest& job, const JobPaths& paths, JobSignals signals) {
  TreeFileSource host(paths.host, job.path, job.offset, job.length, signals);
  TreeFileSource vokFile(paths.vokFile, job.protection, 0, -1, signals);
  InPlaceRepairSink repaired(host, std::max<int64_t>(job.offset, 0), engine::BlockSizeOf(ModeOf(job)));
  host.ReadThroughMediaErrors(true);
  // With parity, the repaired range's piece checksums tell whether a copy for the parity to
  // rebuild in is worth making.
  PieceChecksumSink checked(&repaired);
  const bool hasParity = !job.parity.empty();
  const engine::CheckRequest request =
      RepairRequestOf(job, host, vokFile, hasParity ? static_cast<engine::ByteSink&>(checked) : repaired);
  const engine::RunOutcome outcome = engine::Repair(request, {});
  if (outcome.ended && ProtectionUnusable(outcome)) {
    // A range beside a Vok file too broken to use is left as it is: intact (ProtectionDamaged,
    // nothing to write) or beyond repair, unless its parity can rebuild it.
    JobAnswer answer = JudgeByDigest(job, paths, signals, outcome);
    if (answer.verdict == JobVerdict::BeyondRepair && hasParity &&
        JudgeRangeByParity(job, paths, signals).verdict == JobVerdict::Damaged) {
      return RepairInPlaceByCopy(job, paths, signals);
    }
    if (answer.verdict == JobVerdict::ProtectionDamaged && !WriteRebuiltBlocks(paths.output, {})) {
      answer = JobFailure("cannot write " + job.output, JobFault::OutputFailed);
    }
    return answer;
  }
  if (outcome.ended) return FailedAnswer(outcome, host, "", job.output);
  if (!repaired.ok()) return JobFailure("cannot read " + job.path + " while repairing it", JobFault::HostUnreadable);
  JobAnswer answer = RepairInPlaceAnswer(job, paths, signals, outcome, repaired, hasParity ? &checked.sums() : nullptr);
  answer.unreadable = UnreadableInFile(job, outcome);
  return answer;
}

