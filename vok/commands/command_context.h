#pragma once
// What every command works with: its options, its report, the store, the tree as walked and
// the protections built and dropped, with the small steps several commands share.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "vok/budget.h"
#include "vok/commands.h"
#include "vok/commands/command_table.h"
#include "vok/ranges/ranges.h"
#include "vok/moves.h"
#include "vok/protections.h"
#include "vok/report.h"
#include "vok/store_handle.h"
#include "vok/tree_state.h"

// The run of one command over one tree.
struct CommandContext {
  CommandContext(const SharedOptions& sharedOptions, const OwnOptions& ownOptions, const StorePolicy& policy,
                 Report& commandReport)
      : options(sharedOptions), own(ownOptions), report(commandReport), store(sharedOptions, policy, commandReport),
        protections(store, commandReport) {}

  // The running command's own options; only that command asks for them.
  template <typename Options>
  const Options& Own() const {
    return dynamic_cast<const Options&>(own);
  }

  // How this run's pieces of work run.
  PlanSettings Plan() const;
  // The evidence moves are found by: the files and the store's protections.
  StoreEvidence Evidence();
  // The protection and last check of a path, for its line.
  FileNote NoteFor(const std::string& path) const;
  // Writes an item's line.
  void ReportItem(const Item& item, FileClass fileClass, FileNote note);
  // True when the file still has the size and time it had when the walk saw it.
  bool SameStat(const std::string& path, const TreeEntry& before) const;

  const SharedOptions& options;  // the ones every command takes
  const OwnOptions& own;         // the command's own, reached through Own()
  Report& report;
  StoreHandle store;
  TreeState tree;
  Protections protections;
  // A protect of the whole tree from a manifest known to be the newest: every protection no
  // entry names is swept.
  bool sweepOrphans = false;
  // How much of the tree the checks may cover: all of it unless the command limits it.
  Budget budget;
  // The places of files that reads could not get past, by path, for their lines: offset, length.
  std::map<std::string, std::vector<std::pair<int64_t, int64_t>>> unreadable;

  // Adds the places a piece of work could not read in `path`.
  void NoteUnreadable(const std::string& path, const std::vector<std::pair<int64_t, int64_t>>& places);
};

// Checks unchanged files against their protection and records the verdicts, within the scrub
// budget's time; with `reportAsFound` each file's line is written as its check ends. Without
// `judge` a damaged file is found damaged, not judged repairable or beyond: its repair judges it.
void CheckContent(CommandContext& context, std::vector<Item*> items, bool reportAsFound, bool judge = true);

// Before protect walks: true when every --accept names a file, in the tree or in its manifest,
// that this run protects (each one that does not is reported as an error), and the choice to
// cross file systems made the store's.
bool PrepareProtect(CommandContext& context);

// The commands' own flows, once the store is open and the tree walked and classified.
void Protect(CommandContext& context);
void Scrub(CommandContext& context);
void Repair(CommandContext& context);
void Status(CommandContext& context);
void Restore(CommandContext& context);
