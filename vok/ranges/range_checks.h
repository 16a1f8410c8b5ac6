#pragma once
// The runs of the engine over a job's range and the reads of the range that the jobs of every
// kind share, the parity's rounds among them: the range's digest read once more, a repair by
// its Vok file alone, the answer of a run that ended in an error.

#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "parity/encoder.h"
#include "vok/ranges/job_files.h"
#include "vok/ranges/jobs.h"

// The engine's mode of the job's Vok file.
engine::Mode ModeOf(const JobRequest& job);

// The request of a repair of the job's range from `host` by `vokFile` into `output`, which its
// caller proves by the output's digest: R's check of the range before the repair is left out.
engine::CheckRequest RepairRequestOf(const JobRequest& job, engine::ByteSource& host, engine::ByteSource& vokFile,
                                     engine::ByteSink& output);

// Reads the job's range once, through the job's signals, feeding its bytes to `encoder` when
// given; its digest, or nothing with `error` set.
std::optional<std::string> ReadRangeDigest(const JobRequest& job, const JobPaths& paths, JobSignals signals,
                                           parity::ParityEncoder* encoder, std::string& error);

// The content digest of the job's file (or range), read once more: only where the protection
// cannot judge it, so that rot is still told from a sound file.
std::optional<std::string> DigestOfJobFile(const JobRequest& job, const JobPaths& paths, JobSignals signals,
                                           std::string& error);

// The answer to a run that ended in an error, by whose failure it was: the file's (read through
// `host`), the output's (named `output`, which failed for `outputError`), or none.
JobAnswer FailedAnswer(const engine::RunOutcome& outcome, const TreeFileSource& host, const std::string& outputError,
                       const std::string& output);

// A repair of `host` by `vokFile` into `output` that reports no blocks and leaves the proof of
// what it wrote to its caller.
engine::RunOutcome RepairByVokFile(const JobRequest& job, engine::ByteSource& host, engine::ByteSource& vokFile,
                                   engine::ByteSink& output);

// One repair by the Vok file of the file at `input` into a new file at `output`, with the
// piece checksums and digest of what it wrote; false with `failure` set when it could not run
// to its end.
bool VokRound(const JobRequest& job, const JobPaths& paths, JobSignals signals, const std::string& input,
              const std::string& output, std::vector<uint32_t>& sums, std::string& digest, JobAnswer& failure);
