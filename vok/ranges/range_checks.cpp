/*
 * Sets up and runs repairs of a job's range through the engine, reads the range for its digest,
 * and turns engine errors into job answers. RepairRequestOf builds the request that
 * RepairByVokFile runs, and VokRound wraps that run between a source file and a new output file.
 * Since the request leaves out the engine's check of the damaged bytes, a run that reaches its end
 * proves nothing yet: the caller must compare the output's digest with the expected one.
 */
#include "vok/ranges/range_checks.h"

#include <cstdint>

#include "engine/content_digest.h"
#include "vok/ranges/digest.h"

// Any mode other than 12 runs as Mode 6; no value is rejected here.
engine::Mode ModeOf(const JobRequest& job) { return job.mode == 12 ? engine::Mode::Mode12 : engine::Mode::Mode6; }

engine::CheckRequest RepairRequestOf(const JobRequest& job, engine::ByteSource& host, engine::ByteSource& vokFile,
                                     engine::ByteSink& output) {
  engine::CheckRequest request;
  request.mode = ModeOf(job);
  // The request keeps bare pointers, so both sources and the sink must outlive the run that uses
  // it.
  request.host = &host;
  request.vokFile = &vokFile;
  request.output = &output;
  // The digest of the bytes written proves the output; R's check of the damaged bytes before
  // its repair would only read them twice.
  request.skipBodyCheckOfRepair = true;
  return request;
}

std::optional<std::string> ReadRangeDigest(const JobRequest& job, const JobPaths& paths, JobSignals signals,
                                           parity::ParityEncoder* encoder, std::string& error) {
  TreeFileSource range(paths.host, job.path, job.offset, job.length, signals);
  if (!range.Open(error)) return std::nullopt;
  engine::ContentDigest digest;
  std::vector<uint8_t> buffer(size_t{1} << 20);
  for (int64_t at = 0;;) {
    const int64_t got = range.ReadAt(at, buffer.data(), static_cast<int64_t>(buffer.size()));
    if (got < 0) {
      error = range.error();
      return std::nullopt;
    }
    // A read of 0 bytes marks the end. With full buffers, a 2.5 MiB range is read at 0, 1 MiB and
    // 2 MiB, then once more to get the 0.
    if (got == 0) break;
    // Only the `got` bytes are passed on, so the encoder sees the same bytes in the same order as
    // the digest. After a failed read it has been fed just the part before the failure.
    if (encoder != nullptr) encoder->Feed(buffer.data(), static_cast<size_t>(got));
    digest.Update(buffer.data(), static_cast<size_t>(got));
    at += got;
  }
  uint8_t bytes[16];
  digest.Final(bytes);
  return DigestHex(bytes);
}

std::optional<std::string> DigestOfJobFile(const JobRequest& job, const JobPaths& paths, JobSignals signals,
                                           std::string& error) {
  return ReadRangeDigest(job, paths, signals, nullptr, error);
}

JobAnswer FailedAnswer(const engine::RunOutcome& outcome, const TreeFileSource& host, const std::string& outputError,
                       const std::string& output) {
  JobAnswer answer;
  // Errors of neither kind below keep the engine's own text and the default fault.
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

engine::RunOutcome RepairByVokFile(const JobRequest& job, engine::ByteSource& host, engine::ByteSource& vokFile,
                                   engine::ByteSink& output) {
  engine::CheckRequest request = RepairRequestOf(job, host, vokFile, output);
  request.maxBlockReports = 0;
  return engine::Repair(request, {});
}

bool VokRound(const JobRequest& job, const JobPaths& paths, JobSignals signals, const std::string& input,
              const std::string& output, std::vector<uint32_t>& sums, std::string& digest, JobAnswer& failure) {
  TreeFileSource host(input, job.output, 0, -1, signals);
  TreeFileSource vokFile(paths.vokFile, job.protection, 0, -1, signals);
  RepairOutputSink written(output);
  PieceChecksumSink checked(&written);
  // The engine writes into `checked`, which hands the bytes on to `written`: one pass gives both
  // the piece checksums and the digest.
  const engine::RunOutcome outcome = RepairByVokFile(job, host, vokFile, checked);
  if (outcome.ended) {
    written.Discard();
    // Only a failed output counts as a job failure; a run that ended early for another reason
    // answers BeyondRepair.
    failure = outcome.error == engine::ErrorKind::OutputFailed
                  ? JobFailure("cannot write " + job.output + ": " + written.error(), JobFault::OutputFailed)
                  : JobFound(JobVerdict::BeyondRepair);
    return false;
  }
  // `sums` and `digest` are set on this path alone, so a caller must not use them after false.
  sums = checked.sums();
  digest = written.digest();
  return true;
}
