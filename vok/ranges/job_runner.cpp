#include "vok/ranges/job_runner.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "engine/engine.h"
#include "parity/layout.h"
#include "platform/atomic_replace.h"
#include "vok/ranges/copy_jobs.h"
#include "vok/ranges/digest.h"
#include "vok/file_ops.h"
#include "vok/ranges/parity_jobs.h"

namespace {

// The tools take names of at most this many bytes.
constexpr size_t kLongestToolName = 255;

// The name a Vok file of the job stores for its HostFile, as the tools store the name they are
// given: the path (or the segment's name), a long one as "..." and its end cut between
// characters; then its part after the last ':' or '\', cut to the mode's limit.
std::string StoredNameOf(const JobRequest& job) {
  std::string name = job.length < 0 ? job.host : job.segmentName;
  if (name.size() > kLongestToolName) {
    size_t start = name.size() - (kLongestToolName - 3);
    while (start < name.size() && (static_cast<unsigned char>(name[start]) & 0xC0) == 0x80) ++start;
    name = "..." + name.substr(start);
  }
  const size_t cut = name.find_last_of(":\\");
  if (cut != std::string::npos) name = name.substr(cut + 1);
  const size_t limit = job.mode == 12 ? 255 : 12;
  if (name.size() > limit) name.resize(limit);
  return name;
}

// The job's file, reached from the root; one given by its own path, from its folder.
SeenFile HostOf(const JobRequest& job, const std::string& root) {
  if (!root.empty() && !IsAbsolutePath(job.host)) return {root, job.host, job.hostIdentity};
  const size_t slash = job.host.find_last_of("/\\");
  if (slash == std::string::npos) return {".", job.host, job.hostIdentity};
  return {slash == 0 ? job.host.substr(0, 1) : job.host.substr(0, slash), job.host.substr(slash + 1), job.hostIdentity};
}

JobPaths PathsOf(const JobRequest& job, const std::string& root) {
  const auto under = [&](const std::string& path) {
    if (path.empty() || root.empty() || IsAbsolutePath(path)) return path;
    return root + "/" + path;
  };
  return {HostOf(job, root), under(job.vokFile), under(job.output), under(job.parityFile)};
}

// The places the run read as zeros, at their offsets in the whole file.
std::vector<engine::ByteRange> UnreadableInFile(const JobRequest& job, const engine::RunOutcome& outcome) {
  std::vector<engine::ByteRange> ranges = outcome.unreadable;
  for (auto& range : ranges) range.offset += std::max<int64_t>(job.offset, 0);
  return ranges;
}


// Reads the job's range once, through the job's signals, feeding its bytes to `encoder` when
// given; its digest, or nothing with `error` set.
std::optional<std::string> ReadRangeDigest(const JobRequest& job, const JobPaths& paths, JobSignals signals,
                                           parity::ParityEncoder* encoder, std::string& error) {
  TreeFileSource range(paths.host, job.host, job.offset, job.length, signals);
  if (!range.Open(error)) return std::nullopt;
  engine::ContentDigest digest;
  std::vector<uint8_t> buffer(size_t{1} << 20);
  for (int64_t at = 0;;) {
    const int64_t got = range.ReadAt(at, buffer.data(), static_cast<int64_t>(buffer.size()));
    if (got < 0) {
      error = range.error();
      return std::nullopt;
    }
    if (got == 0) break;
    if (encoder != nullptr) encoder->Feed(buffer.data(), static_cast<size_t>(got));
    digest.Update(buffer.data(), static_cast<size_t>(got));
    at += got;
  }
  uint8_t bytes[16];
  digest.Final(bytes);
  return DigestHex(bytes);
}

// The content digest of the job's file (or range), read once more: only where the protection
// cannot judge it, so that rot is still told from a sound file.
std::optional<std::string> DigestOfJobFile(const JobRequest& job, const JobPaths& paths, JobSignals signals,
                                           std::string& error) {
  return ReadRangeDigest(job, paths, signals, nullptr, error);
}

// The answer to a run that ended in an error, by whose failure it was.
JobAnswer FailedAnswer(const engine::RunOutcome& outcome, const TreeFileSource& host, const std::string& outputError,
                       const std::string& output) {
  JobAnswer answer;
  answer.verdict = JobVerdict::Failed;
  answer.lastLine = outcome.errorText;
  if (outcome.error == engine::ErrorKind::HostUnreadable) {
    answer.fault = JobFault::HostUnreadable;
    answer.lastLine = host.error().empty() ? "cannot read " + std::string(host.Name()) : host.error();
  } else if (outcome.error == engine::ErrorKind::OutputFailed) {
    answer.fault = JobFault::OutputFailed;
    answer.lastLine = "cannot write " + output + (outputError.empty() ? "" : ": " + outputError);
  }
  return answer;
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
  if (answer.verdict == JobVerdict::BeyondRepair && !job.parityFile.empty()) {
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

// The length of the job's range as the file stands; -1 when it cannot be told.
int64_t RangeLengthOf(const JobRequest& job, const JobPaths& paths, JobSignals signals) {
  if (job.length >= 0) return job.length;
  TreeFileSource file(paths.host, job.host, 0, -1, signals);
  std::string error;
  return file.Open(error) ? file.Size() : -1;
}

// Reads the job's range once into `encoder`; its digest, or nothing with `error` set.
std::optional<std::string> EncodeRange(const JobRequest& job, const JobPaths& paths, JobSignals signals,
                                       parity::ParityEncoder& encoder, std::string& error) {
  auto digest = ReadRangeDigest(job, paths, signals, &encoder, error);
  if (digest && !encoder.Complete()) {
    error = "cannot read " + job.host + " in one piece: it changed while it was protected";
    return std::nullopt;
  }
  return digest;
}

// Writes the parity file of a complete encoder to `path`, created exclusively, with the range's
// digest `digestHex` in its header; false with `error` set.
bool WriteParityFile(parity::ParityEncoder& encoder, const std::string& digestHex, const std::string& path,
                     std::string& error) {
  uint8_t digest[16] = {};
  for (size_t i = 0; i < 16 && 2 * i + 1 < digestHex.size(); ++i) {
    digest[i] = static_cast<uint8_t>(std::stoi(digestHex.substr(2 * i, 2), nullptr, 16));
  }
  const OutputFile file = CreateOutputFile(path, error);
  if (file == -1) return false;
  int64_t written = 0;
  const bool ok = encoder.WriteFile(digest, [&](const uint8_t* bytes, size_t count) {
    if (!WriteOutputAt(file, written, bytes, count, error)) return false;
    written += static_cast<int64_t>(count);
    return true;
  });
  if (!ok) {
    AbandonOutputFile(file);
    RemoveIfPresent(path);
    return false;
  }
  if (!FinishOutputFile(file, written, error)) {
    RemoveIfPresent(path);
    return false;
  }
  return true;
}

// The parity of the job's range at its redundancy, or none when the range gets none.
std::unique_ptr<parity::ParityEncoder> EncoderFor(const JobRequest& job, const JobPaths& paths, JobSignals signals) {
  if (job.parityFile.empty()) return nullptr;
  const auto layout = parity::PlanLayout(RangeLengthOf(job, paths, signals), job.redundancy);
  return layout ? std::make_unique<parity::ParityEncoder>(*layout) : nullptr;
}

JobAnswer BuildParity(const JobRequest& job, const JobPaths& paths, JobSignals signals) {
  const auto encoder = EncoderFor(job, paths, signals);
  if (!encoder) return JobFailure("cannot read " + job.host + ": its size changed", JobFault::HostUnreadable);
  std::string error;
  const auto digest = EncodeRange(job, paths, signals, *encoder, error);
  if (!digest) return JobFailure(error, JobFault::HostUnreadable);
  // Parity is only ever computed from the content the protection records.
  if (*digest != job.expectedDigest) return JobFound(JobVerdict::BeyondRepair);
  if (!WriteParityFile(*encoder, *digest, paths.parity, error)) {
    return JobFailure("cannot write " + job.parityFile + ": " + error, JobFault::OutputFailed);
  }
  return JobAnswer{JobVerdict::Intact, *digest, ""};
}

JobAnswer Build(const JobRequest& job, const JobPaths& paths, JobSignals signals) {
  TreeFileSource host(paths.host, job.host, job.offset, job.length, signals);
  // A Mode-6 Vok file holds only a CRC32; the content digest comes from the bytes the build read.
  host.DigestFirstPass(job.mode == 6);
  // The parity is computed from the same reads where the build reads the range in order.
  std::unique_ptr<parity::ParityEncoder> encoder = EncoderFor(job, paths, signals);
  host.EncodeFirstPass(encoder.get());
  StoreFileSink vokFile(paths.output);
  engine::BuildRequest request;
  request.mode = ModeOf(job);
  request.host = &host;
  request.vokFile = &vokFile;
  request.storedName = StoredNameOf(job);
  const engine::RunOutcome outcome = engine::Build(request, {});
  if (outcome.ended) {
    if (outcome.error == engine::ErrorKind::TooSmall) return JobAnswer{JobVerdict::TooSmall, "", outcome.errorText};
    return FailedAnswer(outcome, host, vokFile.error(), job.output);
  }
  JobAnswer answer;
  answer.verdict = JobVerdict::Intact;
  answer.digest = job.mode == 12 ? DigestHex(outcome.hostDigest) : host.FirstPassDigest();
  if (answer.digest.empty()) {
    // The file changed its size under the build: what was built is of no known content.
    answer.verdict = JobVerdict::Failed;
    answer.fault = JobFault::HostUnreadable;
    answer.lastLine = "cannot read " + job.host + " in one piece: it changed while it was protected";
    return answer;
  }
  if (encoder) {
    std::string error;
    if (!encoder->Complete()) {
      // The build did not read the range in one pass in order: one more pass, whose digest
      // must be the build's.
      encoder = EncoderFor(job, paths, signals);
      const auto digest = encoder ? EncodeRange(job, paths, signals, *encoder, error) : std::nullopt;
      if (!digest || *digest != answer.digest) {
        return JobFailure(error.empty() ? "cannot read " + job.host + " in one piece: it changed while it was protected" : error,
                         JobFault::HostUnreadable);
      }
    }
    if (!WriteParityFile(*encoder, answer.digest, paths.parity, error)) {
      return JobFailure("cannot write " + job.parityFile + ": " + error, JobFault::OutputFailed);
    }
  }
  return answer;
}

JobAnswer Repair(const JobRequest& job, const JobPaths& paths, JobSignals signals);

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

JobAnswer Verify(const JobRequest& job, const JobPaths& paths, JobSignals signals) {
  TreeFileSource host(paths.host, job.host, job.offset, job.length, signals);
  TreeFileSource vokFile(paths.vokFile, job.vokFile, 0, -1, signals);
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
    if (!job.parityFile.empty()) {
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
  TreeFileSource host(paths.host, job.host, job.offset, job.length, signals);
  TreeFileSource vokFile(paths.vokFile, job.vokFile, 0, -1, signals);
  RepairOutputSink output(paths.output);
  // A range with parity keeps its output's piece checksums, where the parity takes over.
  PieceChecksumSink checked(&output);
  const bool hasParity = !job.parityFile.empty();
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

// R of the job's range with its output compared with the file: answers Intact when the repaired
// range has the recorded digest (its changed blocks written to `output`), ProtectionDamaged for
// the same beside a Vok file that failed its own check, BeyondRepair when the digest differs,
// Failed on an error. The file
// itself is never written here.
JobAnswer RepairInPlace(const JobRequest& job, const JobPaths& paths, JobSignals signals) {
  TreeFileSource host(paths.host, job.host, job.offset, job.length, signals);
  TreeFileSource vokFile(paths.vokFile, job.vokFile, 0, -1, signals);
  InPlaceRepairSink repaired(host, std::max<int64_t>(job.offset, 0), engine::BlockSizeOf(ModeOf(job)));
  host.ReadThroughMediaErrors(true);
  // With parity, the repaired range's piece checksums tell whether a copy for the parity to
  // rebuild in is worth making.
  PieceChecksumSink checked(&repaired);
  const bool hasParity = !job.parityFile.empty();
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
  if (!repaired.ok()) return JobFailure("cannot read " + job.host + " while repairing it", JobFault::HostUnreadable);
  JobAnswer answer = RepairInPlaceAnswer(job, paths, signals, outcome, repaired, hasParity ? &checked.sums() : nullptr);
  answer.unreadable = UnreadableInFile(job, outcome);
  return answer;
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
    case JobKind::BuildCopy: return RunCopyJob(job, paths, signals);
  }
  return JobAnswer{};
}

}  // namespace

JobAnswer RunJob(const JobRequest& job, const std::string& root, JobSignals signals) {
  bool changed = false;
  signals.fileChanged = &changed;
  JobAnswer answer = RunKind(job, PathsOf(job, root), signals);
  // Whatever the job made of another file than the walk saw says nothing of this one.
  if (changed) answer = JobFailure(ChangedWhileRead(job.host), JobFault::HostChanged);
  return answer;
}
