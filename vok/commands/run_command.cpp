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

// Opens the store, walks the tree, runs the command's own flow and saves what it found; sets
// `storeState` to what the store knows at the end once it was opened.
int Execute(CommandContext& context, std::optional<StoreState>& storeState) {
  const CommandOptions& options = context.options;
  Report& report = context.report;
  StoreHandle& store = context.store;
  if (!store.Open()) return report.Finish(false);
  // A path --accept cannot honour is refused before anything is walked or written.
  if (options.command == "protect" && !AcceptedPathsAreKnown(context)) return report.Finish(false);
  Manifest& manifest = store.manifest();
  // The choice is the store's: every later run of any command crosses too.
  if (options.crossFileSystems && !manifest.crossFileSystems) {
    manifest.crossFileSystems = true;
    store.MarkChanged();
  }
  // A repair in place that a killed run left half written is finished (or put back) before
  // anything looks at the file.
  if (!store.readOnly()) {
    const UndoOutcome undo = FinishInterruptedRepair(store.paths());
    if (undo.found) report.Warning((undo.path.empty() ? std::string() : DisplayPath(undo.path) + ": ") + undo.message);
  }
  context.tree.Scan(store.paths(), manifest, store.scopes(), report);
  context.tree.Classify(manifest, options.command == "protect", report);
  uint64_t links = 0;
  for (const auto& item : context.tree.items()) links += item.seen.kind == EntryKind::Symlink ? 1 : 0;
  report.NotRead(links, context.tree.missing());
  if (options.command == "protect") {
    Protect(context);
  } else if (options.command == "scrub") {
    Scrub(context);
  } else if (options.command == "repair") {
    Repair(context);
  } else {
    Status(context);
  }
  bool saved = true;
  if (options.command != "status" && (store.changed() || store.isNew())) {
    saved = store.Save();
    // A rebuilt manifest replaces both copies, the damaged one included.
    if (saved && options.rebuildManifest) saved = store.Save();
  }
  if (saved && !store.readOnly()) context.protections.RemoveUnnamed(context.sweepOrphans);
  // The administrator's run in a store that another user owns (and it trusted) leaves that
  // user a store they can still write.
  if (!store.readOnly()) GiveStoreToItsOwner(store.paths().folder);
  storeState = StoreStateOf(manifest);
  return report.Finish();
}

}  // namespace

int RunCommand(const CommandOptions& options) {
  const bool onTerminal = StandardErrorIsTerminal();
  if (onTerminal) WatchTerminalWidth();
  Report report({.command = options.command, .json = options.json, .quiet = options.quiet, .progress = onTerminal});
  CommandContext context(options, report);
  std::optional<StoreState> storeState;
  const int exitCode = Execute(context, storeState);
  if (!options.metricsFile.empty()) {
    RunMetrics metrics;
    // A run that found no tree names the folder it was given.
    // Written as a tree's root is, without a closing separator, so that its series stays one.
    const std::string given = WithoutClosingSeparator(AbsolutePath(options.paths.empty() ? "." : options.paths.front()));
    metrics.tree = !context.store.paths().root.empty() ? context.store.paths().root : given;
    metrics.command = options.command;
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
