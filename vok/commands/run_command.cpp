#include <chrono>
#include <optional>
#include <utility>

#include "platform/stop_signals.h"
#include "platform/store_owner.h"
#include "platform/terminal.h"
#include "vok/commands/command_context.h"
#include "vok/file_ops.h"
#include "vok/metrics.h"
#include "vok/undo.h"

namespace {

// Finishes a repair in place that a killed run left half written (or puts it back), before
// anything looks at the file.
void FinishInterruptedRepairIn(CommandContext& context) {
  if (context.store.readOnly()) return;
  const UndoOutcome undo = FinishInterruptedRepair(context.store.paths());
  if (undo.found) context.report.Warning((undo.path.empty() ? std::string() : DisplayPath(undo.path) + ": ") + undo.message);
}

// Walks the tree the run names and sorts its files into classes, telling what it did not read.
void WalkAndClassify(CommandContext& context, bool protecting) {
  Manifest& manifest = context.store.manifest();
  context.tree.Scan(context.store.paths(), manifest, context.store.scopes(), context.report);
  context.tree.Classify(manifest, protecting, context.report);
  uint64_t links = 0;
  for (const auto& item : context.tree.items()) links += item.seen.kind == EntryKind::Symlink ? 1 : 0;
  context.report.NotRead(links, context.tree.missing());
}

// Saves what the run found, when its policy keeps it, and tidies the store once it is saved.
void SaveAndTidy(CommandContext& context, const StorePolicy& policy) {
  StoreHandle& store = context.store;
  bool saved = true;
  if (policy.savesManifest && (store.changed() || store.isNew())) {
    saved = store.Save();
    // A rebuilt manifest replaces both copies, the damaged one included.
    if (saved && policy.rebuildManifest) saved = store.Save();
  }
  if (saved && !store.readOnly()) context.protections.RemoveUnnamed(context.sweepOrphans);
  // The administrator's run in a store that another user owns (and it trusted) leaves that
  // user a store they can still write.
  if (!store.readOnly()) GiveStoreToItsOwner(store.paths().folder);
}

// Opens the store, walks the tree, runs the command's own flow and saves what it found; sets
// `storeState` to what the store knows at the end once it was opened.
int Execute(CommandContext& context, const CommandEntry& command, const StorePolicy& policy,
            std::optional<StoreState>& storeState) {
  Report& report = context.report;
  if (!context.store.Open()) return report.Finish(false);
  if (command.prepare != nullptr && !command.prepare(context)) return report.Finish(false);
  FinishInterruptedRepairIn(context);
  WalkAndClassify(context, command.protecting);
  command.flow(context);
  SaveAndTidy(context, policy);
  storeState = StoreStateOf(context.store.manifest());
  return report.Finish();
}

}  // namespace

int RunCommand(const CommandEntry& command, const SharedOptions& options, const OwnOptions& own) {
  const bool onTerminal = StandardErrorIsTerminal();
  if (onTerminal) WatchTerminalWidth();
  Report report({.command = command.name,
                 .json = options.json,
                 .quiet = options.quiet,
                 .progress = onTerminal,
                 .suggestsRepair = command.suggestsRepair});
  StorePolicy policy = command.policy;
  own.Adjust(policy);
  CommandContext context(options, own, policy, report);
  std::optional<StoreState> storeState;
  const int exitCode = Execute(context, command, policy, storeState);
  if (!options.metricsFile.empty()) {
    RunMetrics metrics;
    // A run that found no tree names the folder it was given.
    // Written as a tree's root is, without a closing separator, so that its series stays one.
    const std::string given = WithoutClosingSeparator(AbsolutePath(options.paths.empty() ? "." : options.paths.front()));
    metrics.tree = !context.store.paths().root.empty() ? context.store.paths().root : given;
    metrics.command = command.name;
    metrics.endedAt = static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::system_clock::now().time_since_epoch()).count()) / 1000;
    metrics.durationSeconds = report.elapsedSeconds();
    // A stopped run did not do its whole work: its partial verdict must not pass for a
    // success to an alert on the age of the last one.
    metrics.exitCode = StopSignalled() ? StoppedExitCode() : exitCode;
    metrics.files = report.counts();
    metrics.bytesRead = report.bytesRead();
    metrics.bytesRepaired = report.bytesRepaired();
    metrics.store = std::move(storeState);
    std::string error;
    // The exit code tells of the tree; metrics that could not be written do not change it.
    if (!WriteMetricsFile(options.metricsFile, metrics, error)) report.Warning("cannot write the metrics: " + error);
  }
  return exitCode;
}
