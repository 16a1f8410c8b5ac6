#include "vok/commands/command_context.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <map>
#include <set>

#include "platform/tree_walk.h"
#include "vok/walk.h"

namespace {

// What only scrub takes on its command line.
struct ScrubOptions final : OwnOptions {
  std::string budgetText;
  Budget budget;       // how much of the tree to check
  bool onlyBad = false;

  void AddTo(CLI::App& command, SharedOptionLine& shared) override {
    shared.AddJobs(command);
    shared.AddOutputAndStore(command);
    command.add_option("--budget", budgetText, "check only N% of the files, or for a DURATION (30m, 90s, 2h)")
        ->type_name("N%|DURATION");
    command.add_flag("--only-bad", onlyBad, "re-check only the files found damaged before");
  }

  bool Check(SharedOptionLine& shared) override {
    if (!shared.CheckJobs()) return false;
    const auto parsed = ParseBudget(budgetText);
    if (!parsed) {
      std::cerr << "vok: error: --budget wants N% (up to 100) or a duration up to 87600h (ten years) such as 90s, "
                   "30m or 2h, not '"
                << budgetText << "'\n";
      return false;
    }
    budget = *parsed;
    return shared.CheckWaitForLock();
  }
};

}  // namespace

std::unique_ptr<OwnOptions> NewScrubOptions() { return std::make_unique<ScrubOptions>(); }

void Scrub(CommandContext& context) {
  const ScrubOptions& options = context.Own<ScrubOptions>();
  context.budget = options.budget;
  Report& report = context.report;
  Manifest& manifest = context.store.manifest();
  StoreEvidence evidence = context.Evidence();
  FindMoves(context.tree, manifest, context.store.scopes(), true, evidence);
  std::vector<Item*> toCheck;
  for (auto& item : context.tree.items()) {
    if (!item.unchanged) {
      context.ReportItem(item, item.fileClass, context.NoteFor(item.seen.path));
      continue;
    }
    // Classify gave a file its known bad verdict as its class.
    if (options.onlyBad && !IsBadVerdict(item.fileClass)) continue;
    toCheck.push_back(&item);
  }
  // The files known bad go first, so that a budget settles them before anything else; then the
  // files verified longest ago, so that budgeted runs cover the tree in turn.
  std::stable_sort(toCheck.begin(), toCheck.end(), [&](Item* a, Item* b) {
    const bool aBad = IsBadVerdict(a->fileClass);
    const bool bBad = IsBadVerdict(b->fileClass);
    if (aBad != bBad) return aBad;
    return manifest.entries.at(a->seen.path).checkedAt < manifest.entries.at(b->seen.path).checkedAt;
  });
  const std::vector<Item*> candidates = toCheck;
  const double share = options.budget.share;
  uint64_t notChecked = 0;
  if (share < 1) {
    const auto keep = static_cast<size_t>(std::ceil(share * static_cast<double>(toCheck.size())));
    notChecked = toCheck.size() - keep;
    toCheck.resize(keep);
  }
  CheckContent(context, toCheck, true);
  // A time budget may leave files unchecked; they keep their earlier verdicts.
  for (Item* item : toCheck) notChecked += item->checked ? 0 : 1;
  if (notChecked > 0) report.Fact("not_checked", static_cast<int64_t>(notChecked));
  // Known damage left for later is still told: its alert must not clear while nothing changed.
  for (Item* item : candidates) {
    if (item->checked || !IsBadVerdict(item->fileClass)) continue;
    FileNote note = context.NoteFor(item->seen.path);
    note.message = "known from an earlier check, not checked again";
    context.ReportItem(*item, item->fileClass, note);
  }
  for (const auto& path : context.tree.missing()) {
    manifest.entries.at(path).missing = true;
    report.File(path, FileClass::Missing, context.NoteFor(path));
  }
}
