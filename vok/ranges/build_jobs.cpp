#include "vok/ranges/build_jobs.h"

#include <memory>
#include <optional>

#include "engine/engine.h"
#include "parity/layout.h"
#include "platform/atomic_replace.h"
#include "vok/file_ops.h"
#include "vok/ranges/digest.h"
#include "vok/ranges/range_checks.h"

namespace {

// The tools take names of at most this many bytes.
constexpr size_t kLongestToolName = 255;

// The name a Vok file of the job stores for its HostFile, as the tools store the name they are
// given: the path (or the segment's name), a long one as "..." and its end cut between
// characters; then its part after the last ':' or '\', cut to the mode's limit.
std::string StoredNameOf(const JobRequest& job) {
  std::string name = job.length < 0 ? job.path : job.segmentName;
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

// The length of the job's range as the file stands; -1 when it cannot be told.
int64_t RangeLengthOf(const JobRequest& job, const JobPaths& paths, JobSignals signals) {
  if (job.length >= 0) return job.length;
  TreeFileSource file(paths.host, job.path, 0, -1, signals);
  std::string error;
  return file.Open(error) ? file.Size() : -1;
}

// Reads the job's range once into `encoder`; its digest, or nothing with `error` set.
std::optional<std::string> EncodeRange(const JobRequest& job, const JobPaths& paths, JobSignals signals,
                                       parity::ParityEncoder& encoder, std::string& error) {
  auto digest = ReadRangeDigest(job, paths, signals, &encoder, error);
  if (digest && !encoder.Complete()) {
    error = "cannot read " + job.path + " in one piece: it changed while it was protected";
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
  if (job.parity.empty()) return nullptr;
  const auto layout = parity::PlanLayout(RangeLengthOf(job, paths, signals), job.redundancy);
  return layout ? std::make_unique<parity::ParityEncoder>(*layout) : nullptr;
}

}  // namespace

JobAnswer BuildParity(const JobRequest& job, const JobPaths& paths, JobSignals signals) {
  const auto encoder = EncoderFor(job, paths, signals);
  if (!encoder) return JobFailure("cannot read " + job.path + ": its size changed", JobFault::HostUnreadable);
  std::string error;
  const auto digest = EncodeRange(job, paths, signals, *encoder, error);
  if (!digest) return JobFailure(error, JobFault::HostUnreadable);
  // Parity is only ever computed from the content the protection records.
  if (*digest != job.expectedDigest) return JobFound(JobVerdict::BeyondRepair);
  if (!WriteParityFile(*encoder, *digest, paths.parity, error)) {
    return JobFailure("cannot write " + job.parity + ": " + error, JobFault::OutputFailed);
  }
  return JobAnswer{JobVerdict::Intact, *digest, ""};
}

JobAnswer Build(const JobRequest& job, const JobPaths& paths, JobSignals signals) {
  TreeFileSource host(paths.host, job.path, job.offset, job.length, signals);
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
    answer.lastLine = "cannot read " + job.path + " in one piece: it changed while it was protected";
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
        return JobFailure(error.empty() ? "cannot read " + job.path + " in one piece: it changed while it was protected" : error,
                         JobFault::HostUnreadable);
      }
    }
    if (!WriteParityFile(*encoder, answer.digest, paths.parity, error)) {
      return JobFailure("cannot write " + job.parity + ": " + error, JobFault::OutputFailed);
    }
  }
  return answer;
}

