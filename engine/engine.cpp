#include "engine/engine.h"

#include <memory>
#include <mutex>
#include <type_traits>

#include "engine/core/crc16.h"
#include "engine/mode12/sequences12.h"
#include "engine/mode12/weftgrid12.h"
#include "engine/mode6/crc32.h"
#include "engine/mode6/sequences6.h"
#include "engine/mode6/weftgrid6.h"

namespace engine {

namespace {

// Where a caller gave no observer: the text goes nowhere.
class SilentObserver final : public Observer {
 public:
  void Text(const char*, size_t) override {}
};

// Where a caller gave no asker: every warning is passed, as a caller that judges the result
// by its own check wants.
class GoOnAsker final : public Asker {
 public:
  bool ContinueAnyway() override { return true; }
};

// The run's io with the defaults filled in.
struct FilledIo {
  SilentObserver silent;
  GoOnAsker goOn;
  RunIo io;

  explicit FilledIo(const RunIo& given) : io(given) {
    if (io.observer == nullptr) io.observer = &silent;
    if (io.asker == nullptr) io.asker = &goOn;
  }
};

// Runs `job` on a fresh context and turns how it ended into the outcome.
template <typename Context, typename Job>
RunOutcome RunJob(const RunIo& given, ByteSource* host, ByteSink* output, Job job) {
  PrepareEngine();
  FilledIo filled(given);
  RunOutcome outcome;
  // The chunk arrays are not cleared: every step clears or fills what it reads first, and a
  // small file's run would otherwise pay for clearing half a megabyte.
  auto run = std::make_unique<Context>(filled.io, outcome);
  try {
    job(*run);
    outcome.ended = false;
  } catch (const RunStop& stop) {
    // Whatever way a run ends early, only a completed output appears.
    if (run->outputIncomplete && output != nullptr) output->Discard();
    outcome.ended = true;
    outcome.exitCode = stop.exitCode;
    outcome.verdict = Verdict::Failed;
    if (outcome.error == ErrorKind::None && stop.exitCode != 0) outcome.error = ErrorKind::Internal;
  }
  outcome.blocksFound = run->tally.found;
  outcome.blocksLeft = run->tally.left;
  if (host != nullptr) outcome.unreadable = host->UnreadableRanges();
  run->observer.Flush();
  return outcome;
}

// The verdict of a completed R, from its tallies.
void JudgeRepair(RunContext& run) {
  RunOutcome& outcome = run.outcome;
  outcome.exitCode = 0;
  if (run.tally.remainingErrors) {
    outcome.verdict = Verdict::BeyondRepair;
  } else if (run.tally.found == 0) {
    outcome.verdict = outcome.vokFileIntact ? Verdict::Intact : Verdict::VokFileDamaged;
  } else {
    outcome.verdict = Verdict::Repaired;
  }
}

// The verdict of a completed V, from its exit code.
void JudgeVerify(RunContext& run, int exitCode) {
  RunOutcome& outcome = run.outcome;
  outcome.exitCode = exitCode;
  switch (exitCode) {
    case 0: outcome.verdict = Verdict::Intact; break;
    case 2: outcome.verdict = run.stoppedAtDamage ? Verdict::Damaged : Verdict::Repaired; break;
    case 4: outcome.verdict = Verdict::VokFileDamaged; break;
    default: outcome.verdict = Verdict::BeyondRepair; break;
  }
}

}  // namespace

uint32_t BlockSizeOf(Mode mode) { return mode == Mode::Mode12 ? kBlockSize12 : kBlockSize6; }

void PrepareEngine() {
  static std::once_flag prepared;
  std::call_once(prepared, [] {
    InitCrc16Table();
    InitCrc32Table();
  });
}

RunOutcome Build(const BuildRequest& request, const RunIo& io) {
  const auto build = [&](auto& run) {
    if constexpr (std::is_same_v<std::decay_t<decltype(run)>, Run12>) {
      BuildVok12(run, request);
    } else {
      BuildVok6(run, request);
    }
    run.outcome.exitCode = 0;
    run.outcome.verdict = Verdict::Built;
  };
  if (request.mode == Mode::Mode12) return RunJob<Run12>(io, request.host, request.vokFile, build);
  return RunJob<Run6>(io, request.host, request.vokFile, build);
}

RunOutcome Repair(const CheckRequest& request, const RunIo& io) {
  const auto repair = [&](auto& run) {
    if constexpr (std::is_same_v<std::decay_t<decltype(run)>, Run12>) {
      RepairVok12(run, request);
    } else {
      RepairVok6(run, request);
    }
    JudgeRepair(run);
  };
  if (request.mode == Mode::Mode12) return RunJob<Run12>(io, request.host, request.output, repair);
  return RunJob<Run6>(io, request.host, request.output, repair);
}

RunOutcome Verify(const CheckRequest& request, const RunIo& io) {
  const auto verify = [&](auto& run) {
    if constexpr (std::is_same_v<std::decay_t<decltype(run)>, Run12>) {
      JudgeVerify(run, VerifyVok12(run, request));
    } else {
      JudgeVerify(run, VerifyVok6(run, request));
    }
  };
  if (request.mode == Mode::Mode12) return RunJob<Run12>(io, request.host, nullptr, verify);
  return RunJob<Run6>(io, request.host, nullptr, verify);
}

}  // namespace engine
