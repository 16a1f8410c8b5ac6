// The worker of vok: runs the tool's B, V and R in this process, job after job, for the
// requests vok sends over a pipe, and answers each with its verdict.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/chunk_repair.h"
#include "common/console.h"
#include "common/files.h"
#include "common/sequence_steps.h"
#include "mode12/velk128.h"
#include "platform/atomic_replace.h"
#include "platform/files_platform.h"
#include "platform/job_process.h"
#include "platform/tree_walk.h"
#include "vok/digest.h"
#include "vok/jobs.h"
#include "vok/store.h"
#include "vok/worker_tool.h"

namespace {

// The console text of the tool's current run: kept in memory, which costs no system call.
std::string ConsoleText;

void KeepConsoleText(const char* bytes, size_t count) { ConsoleText.append(bytes, count); }

// What one run of the tool printed and how it ended.
struct ToolOutcome {
  int exitCode = 1;
  std::string text;
};

// The last line of the console text that holds more than spaces, without its CR.
std::string LastLine(const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  std::string last;
  while (std::getline(lines, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.find_first_not_of(' ') != std::string::npos) last = line.substr(line.find_first_not_of(' '));
  }
  return last;
}

ToolOutcome RunTool(std::vector<std::string> arguments) {
  ConsoleText.clear();
  // What a run leaves behind in the shared layers would reach into the next one.
  FlushConsole();
  ResetFileLayer();
  RemainingErrors = false;
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  ToolOutcome outcome;
  try {
    RunToolMain(static_cast<int>(arguments.size()), argv.data());
    outcome.exitCode = 1;
  } catch (const ToolRunEnded& ended) {
    outcome.exitCode = ended.exitCode;
  }
  FlushConsole();
  ResetFileLayer();
  outcome.text = std::move(ConsoleText);
  ConsoleText.clear();
  return outcome;
}

// The tools take names of at most this many bytes.
constexpr size_t kLongestToolName = 255;

// A name the tool can take for `name`: the name itself, or for a longer one "..." and its end,
// cut between characters, which keeps the file's own name and the folders nearest to it.
std::string ToolNameOf(const std::string& name) {
  if (name.size() <= kLongestToolName) return name;
  size_t start = name.size() - (kLongestToolName - 3);
  while (start < name.size() && (static_cast<unsigned char>(name[start]) & 0xC0) == 0x80) ++start;
  return "..." + name.substr(start);
}

// The name the tool is given for the job's file, laid over the file (or over the segment's
// range): the path, a short form of a long one, or the segment's own name, which the Vok file
// stores as its HostFile's. The file itself is opened by its UTF-8 path, which on Windows
// reaches names that the system's code page cannot spell.
std::string HostArgument(const JobRequest& job, const std::string& host) {
  const std::string alias = ToolNameOf(job.length < 0 ? host : job.segmentName);
  SetFileRange(alias.c_str(), host.c_str(), std::max<int64_t>(job.offset, 0), job.length);
  return alias;
}

// The output of the tool's R, written here rather than by the tool: no limit on the length of
// its path, and whole blocks of zeros left as holes, so that a sparse file comes back as
// sparse as it was instead of taking its whole size on the disk.
class SparseOutput {
 public:
  SparseOutput() = default;
  SparseOutput(const SparseOutput&) = delete;
  SparseOutput& operator=(const SparseOutput&) = delete;
  ~SparseOutput() {
    if (file_ != -1) AbandonOutputFile(file_);
  }

  // Creates the file; false with error() set to why it cannot.
  bool Create(const std::string& path) {
    file_ = CreateOutputFile(path, error_);
    if (file_ == -1) return false;
    blockSize_ = static_cast<size_t>(std::max<int64_t>(AllocationBlockSize(file_), 1));
    return true;
  }

  // Adds bytes at the end; a failure is kept for Finish.
  void Append(const uint8_t* bytes, size_t count) {
    if (!error_.empty()) return;
    pending_.append(reinterpret_cast<const char*>(bytes), count);
    if (pending_.size() >= kBatch) WritePending(false);
  }

  // Writes the rest, gives the file its whole size and closes it; false with error() set to
  // the system's reason of the first failure.
  bool Finish() {
    if (error_.empty()) WritePending(true);
    const OutputFile file = file_;
    file_ = -1;
    std::string error;
    if (!FinishOutputFile(file, pendingAt_ + static_cast<int64_t>(pending_.size()), error) && error_.empty())
      error_ = error;
    return error_.empty();
  }

  const std::string& error() const { return error_; }

 private:
  // Pending bytes are written in runs this large at most, which keeps the writes few.
  static constexpr size_t kBatch = size_t{1} << 20;

  bool IsZeroBlock(size_t start, size_t length) const {
    const char* bytes = pending_.data() + start;
    return bytes[0] == 0 && std::memcmp(bytes, bytes + 1, length - 1) == 0;
  }

  // Writes the pending whole blocks (and with `all` the last part block too), each run of
  // blocks that hold data in one write, skipping the blocks of zeros.
  void WritePending(bool all) {
    const size_t end = all ? pending_.size() : pending_.size() / blockSize_ * blockSize_;
    size_t runStart = 0;
    size_t at = 0;
    while (at < end) {
      const size_t length = std::min(blockSize_, end - at);
      if (IsZeroBlock(at, length)) {
        if (at > runStart && !WriteRun(runStart, at)) return;
        runStart = at + length;
      }
      at += length;
    }
    if (end > runStart && !WriteRun(runStart, end)) return;
    pending_.erase(0, end);
    pendingAt_ += static_cast<int64_t>(end);
  }

  bool WriteRun(size_t start, size_t end) {
    return WriteOutputAt(file_, pendingAt_ + static_cast<int64_t>(start), pending_.data() + start, end - start, error_);
  }

  OutputFile file_ = -1;
  size_t blockSize_ = 4096;
  std::string pending_;
  int64_t pendingAt_ = 0;  // where the pending bytes go in the file, a multiple of the block size
  std::string error_;
};

SparseOutput* RepairOutput = nullptr;

void WriteRepairedBytes(const uint8_t* bytes, int32_t count) { RepairOutput->Append(bytes, static_cast<size_t>(count)); }

// Why a run of the tool on the job's file failed, when its cause lies in a file: an output the
// tool could not write (the disk full, no permission), else the job's file itself if it cannot
// be read now. Other failures (a broken Vok file) are left to the tool's own last line.
void ExplainFailure(const JobRequest& job, JobAnswer& answer) {
  if (const int failure = LastOutputFailure(); failure != 0) {
    answer.fault = JobFault::OutputFailed;
    answer.lastLine = "cannot write " + job.output + ": " + std::strerror(failure);
    return;
  }
  std::string error;
  errno = 0;
  const auto digest = job.length < 0 ? DigestOfFile(job.host, error) : DigestOfRange(job.host, job.offset, job.length, error);
  if (!digest) {
    answer.fault = JobFault::HostUnreadable;
    answer.lastLine = error;
  }
}

// The name the tool writes a repair under, sent to a sink and never created: inside the store,
// so never the name of a file of the tree.
const std::string kRepairOutputAlias = std::string(kStoreFolderName) + "/repaired-output";

JobAnswer Build(const JobRequest& job) {
  JobAnswer answer;
  ForgetOutputFailure();
  const ToolOutcome outcome = RunTool({ToolName(), "B", HostArgument(job, job.host), job.output});
  answer.lastLine = LastLine(outcome.text);
  if (outcome.exitCode != 0) {
    answer.code = answer.lastLine.find("Make backup instead!") != std::string::npos ? kAnswerTooSmall : 1;
    if (answer.code == 1) ExplainFailure(job, answer);
    return answer;
  }
  std::string error;
  const auto digest = HostDigestOfBuild(job.host, job.offset, job.length, job.output, error);
  answer.code = digest ? 0 : 1;
  answer.digest = digest.value_or("");
  if (!digest) answer.lastLine = error;
  return answer;
}

JobAnswer Verify(const std::string& host, const JobRequest& job) {
  JobAnswer answer;
  const ToolOutcome outcome = RunTool({ToolName(), "V", HostArgument(job, host), job.vokFile});
  answer.code = outcome.exitCode;
  answer.lastLine = LastLine(outcome.text);
  // V itself ends with 4 for an intact HostFile beside a Vok file that failed its own check.
  if (answer.code == 1) {
    // A Vok file too broken to read at all: the HostFile's digest still tells rot from a
    // good file.
    std::string error;
    const auto digest = job.length < 0 ? DigestOfFile(host, error) : DigestOfRange(host, job.offset, job.length, error);
    if (!digest) {
      answer.lastLine = error;
    } else if (*digest == job.expectedDigest) {
      answer.code = 4;
    } else if (!job.expectedDigest.empty()) {
      answer.code = 3;
    }
  }
  return answer;
}

JobAnswer Repair(const JobRequest& job) {
  // Made here and only here, exclusively: a name someone planted (a link above all) is never
  // written through.
  SparseOutput output;
  if (!output.Create(job.output)) return JobAnswer{1, "", output.error(), JobFault::OutputFailed};
  RepairOutput = &output;
  ForgetOutputFailure();
  SetOutputSink(kRepairOutputAlias.c_str(), WriteRepairedBytes);
  const ToolOutcome outcome = RunTool({ToolName(), "R", HostArgument(job, job.host), job.vokFile, kRepairOutputAlias});
  ClearOutputSink();
  RepairOutput = nullptr;
  const bool written = output.Finish();
  if (outcome.exitCode != 0 || !written) {
    std::error_code failure;
    std::filesystem::remove(NativePath(job.output), failure);
    JobAnswer answer{1, "", LastLine(outcome.text)};
    if (!written) {
      answer.fault = JobFault::OutputFailed;
      answer.lastLine = "cannot write " + job.output + ": " + output.error();
    } else {
      ExplainFailure(job, answer);
    }
    return answer;
  }
  // The repaired file must pass the check against the same protection.
  JobAnswer answer = Verify(job.output, job);
  if (answer.code == 4) answer.code = 0;
  return answer;
}

// An in-place repair of one range: the tool's repaired bytes arrive through the output sink
// in order and are compared with the file's own bytes, block by block.
struct InPlaceRepair {
  std::ifstream original;
  int64_t start = 0;    // where the range begins in the file
  int64_t written = 0;  // repaired bytes so far
  uint32_t blockSize = 128;
  Velk128Context digest;
  std::vector<RebuiltBlock> blocks;
  std::vector<char> scratch;
  // The range's bytes of the last read, as the file held them: what the next repaired bytes
  // replace. Read again from the file where they do not line up.
  std::vector<uint8_t> lastRead;
  int64_t lastReadAt = -1;  // in the file
  bool readFailed = false;
};
InPlaceRepair* CurrentRepair = nullptr;

// Neighbouring rebuilt blocks share a record up to this size.
constexpr size_t kLargestRecord = 1 << 20;

void KeepReadBytes(int64_t position, const uint8_t* bytes, int64_t count) {
  InPlaceRepair& repair = *CurrentRepair;
  repair.lastRead.assign(bytes, bytes + count);
  repair.lastReadAt = repair.start + position;
}

void TakeRepairedBytes(const uint8_t* bytes, int32_t count) {
  InPlaceRepair& repair = *CurrentRepair;
  Velk128Update(repair.digest, bytes, count);
  const int64_t at = repair.start + repair.written;
  repair.written += count;
  // The bytes these replace: those of the read that brought them, copied before the repair
  // changed them, which spares reading the file a second time.
  const char* original = reinterpret_cast<const char*>(repair.lastRead.data());
  if (repair.lastReadAt != at || repair.lastRead.size() != static_cast<size_t>(count)) {
    repair.scratch.resize(static_cast<size_t>(count));
    repair.original.seekg(at);
    if (repair.readFailed || !repair.original.read(repair.scratch.data(), count)) {
      repair.readFailed = true;
      return;
    }
    original = repair.scratch.data();
  }
  for (int32_t done = 0; done < count;) {
    const int32_t length = std::min<int32_t>(static_cast<int32_t>(repair.blockSize), count - done);
    if (std::memcmp(bytes + done, original + done, static_cast<size_t>(length)) != 0) {
      // Neighbouring blocks make one record.
      RebuiltBlock* last = repair.blocks.empty() ? nullptr : &repair.blocks.back();
      if (last != nullptr && last->offset + static_cast<int64_t>(last->bytes.size()) == at + done &&
          last->bytes.size() < kLargestRecord) {
        last->bytes.append(reinterpret_cast<const char*>(bytes) + done, static_cast<size_t>(length));
      } else {
        repair.blocks.push_back({at + done, std::string(reinterpret_cast<const char*>(bytes) + done, static_cast<size_t>(length))});
      }
    }
    done += length;
  }
}

// R of the job's range with its output in memory: answers 0 when the repaired range has the
// recorded digest (its changed blocks written to `output`), 4 for the same beside a Vok file
// that failed its own check, 3 when the digest differs (the tool could not rebuild every
// block, or rebuilt them from a damaged Vok file), 1 on an error. The file itself is never
// written here.
JobAnswer RepairInPlace(const JobRequest& job) {
  InPlaceRepair repair;
  repair.original.open(NativePath(job.host), std::ios::binary);
  repair.start = std::max<int64_t>(job.offset, 0);
  repair.blockSize = ToolBlockSize();
  Velk128Init(repair.digest);
  CurrentRepair = &repair;
  const std::string sinkName = job.output + ".repaired";
  SetOutputSink(sinkName.c_str(), TakeRepairedBytes, KeepReadBytes);
  // The digest of the repaired bytes proves the range, intact or repaired, so R's check of
  // the damaged bytes before its repair would only read the range twice.
  LeaveOutBodyCheckOfRepair(true);
  const ToolOutcome outcome = RunTool({ToolName(), "R", HostArgument(job, job.host), job.vokFile, sinkName});
  LeaveOutBodyCheckOfRepair(false);
  ClearOutputSink();
  CurrentRepair = nullptr;
  JobAnswer answer;
  answer.lastLine = LastLine(outcome.text);
  if (outcome.exitCode != 0 || !repair.original || repair.readFailed) {
    if (repair.readFailed) answer.lastLine = "cannot read " + job.host + " while repairing it";
    return answer;
  }
  uint8_t digest[16];
  Velk128Final(repair.digest, digest);
  if (DigestHex(digest) != job.expectedDigest) {
    answer.code = 3;
    return answer;
  }
  if (!WriteRebuiltBlocks(job.output, repair.blocks)) {
    answer.lastLine = "cannot write " + job.output;
    return answer;
  }
  // Proven bytes, but the Vok file failed its own check on the way: the protection needs
  // renewing, which the caller reports.
  answer.code = outcome.text.find("This Vok File is damaged!") != std::string::npos ? 4 : 0;
  answer.digest = std::to_string(repair.blocks.size());
  return answer;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || std::strcmp(argv[1], "--job-worker") != 0) return 1;
  EndWithStarter();
  std::error_code failure;
  std::filesystem::current_path(NativePath(argv[2]), failure);
  if (failure) return 1;
  RedirectConsole(KeepConsoleText);
  const ChannelHandle requests = ChannelFromArgument(argv[3]);
  const ChannelHandle answers = ChannelFromArgument(argv[4]);
  // A test hook: "crash:PATH" ends the worker on the job of PATH as a crash would,
  // "hang:PATH" stops it there as a hang would, "touch:PATH" changes the file's time as a
  // program writing it during the check would.
  const std::string fault = std::getenv("VOK_TEST_WORKER_FAULT") != nullptr ? std::getenv("VOK_TEST_WORKER_FAULT") : "";
  std::string pending;
  for (;;) {
    const size_t end = pending.find('\n');
    if (end == std::string::npos) {
      char buffer[4096];
      const int64_t got = ReadChannel(requests, buffer, sizeof buffer);
      if (got <= 0) return 0;
      pending.append(buffer, static_cast<size_t>(got));
      continue;
    }
    const std::string line = pending.substr(0, end);
    pending.erase(0, end + 1);
    const auto job = DecodeRequest(line);
    if (!job) return 1;
    if (fault == "crash:" + job->host) std::abort();
    if (fault == "hang:" + job->host) std::this_thread::sleep_for(std::chrono::hours(1));
    if (fault == "touch:" + job->host) {
      std::error_code ignored;
      const auto path = NativePath(job->host);
      std::filesystem::last_write_time(path, std::filesystem::last_write_time(path, ignored) + std::chrono::seconds(1),
                                       ignored);
    }
    JobAnswer answer;
    switch (job->kind) {
      case JobKind::Build: answer = Build(*job); break;
      case JobKind::Verify: answer = Verify(job->host, *job); break;
      case JobKind::Repair: answer = Repair(*job); break;
      case JobKind::RepairInPlace: answer = RepairInPlace(*job); break;
    }
    if (!WriteChannel(answers, EncodeAnswer(answer))) return 0;
  }
}
