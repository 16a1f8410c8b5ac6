#include "vok/jobs.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/job_process.h"
#include "platform/tree_walk.h"
#include "vok/manifest.h"

namespace {

char KindLetter(JobKind kind) {
  switch (kind) {
    case JobKind::Build: return 'B';
    case JobKind::Verify: return 'V';
    case JobKind::Repair: return 'R';
    case JobKind::RepairInPlace: return 'I';
  }
  return 'V';
}

// One worker process and the bytes of its answers not yet taken as a line.
struct Worker {
  std::optional<JobProcessHandles> process;
  int mode = 0;
  std::string pending;

  void Stop() {
    if (!process) return;
    CloseChannel(process->toWorker);
    KillJobProcess(process->process);
    ReapJobProcess(process->process);
    CloseChannel(process->fromWorker);
    process.reset();
    pending.clear();
  }

  // The next answer line; nothing when the worker ended or failed.
  std::optional<std::string> ReadLine() {
    for (;;) {
      const size_t end = pending.find('\n');
      if (end != std::string::npos) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        return line;
      }
      char buffer[4096];
      const int64_t got = ReadChannel(process->fromWorker, buffer, sizeof buffer);
      if (got <= 0) return std::nullopt;
      pending.append(buffer, static_cast<size_t>(got));
    }
  }
};

// What the slots and the calling thread share.
struct PoolState {
  std::mutex lock;
  std::condition_variable changed;
  size_t nextJob = 0;
  std::deque<std::pair<size_t, JobAnswer>> done;
  bool stopping = false;
};

using Clock = std::chrono::steady_clock;

// Requests a slot keeps sent ahead of the answer it waits for: the worker starts its next
// job while vok records the last one, instead of waiting for a round trip between them.
constexpr size_t kRequestsAhead = 2;

// How often a worker's start is tried, and the pause between tries.
constexpr int kStartAttempts = 3;
constexpr std::chrono::milliseconds kStartRetryPause(200);

// One slot: takes job after job, (re)starting its worker as needed, until the list ends.
void RunSlot(const PoolSettings& settings, const std::vector<JobRequest>& jobs, PoolState& state,
             std::atomic<int64_t>& deadline, std::atomic<intptr_t>& runningProcess) {
  Worker worker;
  std::deque<size_t> sent;     // sent to the worker, answers still to come, in order
  std::deque<size_t> resend;   // sent to a worker that died before it reached them
  const auto finish = [&](size_t index, JobAnswer answer) {
    std::lock_guard guard(state.lock);
    state.done.emplace_back(index, std::move(answer));
    state.changed.notify_all();
  };
  const auto takeNext = [&]() -> std::optional<size_t> {
    if (!resend.empty()) {
      const size_t index = resend.front();
      resend.pop_front();
      return index;
    }
    std::lock_guard guard(state.lock);
    if (state.stopping || state.nextJob >= jobs.size()) return std::nullopt;
    return state.nextJob++;
  };
  std::optional<size_t> waiting;  // taken, but its mode needs a worker of its own first
  for (;;) {
    while (sent.size() < kRequestsAhead) {
      if (!waiting) waiting = takeNext();
      if (!waiting) break;
      const JobRequest& job = jobs[*waiting];
      if (worker.process && worker.mode != job.mode) {
        // A worker of the other mode ends once its answers are in.
        if (!sent.empty()) break;
        worker.Stop();
      }
      if (!worker.process) {
        std::string error;
        // A start can fail for a moment (the system out of processes or memory for an
        // instant): a few tries before the file is given up.
        for (int attempt = 0; attempt < kStartAttempts && !worker.process; ++attempt) {
          if (attempt > 0) std::this_thread::sleep_for(kStartRetryPause);
          worker.process = StartJobProcess(WorkerProgram(job.mode), {"--job-worker", settings.treeRoot}, error);
        }
        worker.mode = job.mode;
        if (!worker.process) {
          JobAnswer answer;
          answer.lastLine = "cannot start a worker: " + error;
          finish(*waiting, std::move(answer));
          waiting.reset();
          continue;
        }
        runningProcess = worker.process->process;
      }
      if (!WriteChannel(worker.process->toWorker, EncodeRequest(job))) {
        // The pipe is gone: the worker died. With jobs sent before, the first of them is
        // the one it died on and this one goes to the next worker; without, it is this one.
        if (sent.empty()) {
          JobAnswer answer;
          answer.code = 1;
          answer.lastLine = "the worker for this file ended before it took the file";
          finish(*waiting, std::move(answer));
          worker.Stop();
        } else {
          resend.push_front(*waiting);
        }
        waiting.reset();
        break;
      }
      sent.push_back(*waiting);
      waiting.reset();
    }
    if (sent.empty()) {
      if (waiting || !resend.empty()) {
        worker.Stop();
        continue;
      }
      break;
    }
    deadline = (Clock::now() + settings.stallLimit).time_since_epoch().count();
    const std::optional<std::string> line = worker.ReadLine();
    deadline = 0;
    std::optional<JobAnswer> decoded;
    if (line) decoded = DecodeAnswer(*line);
    const size_t index = sent.front();
    sent.pop_front();
    if (decoded) {
      finish(index, std::move(*decoded));
      continue;
    }
    // The job the worker was on is this file's error; the ones sent after it go to the
    // next worker.
    JobAnswer answer;
    answer.code = 1;
    answer.lastLine = "the worker checking this file crashed or stalled; it was replaced";
    finish(index, std::move(answer));
    worker.Stop();
    resend.insert(resend.begin(), sent.begin(), sent.end());
    sent.clear();
  }
  worker.Stop();
}

}  // namespace

std::string EncodeRequest(const JobRequest& request) {
  return std::string(1, KindLetter(request.kind)) + '\t' + std::to_string(request.mode) + '\t' +
         EscapeField(request.host) + '\t' + EscapeField(request.vokFile) + '\t' + EscapeField(request.output) + '\t' +
         EscapeField(request.expectedDigest) + '\t' + std::to_string(request.offset) + '\t' +
         std::to_string(request.length) + '\t' + EscapeField(request.segmentName) + '\n';
}

std::optional<JobRequest> DecodeRequest(const std::string& line) {
  const auto fields = SplitTabs(line);
  if (fields.size() != 9 || fields[0].size() != 1) return std::nullopt;
  JobRequest request;
  switch (fields[0][0]) {
    case 'B': request.kind = JobKind::Build; break;
    case 'V': request.kind = JobKind::Verify; break;
    case 'R': request.kind = JobKind::Repair; break;
    case 'I': request.kind = JobKind::RepairInPlace; break;
    default: return std::nullopt;
  }
  request.mode = fields[1] == "6" ? 6 : 12;
  request.host = UnescapeField(fields[2]);
  request.vokFile = UnescapeField(fields[3]);
  request.output = UnescapeField(fields[4]);
  request.expectedDigest = UnescapeField(fields[5]);
  const auto number = [](const std::string& text, int64_t& value) {
    const auto end = text.data() + text.size();
    return !text.empty() && std::from_chars(text.data(), end, value).ptr == end;
  };
  if (!number(fields[6], request.offset) || !number(fields[7], request.length)) return std::nullopt;
  request.segmentName = UnescapeField(fields[8]);
  return request;
}

namespace {

// The fault's letter on the wire.
constexpr char kFaultLetters[] = {'-', 'H', 'O'};

}  // namespace

std::string EncodeAnswer(const JobAnswer& answer) {
  return std::to_string(answer.code) + '\t' + EscapeField(answer.digest) + '\t' + EscapeField(answer.lastLine) + '\t' +
         kFaultLetters[static_cast<int>(answer.fault)] + '\n';
}

std::optional<JobAnswer> DecodeAnswer(const std::string& line) {
  const auto fields = SplitTabs(line);
  if (fields.size() != 4 || fields[0].size() != 1 || fields[0][0] < '0' || fields[0][0] > '9' ||
      fields[3].size() != 1)
    return std::nullopt;
  JobAnswer answer{fields[0][0] - '0', UnescapeField(fields[1]), UnescapeField(fields[2])};
  const auto letter = std::find(std::begin(kFaultLetters), std::end(kFaultLetters), fields[3][0]);
  if (letter == std::end(kFaultLetters)) return std::nullopt;
  answer.fault = static_cast<JobFault>(letter - std::begin(kFaultLetters));
  return answer;
}

bool ReadRebuiltBlocks(const std::string& path, std::vector<RebuiltBlock>& blocks) {
  std::ifstream file(NativePath(path), std::ios::binary);
  if (!file) return false;
  blocks.clear();
  for (;;) {
    unsigned char head[12];
    if (!file.read(reinterpret_cast<char*>(head), sizeof head)) return file.gcount() == 0 && file.eof();
    RebuiltBlock block;
    uint64_t offset = 0;
    uint32_t length = 0;
    for (int i = 7; i >= 0; --i) offset = offset << 8 | head[i];
    for (int i = 11; i >= 8; --i) length = length << 8 | head[i];
    // A block is never larger than a chunk of the tools; anything else is not such a file.
    if (offset > static_cast<uint64_t>(INT64_MAX) || length > (1u << 24)) return false;
    block.offset = static_cast<int64_t>(offset);
    block.bytes.resize(length);
    if (!file.read(block.bytes.data(), length)) return false;
    blocks.push_back(std::move(block));
  }
}

bool WriteRebuiltBlocks(const std::string& path, const std::vector<RebuiltBlock>& blocks) {
  std::ofstream file(NativePath(path), std::ios::binary | std::ios::trunc);
  for (const auto& block : blocks) {
    unsigned char head[12];
    const auto offset = static_cast<uint64_t>(block.offset);
    const auto length = static_cast<uint32_t>(block.bytes.size());
    for (int i = 0; i < 8; ++i) head[i] = static_cast<unsigned char>(offset >> (8 * i));
    for (int i = 0; i < 4; ++i) head[8 + i] = static_cast<unsigned char>(length >> (8 * i));
    file.write(reinterpret_cast<const char*>(head), sizeof head);
    file.write(block.bytes.data(), static_cast<std::streamsize>(block.bytes.size()));
  }
  file.close();
  return static_cast<bool>(file);
}

std::string WorkerProgram(int mode) {
  const std::filesystem::path self = NativePath(OwnExecutablePath());
  const std::string name = "vok-worker" + std::to_string(mode) + self.extension().string();
  const std::filesystem::path beside = self.parent_path() / name;
  std::error_code failure;
  if (std::filesystem::exists(beside, failure)) return PathString(beside);
  return PathString(self.parent_path().parent_path() / "libexec" / "vok" / name);
}

void RunJobs(const PoolSettings& settings, const std::vector<JobRequest>& jobs,
             const std::function<void(size_t, const JobAnswer&)>& finished, const std::function<void()>& tick,
             const std::function<bool()>& stop) {
  if (jobs.empty()) return;
  PoolState state;
  const size_t slotCount = std::max<size_t>(1, std::min<size_t>(settings.slots, jobs.size()));
  std::vector<std::atomic<int64_t>> deadlines(slotCount);
  std::vector<std::atomic<intptr_t>> processes(slotCount);
  std::vector<std::thread> slots;
  for (size_t slot = 0; slot < slotCount; ++slot) {
    deadlines[slot] = 0;
    processes[slot] = -1;
    slots.emplace_back(RunSlot, std::cref(settings), std::cref(jobs), std::ref(state), std::ref(deadlines[slot]),
                       std::ref(processes[slot]));
  }
  size_t reported = 0;
  bool stopping = false;
  for (;;) {
    std::deque<std::pair<size_t, JobAnswer>> batch;
    size_t started = 0;
    {
      std::unique_lock guard(state.lock);
      state.changed.wait_for(guard, std::chrono::seconds(1), [&] { return !state.done.empty(); });
      batch.swap(state.done);
      // Once stopped, only the jobs already started are still to come.
      started = state.stopping ? state.nextJob : jobs.size();
    }
    for (const auto& [index, answer] : batch) finished(index, answer);
    reported += batch.size();
    tick();
    // A worker past its deadline is killed; its slot then sees the pipe end and moves on.
    const int64_t now = Clock::now().time_since_epoch().count();
    for (size_t slot = 0; slot < slotCount; ++slot) {
      const int64_t due = deadlines[slot];
      if (due != 0 && now > due) KillJobProcess(processes[slot]);
    }
    if (reported >= started) break;
    if (!stopping && stop()) {
      stopping = true;
      std::lock_guard guard(state.lock);
      state.stopping = true;
    }
  }
  for (auto& slot : slots) slot.join();
  for (const auto& [index, answer] : state.done) finished(index, answer);
}
