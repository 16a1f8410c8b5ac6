#pragma once
// Jobs for the worker processes: what is asked and answered over their pipes, and the pool
// of workers that runs a list of jobs, one worker per slot, replacing a worker that crashes
// or stops making progress.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// What a worker does with a file.
enum class JobKind {
  Build,   // B of the file into `output`; answers its digest, or kAnswerTooSmall
  Verify,  // V of the file against `vokFile`
  Repair,  // R of the file from `vokFile` into `output`, then V of `output`
};

// One job; paths are relative to the tree root, where the worker runs.
struct JobRequest {
  JobKind kind = JobKind::Verify;
  int mode = 12;
  std::string host;
  std::string vokFile;
  std::string output;
  std::string expectedDigest;  // the recorded digest, for telling a broken Vok file from rot
};

// A worker's answer. `code` follows V (0 intact, 2 repairable, 3 beyond repair, 4 intact with a
// damaged Vok file, 1 error); a build answers 0 or 1, or kAnswerTooSmall.
struct JobAnswer {
  int code = 1;
  std::string digest;
  std::string lastLine;  // the tool's last line of console text, or why the worker failed
};

// A build refused by the size rule: the file needs a copy instead.
inline constexpr int kAnswerTooSmall = 5;

// One line per request and answer; fields are escaped, so names may hold any byte.
std::string EncodeRequest(const JobRequest& request);
std::optional<JobRequest> DecodeRequest(const std::string& line);
std::string EncodeAnswer(const JobAnswer& answer);
std::optional<JobAnswer> DecodeAnswer(const std::string& line);

// Where the pool finds its worker programs and how it starts them.
struct PoolSettings {
  std::string treeRoot;       // the workers' working folder
  unsigned slots = 1;
  std::chrono::seconds stallLimit{60};  // no answer for this long: the worker is replaced
};

// Runs `jobs` on `settings.slots` workers in the given order, calling `finished(index, answer)`
// on the calling thread as each one ends and `tick()` about once a second; no job is started
// once `stop()` says so. A crashed or stalled worker answers code 1 for its job.
void RunJobs(const PoolSettings& settings, const std::vector<JobRequest>& jobs,
             const std::function<void(size_t, const JobAnswer&)>& finished, const std::function<void()>& tick,
             const std::function<bool()>& stop);

// The worker program for a mode, beside vok or in its libexec folder.
std::string WorkerProgram(int mode);
