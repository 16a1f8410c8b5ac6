#include "vok/ranges/jobs.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/stop_signals.h"
#include "vok/file_ops.h"
#include "vok/ranges/job_runner.h"

namespace {

using Clock = std::chrono::steady_clock;

// How long the jobs running when a stop signal came may take to end.
constexpr std::chrono::seconds kStopGrace(2);

// What the pool's threads and the calling thread share; shared with the threads, so that a
// thread given up on may still finish after the pool is gone.
struct PoolState {
  PoolState(const PoolSettings& given, const JobList& list) : settings(given), jobs(&list) {}

  const PoolSettings settings;
  // The caller's list, read only under the lock by threads not given up: those are all joined
  // before the call returns, so the list outlives every read of it without a copy.
  const JobList* jobs;
  std::mutex lock;
  std::condition_variable changed;
  size_t nextJob = 0;
  std::deque<std::pair<size_t, JobAnswer>> done;
  std::atomic<bool> stopping{false};
  // Set on a stop signal, with every slot's stopReads: the running jobs end at once, unanswered.
  std::atomic<bool> abandonReads{false};
};

// One thread of the pool and what the calling thread watches of it.
struct Slot {
  std::atomic<int64_t> progress{0};
  std::atomic<int64_t> job{-1};  // the job it runs, -1 between jobs
  std::atomic<bool> givenUp{false};
  // Set when its job is given up or a stop signal came: the job issues no further read.
  std::atomic<bool> stopReads{false};
};

// The test hook of the environment: "hang:PATH" holds the job of PATH without a read, as a
// disk that does not answer would; "touch:PATH" changes the file's time before its job, as a
// program writing it during the check would.
void ApplyTestHook(const PoolSettings& settings, const JobRequest& job, const std::atomic<bool>& stopReads) {
  const char* hook = std::getenv("VOK_TEST_JOB_FAULT");
  if (hook == nullptr) return;
  const std::string fault = hook;
  if (fault == "hang:" + job.path) {
    // Held without a read, as long as a stop signal does not end the reads.
    const auto until = Clock::now() + settings.stallLimit * 4;
    while (Clock::now() < until && !stopReads) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (fault == "touch:" + job.path) {
    ShiftModifiedTimeIfPossible(settings.treeRoot + "/" + job.path, std::chrono::seconds(1));
  }
}

// A slot's thread: takes job after job until the list ends, the pool stops, or it is given up.
void RunSlot(std::shared_ptr<PoolState> state, std::shared_ptr<Slot> slot) {
  for (;;) {
    size_t index = 0;
    JobRequest job;
    {
      std::lock_guard guard(state->lock);
      if (slot->givenUp || state->stopping || state->nextJob >= state->jobs->count) return;
      index = state->nextJob++;
      slot->job = static_cast<int64_t>(index);
      // A thread given up on may still run its job after the list is gone: it keeps its own copy.
      job = state->jobs->at(index);
    }
    ApplyTestHook(state->settings, job, state->abandonReads);
    JobAnswer answer = RunJob(job, state->settings.treeRoot, {&slot->progress, &slot->stopReads});
    std::lock_guard guard(state->lock);
    slot->job = -1;
    if (slot->givenUp) return;
    // A job cut short by a stop signal has no answer to give.
    if (!state->abandonReads) state->done.emplace_back(index, std::move(answer));
    state->changed.notify_all();
  }
}

// The threads of jobs given up on, waited for at the end of the run.
struct StuckThreads {
  std::mutex lock;
  std::vector<std::thread> threads;
};

StuckThreads& Stuck() {
  static StuckThreads stuck;
  return stuck;
}

}  // namespace

JobVerdict MoreSevereVerdict(JobVerdict first, JobVerdict second) {
  const auto severity = [](JobVerdict verdict) {
    switch (verdict) {
      case JobVerdict::Intact: return 0;
      case JobVerdict::ProtectionDamaged: return 1;
      case JobVerdict::Failed:
      case JobVerdict::TooSmall: return 2;
      case JobVerdict::Damaged: return 3;
      case JobVerdict::BeyondRepair: return 4;
    }
    return 2;
  };
  return severity(first) >= severity(second) ? first : second;
}

namespace {

// A thread of the pool with the job it runs, as the pool last saw it move.
struct Running {
  std::shared_ptr<Slot> slot;
  std::thread thread;
  int64_t lastProgress = -1;
  int64_t lastJob = -1;
  Clock::time_point lastMove = Clock::now();
};

// A fresh thread of the pool in `each`'s place.
void StartSlot(const std::shared_ptr<PoolState>& state, Running& each) {
  each = Running();
  each.slot = std::make_shared<Slot>();
  each.thread = std::thread(RunSlot, state, each.slot);
}

// Leaves the thread of `each` to finish on its own, held in the kernel where nothing can end it.
void LeaveThread(Running& each) {
  std::lock_guard guard(Stuck().lock);
  Stuck().threads.push_back(std::move(each.thread));
}

// Starts no more jobs once `stop` says so or a stop signal came; on a stop signal the running
// jobs' reads fail at once, from `abandonedAt`.
void NoteStops(PoolState& state, std::vector<Running>& running, const std::function<bool()>& stop,
               Clock::time_point& abandonedAt) {
  if (!state.stopping && (stop() || StopSignalled())) {
    std::lock_guard guard(state.lock);
    state.stopping = true;
  }
  if (!state.abandonReads && StopSignalled()) {
    std::lock_guard guard(state.lock);
    state.abandonReads = true;
    for (auto& each : running) each.slot->stopReads = true;
    abandonedAt = Clock::now();
  }
}

// Gives up the jobs whose reads have not moved for the stall limit, answering each through
// `finished`; how many it gave up.
size_t GiveUpStalledJobs(const std::shared_ptr<PoolState>& state, std::vector<Running>& running, Clock::time_point now,
                         const std::function<void(size_t, const JobAnswer&)>& finished) {
  const PoolSettings& settings = state->settings;
  size_t givenUp = 0;
  for (auto& each : running) {
    const int64_t job = each.slot->job;
    const int64_t progress = each.slot->progress;
    if (job < 0 || job != each.lastJob || progress != each.lastProgress) {
      each.lastJob = job;
      each.lastProgress = progress;
      each.lastMove = now;
      continue;
    }
    if (now - each.lastMove < settings.stallLimit) continue;
    {
      std::lock_guard guard(state->lock);
      if (each.slot->job != job) continue;
      each.slot->givenUp = true;
      // Only the read already in the kernel is waited for; the job issues no other.
      each.slot->stopReads = true;
    }
    JobAnswer answer;
    answer.fault = JobFault::HostUnreadable;
    answer.lastLine = "no read of " + state->jobs->at(static_cast<size_t>(job)).path + " went on for " +
                      std::to_string(settings.stallLimit.count()) + " s: the disk does not answer; its job was given up";
    finished(static_cast<size_t>(job), answer);
    ++givenUp;
    LeaveThread(each);
    StartSlot(state, each);
  }
  return givenUp;
}

// Leaves the jobs still running after a stop signal's grace to finish on their own, as stalled
// ones are: their reads are held in the kernel.
void LeaveHeldJobs(PoolState& state, std::vector<Running>& running) {
  for (auto& each : running) {
    {
      std::lock_guard guard(state.lock);
      if (each.slot->job < 0) continue;
      each.slot->givenUp = true;
      each.slot->job = -1;
    }
    LeaveThread(each);
    each = Running();
    each.slot = std::make_shared<Slot>();
  }
}

}  // namespace

void RunJobs(const PoolSettings& settings, const std::vector<JobRequest>& jobs,
             const std::function<void(size_t, const JobAnswer&)>& finished, const std::function<void()>& tick,
             const std::function<bool()>& stop) {
  RunJobs(settings, JobList{jobs.size(), [&jobs](size_t index) { return jobs[index]; }}, finished, tick, stop);
}

void RunJobs(const PoolSettings& settings, const JobList& jobs,
             const std::function<void(size_t, const JobAnswer&)>& finished, const std::function<void()>& tick,
             const std::function<bool()>& stop) {
  if (jobs.count == 0) return;
  auto state = std::make_shared<PoolState>(settings, jobs);
  std::vector<Running> running(std::max<size_t>(1, std::min<size_t>(settings.slots, jobs.count)));
  for (auto& each : running) StartSlot(state, each);
  size_t answered = 0;  // answers delivered, and jobs given up or cut short
  Clock::time_point abandonedAt;
  for (;;) {
    std::deque<std::pair<size_t, JobAnswer>> batch;
    size_t taken = 0;
    {
      std::unique_lock guard(state->lock);
      state->changed.wait_for(guard, std::chrono::seconds(1), [&] { return !state->done.empty(); });
      batch.swap(state->done);
      taken = state->nextJob;
    }
    for (const auto& [index, answer] : batch) finished(index, answer);
    answered += batch.size();
    tick();
    NoteStops(*state, running, stop, abandonedAt);
    const auto now = Clock::now();
    answered += GiveUpStalledJobs(state, running, now, finished);
    if (state->abandonReads && now - abandonedAt > kStopGrace) LeaveHeldJobs(*state, running);
    const bool busy =
        std::any_of(running.begin(), running.end(), [](const Running& each) { return each.slot->job >= 0; });
    {
      std::lock_guard guard(state->lock);
      if (!state->done.empty()) continue;
      taken = state->nextJob;
    }
    if (!busy && (answered >= taken || state->abandonReads) && (state->stopping || taken >= jobs.count)) break;
  }
  for (auto& each : running) {
    if (each.thread.joinable()) each.thread.join();
  }
  for (const auto& [index, answer] : state->done) finished(index, answer);
}

size_t StuckJobCount() {
  std::lock_guard guard(Stuck().lock);
  return Stuck().threads.size();
}

void WaitForStuckJobs() {
  std::vector<std::thread> threads;
  {
    std::lock_guard guard(Stuck().lock);
    threads.swap(Stuck().threads);
  }
  for (auto& thread : threads) thread.join();
}
