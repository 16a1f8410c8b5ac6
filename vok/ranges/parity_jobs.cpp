#include "vok/ranges/parity_jobs.h"

#include <algorithm>
#include <utility>

#include "engine/content_digest.h"
#include "parity/parity_file.h"
#include "parity/range_repair.h"
#include "parity/stripe_code.h"
#include "vok/ranges/digest.h"
#include "vok/ranges/range_checks.h"
#include "vok/file_ops.h"

namespace {

// A repair alternates the two layers at most this often: each round that gets further
// repairs what the other layer's last round made repairable, and damage that needs more
// rounds than this is not worth the passes.
constexpr int kMostRounds = 6;

// Ranges are pumped from one file to the next in runs of this size.
constexpr int64_t kPumpSize = int64_t{1} << 20;

// The job's range, opened; its length, or -1 with `error` set.
int64_t OpenRange(TreeFileSource& range, std::string& error) {
  if (!range.Open(error)) return -1;
  const int64_t length = range.Size();
  if (length < 0) error = "cannot read " + std::string(range.Name());
  return length;
}

// The job's range opened for the parity, read on past unreadable sectors as zeros: to the
// parity they are erasures like any damage. Its length, or -1 with `error` set.
int64_t OpenRangeThroughMediaErrors(TreeFileSource& range, std::string& error) {
  range.ReadThroughMediaErrors(true);
  return OpenRange(range, error);
}

// The job's parity file, read and checked for a range of `rangeLength` bytes; false with
// `error` when it is missing, unreadable, its header damaged or of other content than the
// recorded digest's.
bool LoadJobParity(const JobRequest& job, const JobPaths& paths, JobSignals signals, int64_t rangeLength,
                   parity::LoadedParity& loaded, std::string& error) {
  TreeFileSource file(paths.parity, job.parity, 0, -1, signals);
  if (!file.Open(error)) return false;
  SourceReader reader(file);
  if (!parity::LoadParity(reader, rangeLength, loaded, error)) return false;
  // Sound in itself, a parity file of other content (another file's of the same size) would
  // rebuild the range into that content: it is as good as damaged.
  if (!job.expectedDigest.empty() && DigestHex(loaded.header.contentDigest) != job.expectedDigest) {
    error = job.parity + " is the parity of other content";
    return false;
  }
  return true;
}

// Damaged when the parity rebuilds every piece whose checksum differs in `sums` (and some does), else BeyondRepair;
// `someRebuildable` tells whether it rebuilds any.
JobVerdict JudgeBySums(const parity::LoadedParity& loaded, const std::vector<uint32_t>& sums, bool& someRebuildable) {
  someRebuildable = false;
  const parity::Layout& layout = loaded.header.layout;
  if (static_cast<int64_t>(sums.size()) != layout.DataPieces()) return JobVerdict::BeyondRepair;
  const parity::StripeCode code(layout.dataPerStripe, layout.parityPerStripe);
  const parity::RebuildSchedule schedule = parity::ScheduleRebuild(loaded, code, sums);
  someRebuildable = schedule.piecesRebuildable > 0;
  // Pieces that all match their checksums leave the parity nothing to change: what is wrong
  // lies where it cannot see.
  return schedule.AllRebuildable() && !schedule.erasedPieces.empty() ? JobVerdict::Damaged : JobVerdict::BeyondRepair;
}

// Reads all of `source` (opened, `length` bytes) into `sink` (created) in order, digesting it
// into `digest` when given; false with `failure` set when a read or a write failed.
bool Pump(TreeFileSource& source, int64_t length, engine::ByteSink& sink, engine::ContentDigest* digest,
          const std::string& shownOutput, JobAnswer& failure) {
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min(kPumpSize, std::max<int64_t>(length, 1))));
  for (int64_t at = 0; at < length;) {
    const int64_t want = std::min<int64_t>(static_cast<int64_t>(buffer.size()), length - at);
    const int64_t got = source.ReadAt(at, buffer.data(), want);
    if (got <= 0) {
      failure = JobFailure(source.error().empty() ? "cannot read " + std::string(source.Name()) : source.error(),
                          JobFault::HostUnreadable);
      return false;
    }
    if (digest != nullptr) digest->Update(buffer.data(), static_cast<size_t>(got));
    if (!sink.WriteAt(at, buffer.data(), got)) {
      failure = JobFailure("cannot write " + shownOutput, JobFault::OutputFailed);
      return false;
    }
    at += got;
  }
  return true;
}

// The piece checksums and the digest of the repair's output as it now stands, in one pass.
bool ScanOutput(const JobRequest& job, const JobPaths& paths, JobSignals signals, std::vector<uint32_t>& sums,
                std::string& digest, JobAnswer& failure) {
  TreeFileSource output(paths.output, job.output, 0, -1, signals);
  std::string error;
  const int64_t length = OpenRange(output, error);
  if (length < 0) {
    failure = JobFailure(error, JobFault::OutputFailed);
    return false;
  }
  PieceChecksumSink checked(nullptr);
  engine::ContentDigest context;
  checked.Create();
  if (!Pump(output, length, checked, &context, job.output, failure)) {
    // The output is the store's file: not reading it back is the store's failure.
    failure.fault = JobFault::OutputFailed;
    return false;
  }
  sums = checked.sums();
  uint8_t bytes[16];
  context.Final(bytes);
  digest = DigestHex(bytes);
  return true;
}

// Rebuilds in the output what `schedule` can; how many pieces, or -1 with `failure` set.
int64_t RebuildInOutput(const JobRequest& job, const JobPaths& paths, JobSignals signals,
                        const parity::LoadedParity& loaded, const parity::RebuildSchedule& schedule,
                        JobAnswer& failure) {
  TreeFileSource parityFile(paths.parity, job.parity, 0, -1, signals);
  std::string error;
  if (!parityFile.Open(error)) {
    failure = JobFailure(error, JobFault::None);
    return -1;
  }
  SourceReader parityReader(parityFile);
  OutputPatch output(paths.output, signals);
  if (!output.opened()) {
    failure = JobFailure("cannot open " + job.output + " to repair it further", JobFault::OutputFailed);
    return -1;
  }
  const int64_t rebuilt = parity::RebuildPieces(loaded, schedule, parityReader, output, error);
  const bool closed = output.Close();
  if (rebuilt < 0 || !closed) {
    // Only a parity that cannot be read is not the output's failure. Set field by field: GCC 12
    // takes the temporaries of a conditional of two aggregates for uninitialized.
    const bool parityFailed = parityReader.failed();
    failure.verdict = JobVerdict::Failed;
    failure.digest.clear();
    failure.unreadable.clear();
    failure.lastLine = parityFailed ? "cannot read " + job.parity : "cannot write " + job.output;
    failure.fault = parityFailed ? JobFault::None : JobFault::OutputFailed;
    return -1;
  }
  return rebuilt;
}

// The rounds of a copy repair with the parity, from an output with `sums` and `digest`.
JobAnswer RepairRounds(const JobRequest& job, const JobPaths& paths, JobSignals signals, std::vector<uint32_t> sums,
                       std::string digest, bool vokFileUsable) {
  if (digest == job.expectedDigest) return JobFound(JobVerdict::Intact);
  parity::LoadedParity loaded;
  std::string error;
  if (!LoadJobParity(job, paths, signals, FileSize(paths.output), loaded, error)) {
    return JobFound(JobVerdict::BeyondRepair);
  }
  const parity::Layout& layout = loaded.header.layout;
  const parity::StripeCode code(layout.dataPerStripe, layout.parityPerStripe);
  const std::string nextOutput = paths.output + ".round";
  JobAnswer failure;
  for (int round = 0; round < kMostRounds; ++round) {
    if (static_cast<int64_t>(sums.size()) != layout.DataPieces()) break;
    const parity::RebuildSchedule schedule = parity::ScheduleRebuild(loaded, code, sums);
    // The Vok file has had its turn over this output: without a piece for the parity to
    // rebuild, neither gets further.
    if (schedule.piecesRebuildable == 0) break;
    if (RebuildInOutput(job, paths, signals, loaded, schedule, failure) < 0) return failure;
    if (!ScanOutput(job, paths, signals, sums, digest, failure)) return failure;
    if (digest == job.expectedDigest) return JobFound(JobVerdict::Intact);
    if (!vokFileUsable) break;

    std::vector<uint32_t> nextSums;
    std::string nextDigest;
    RemoveIfPresent(nextOutput);
    if (!VokRound(job, paths, signals, paths.output, nextOutput, nextSums, nextDigest, failure)) {
      RemoveIfPresent(nextOutput);
      return failure;
    }
    if (nextDigest == digest) {
      // The Vok file changed nothing of what the parity left.
      RemoveIfPresent(nextOutput);
      break;
    }
    if (!RenameFile(nextOutput, paths.output, error)) {
      RemoveIfPresent(nextOutput);
      return JobFailure("cannot write " + job.output + ": " + error, JobFault::OutputFailed);
    }
    sums = std::move(nextSums);
    digest = std::move(nextDigest);
    if (digest == job.expectedDigest) return JobFound(JobVerdict::Intact);
  }
  return JobFound(JobVerdict::BeyondRepair);
}

}  // namespace

JobVerdict JudgeCheckWithParity(const JobRequest& job, const JobPaths& paths, JobSignals signals, JobVerdict vokVerdict,
                                bool& alternationMayHelp) {
  alternationMayHelp = false;
  // A detection does not judge damage; a Vok layer that found damage it can repair, or its own
  // damage, needs no parity to say so.
  const bool parityDecides =
      vokVerdict == JobVerdict::Intact || (vokVerdict == JobVerdict::BeyondRepair && job.kind == JobKind::Verify);
  if (!parityDecides) return vokVerdict;
  TreeFileSource host(paths.host, job.path, job.offset, job.length, signals);
  std::string error;
  const int64_t rangeLength = OpenRangeThroughMediaErrors(host, error);
  parity::LoadedParity loaded;
  const bool parityRead = rangeLength >= 0 && LoadJobParity(job, paths, signals, rangeLength, loaded, error);
  if (vokVerdict == JobVerdict::Intact) {
    return parityRead && loaded.Sound() ? JobVerdict::Intact : JobVerdict::ProtectionDamaged;
  }
  if (!parityRead) return JobVerdict::BeyondRepair;

  // What one repair by the Vok file makes of the range, seen by its pieces' checksums only.
  TreeFileSource vokFile(paths.vokFile, job.protection, 0, -1, signals);
  PieceChecksumSink checked(nullptr);
  const engine::RunOutcome outcome = RepairByVokFile(job, host, vokFile, checked);
  if (outcome.ended) return JobVerdict::BeyondRepair;
  return JudgeBySums(loaded, checked.sums(), alternationMayHelp);
}

JobAnswer JudgeRangeByParity(const JobRequest& job, const JobPaths& paths, JobSignals signals) {
  TreeFileSource host(paths.host, job.path, job.offset, job.length, signals);
  std::string error;
  const int64_t rangeLength = OpenRangeThroughMediaErrors(host, error);
  if (rangeLength < 0) return JobFailure(error, JobFault::HostUnreadable);
  parity::LoadedParity loaded;
  if (!LoadJobParity(job, paths, signals, rangeLength, loaded, error)) return JobFound(JobVerdict::BeyondRepair);
  SourceReader reader(host);
  std::vector<uint32_t> sums;
  if (!parity::ChecksumsOfRange(reader, loaded.header.layout, sums)) {
    return JobFailure(host.error().empty() ? "cannot read " + job.path : host.error(), JobFault::HostUnreadable);
  }
  bool someRebuildable = false;
  return JobAnswer{JudgeBySums(loaded, sums, someRebuildable), "", ""};
}

JobAnswer RepairWithParity(const JobRequest& job, const JobPaths& paths, JobSignals signals,
                           std::vector<uint32_t> outputSums, std::string outputDigest) {
  return RepairRounds(job, paths, signals, std::move(outputSums), std::move(outputDigest), true);
}

JobAnswer RepairByParityAlone(const JobRequest& job, const JobPaths& paths, JobSignals signals) {
  TreeFileSource host(paths.host, job.path, job.offset, job.length, signals);
  std::string error;
  const int64_t rangeLength = OpenRangeThroughMediaErrors(host, error);
  if (rangeLength < 0) return JobFailure(error, JobFault::HostUnreadable);
  RepairOutputSink output(paths.output);
  PieceChecksumSink checked(&output);
  const engine::SinkStatus created = checked.Create();
  if (!created.ok) {
    return JobFailure("cannot write " + job.output + ": " + output.error(), JobFault::OutputFailed);
  }
  JobAnswer failure;
  if (!Pump(host, rangeLength, checked, nullptr, job.output, failure)) {
    checked.Discard();
    return failure;
  }
  host.Close();
  const engine::SinkStatus committed = checked.Commit();
  if (!committed.ok) return JobFailure(committed.message, JobFault::OutputFailed);
  return RepairRounds(job, paths, signals, checked.sums(), output.digest(), false);
}

bool ParityRebuildsSome(const JobRequest& job, const JobPaths& paths, JobSignals signals,
                        const std::vector<uint32_t>& sums) {
  TreeFileSource host(paths.host, job.path, job.offset, job.length, signals);
  std::string error;
  const int64_t rangeLength = OpenRangeThroughMediaErrors(host, error);
  parity::LoadedParity loaded;
  if (rangeLength < 0 || !LoadJobParity(job, paths, signals, rangeLength, loaded, error)) return false;
  const parity::Layout& layout = loaded.header.layout;
  if (static_cast<int64_t>(sums.size()) != layout.DataPieces()) return false;
  const parity::StripeCode code(layout.dataPerStripe, layout.parityPerStripe);
  return parity::ScheduleRebuild(loaded, code, sums).piecesRebuildable > 0;
}

JobAnswer RebuiltBlocksOfCopy(const JobRequest& job, const JobPaths& paths, JobSignals signals,
                              const std::string& repairedCopy, uint32_t blockSize) {
  TreeFileSource host(paths.host, job.path, job.offset, job.length, signals);
  TreeFileSource copy(repairedCopy, job.output, 0, -1, signals);
  std::string error;
  const int64_t rangeLength = OpenRangeThroughMediaErrors(host, error);
  if (rangeLength < 0) return JobFailure(error, JobFault::HostUnreadable);
  if (OpenRange(copy, error) != rangeLength) {
    return JobFailure("cannot read " + job.output, JobFault::OutputFailed);
  }
  InPlaceRepairSink blocks(host, std::max<int64_t>(job.offset, 0), blockSize);
  JobAnswer failure;
  if (!Pump(copy, rangeLength, blocks, nullptr, job.output, failure)) {
    failure.fault = JobFault::OutputFailed;
    return failure;
  }
  if (!blocks.ok()) {
    return JobFailure("cannot read " + job.path + " while repairing it", JobFault::HostUnreadable);
  }
  if (blocks.Digest() != job.expectedDigest) return JobFound(JobVerdict::BeyondRepair);
  if (!WriteRebuiltBlocks(paths.output, blocks.blocks())) {
    return JobFailure("cannot write " + job.output, JobFault::OutputFailed);
  }
  return JobAnswer{JobVerdict::Intact, std::to_string(blocks.blocks().size()), ""};
}
