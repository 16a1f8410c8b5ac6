#include <algorithm>
#include <set>

#include "platform/atomic_replace.h"
#include "platform/tree_walk.h"
#include "vok/commands/command_context.h"
#include "vok/commands/repair_options.h"
#include "vok/commands/repair_swap.h"
#include "vok/content_sources.h"
#include "vok/ranges/ranges.h"
#include "vok/file_ops.h"
#include "vok/tree_reads.h"
#include "vok/undo.h"

namespace {

// The line of a file that something else wrote, renamed or linked while its repair wrote it in
// place, given what became of the repair's undo journal.
std::string ChangedWhileRepaired(const std::string& journalNote) {
  return "changed while it was repaired (written, renamed or linked); it keeps its new time, and " + journalNote;
}

// Puts a verified repair (`repaired`, absolute) in place of the damaged original, which is
// kept; the repair's temporary is gone after it, whatever came of it.
void SwapInRepair(CommandContext& context, Item& item, const std::string& repaired) {
  // The repair was proven by the digest of its bytes as they were written: no second read.
  // A file with several names keeps its one inode, so that every name gets the repair.
  const bool inPlace = item.seen.linkCount > 1;
  const SwapResult swap =
      inPlace ? RepairLinkedFileInPlace(context, item, repaired) : SwapRepairIn(context, item, repaired);
  // Gone, unless the damaged original waits there for the next run to keep it.
  if (swap.backup != std::string(kStoreFolderName) + "/" + "tmp/" + NameOf(repaired)) RemoveIfPresent(repaired);
  if (swap.verdict == SwapVerdict::ChangedMeanwhile) {
    item.fileClass = FileClass::ChangedDuringCheck;
    if (!swap.error.empty()) item.message = ChangedWhileRepaired(swap.error);
    return;
  }
  if (swap.verdict == SwapVerdict::Failed) {
    item.fileClass = FileClass::Damaged;
    item.message = "repair failed: " + swap.error;
    return;
  }
  const auto now = DescribeEntry(context.store.paths().root, item.seen.path);
  ManifestEntry& entry = context.store.manifest().entries.at(item.seen.path);
  if (now) {
    entry.modifiedNs = now->modifiedNs;
    entry.device = now->device;
    entry.inode = now->inode;
  }
  entry.verdict = "intact";
  entry.checkedAt = NowSeconds();
  context.store.MarkChanged();
  item.fileClass = FileClass::Repaired;
  item.message = (inPlace ? "repaired in place, keeping its " + std::to_string(item.seen.linkCount) +
                                " names; damaged original kept as "
                          : std::string("damaged original kept as ")) +
                 DisplayPath(swap.backup);
  if (context.unreadable.count(item.seen.path) > 0) {
    item.message = item.message.str() + (inPlace ? " (a copy, with zeros where the file could not be read)"
                                                 : " (its unreadable places stay unreadable there)");
  }
}

// What the answer of a file's repair into the store's temporary `piece.output` makes of the
// file: the repair swapped in, or its class and why; the temporary goes either way.
void SettleRepair(CommandContext& context, Item& item, const PieceOutcome& answer, const JobTarget& piece) {
  context.NoteUnreadable(item.seen.path, answer.unreadable);
  const std::string temporary = context.store.paths().InTree(piece.output);
  if (answer.verdict == JobVerdict::Intact) {
    SwapInRepair(context, item, temporary);
    return;
  } else if (answer.fault == PieceFault::Changed) {
    // The name led to another file when the repair opened it: nothing of that file is judged.
    item.fileClass = FileClass::ChangedDuringCheck;
  } else if (answer.verdict == JobVerdict::BeyondRepair) {
    item.fileClass = FileClass::BeyondRepair;
    // A repair from a copy says that the copy is damaged too.
    if (!answer.message.empty()) item.message = answer.message;
  } else if (answer.fault == PieceFault::OutputFailed) {
    // Nothing wrong with the file that a repair elsewhere would not fix: the run failed.
    context.report.Error("cannot write the repair of " + DisplayPath(item.seen.path) + ": " + answer.message);
    item.message = "not repaired: " + answer.message;
  } else if (answer.fault == PieceFault::Unreadable) {
    item.fileClass = FileClass::Unreadable;
    item.message = answer.message;
  } else {
    item.fileClass = FileClass::Damaged;
    item.message = "repair failed: " + answer.message;
  }
  RemoveIfPresent(temporary);
}

// Repairs each damaged item from its protection into the store and swaps the proven repair in.
void RepairItems(CommandContext& context, std::vector<Item*> items) {
  const StorePaths& store = context.store.paths();
  const Manifest& manifest = context.store.manifest();
  JobPlan plan;
  // The repairs from a Vok file start first: a repair from a copy is a short copy, which fills
  // the slots that the long ones leave at the end.
  for (const bool fromCopy : {false, true}) {
    for (size_t i = 0; i < items.size(); ++i) {
      const ManifestEntry& recorded = manifest.entries.at(items[i]->seen.path);
      // A file its group alone protects is rebuilt from the group.
      if (recorded.IsGroupOnly() || (recorded.protectionMode == 0) != fromCopy) continue;
      plan.AddRepair(i, items[i]->seen, recorded, store);
    }
  }
  RunPlan(
      context.Plan(), plan,
      [&](size_t owner, const std::vector<PieceOutcome>& outcomes, const std::vector<const PlannedPiece*>& pieces) {
        SettleRepair(context, *items[owner], outcomes.front(), plan.TargetOf(*pieces.front()));
      },
      nullptr, [&] { context.store.SaveNowAndThen(); }, [] { return false; });
}

// True when the per-file layers left the file as it is and its group may still rebuild it.
bool WantsGroupRebuild(const Item& item, const Manifest& manifest) {
  const ManifestEntry& recorded = manifest.entries.at(item.seen.path);
  if (recorded.IsGroupOnly()) return item.fileClass == FileClass::Damaged;
  if (item.fileClass != FileClass::BeyondRepair && item.fileClass != FileClass::Unreadable) return false;
  return recorded.groupNumber != 0;
}

// Rebuilds one file from its group into a store temporary and swaps the proven rebuild in;
// when the group cannot, the file keeps its class and the line says why.
void RebuildFromGroup(CommandContext& context, Item& item, const TreeLayerSource& layer) {
  const StorePaths& store = context.store.paths();
  const std::string temporary = store.InStore(NewTemporaryName(store, ".rebuilt"));
  const FileHandle file = OpenRegularFileByUtf8Path(temporary.c_str(), FileAccess::CreateEmptyShared);
  if (file == kNoFile) {
    context.report.Error("cannot write the repair of " + DisplayPath(item.seen.path) + " in the store");
    return;
  }
  std::string why;
  const ManifestEntry& entry = context.store.manifest().entries.at(item.seen.path);
  const SourceResult written = layer.WriteContent(entry, RecordedContent::Current, file, why);
  const bool flushed = written == SourceResult::Written && FlushFileToDisk(file);
  CloseFileHandle(file);
  if (!flushed) {
    RemoveIfPresent(temporary);
    if (written == SourceResult::Written || written == SourceResult::WriteFailed) {
      context.report.Error("cannot write the repair of " + DisplayPath(item.seen.path) + ": " + why);
      return;
    }
    item.message = (item.message.empty() ? std::string() : item.message.str() + "; ") + "not rebuilt from its group: " + why;
    // Nothing but its group protects a small file.
    if (entry.IsGroupOnly()) item.fileClass = FileClass::BeyondRepair;
    return;
  }
  SwapInRepair(context, item, temporary);
  if (item.fileClass == FileClass::Repaired) item.message = "rebuilt from its group; " + item.message.str();
}

// Rebuilds from their groups of the tree layer the files the per-file layers could not mend.
void RepairFromGroups(CommandContext& context, const std::vector<Item*>& items) {
  const Manifest& manifest = context.store.manifest();
  std::vector<Item*> wanting;
  // A file found damaged in this run holds nothing of its slot for the others.
  std::set<std::string> damaged;
  for (const auto& item : context.tree.items()) {
    if (item.fileClass == FileClass::Damaged || item.fileClass == FileClass::BeyondRepair ||
        item.fileClass == FileClass::Unreadable)
      damaged.insert(item.seen.path);
  }
  for (Item* item : items) {
    if (WantsGroupRebuild(*item, manifest)) wanting.push_back(item);
  }
  if (wanting.empty()) return;
  const TreeLayerSource layer(context.store.paths(), manifest, std::move(damaged));
  for (Item* item : wanting) RebuildFromGroup(context, *item, layer);
}

// Records what the repair found of a file it could not mend (the check before it stopped at
// "damaged"), so that later runs tell it until a check, a repair or a protect settles it.
void RecordWhatRepairsFound(CommandContext& context, const std::vector<Item*>& items) {
  for (Item* item : items) {
    if (item->fileClass != FileClass::BeyondRepair && item->fileClass != FileClass::Unreadable) continue;
    ManifestEntry& entry = context.store.manifest().entries.at(item->seen.path);
    entry.verdict = ClassWord(item->fileClass);
    // A file that could not be read was not verified.
    if (item->fileClass == FileClass::BeyondRepair) entry.checkedAt = NowSeconds();
    context.store.MarkChanged();
  }
}

// What the repairs of one file's segments came to, gathered as their jobs end.
struct SegmentRepairs {
  InPlaceRepairPlan plan;         // with the blocks of every segment whose repair was proven
  size_t beyond = 0;              // segments beyond repair
  size_t protectionDamaged = 0;   // segments proven whose protection is damaged
  size_t touched = 0;             // segments proven with a block to write
  bool blocksUnreadable = false;  // a proven segment's rebuilt blocks could not be read back
  std::string unprovenWhy;        // the first error of a segment's repair that was not proven
  bool changedMeanwhile = false;  // a segment's name led to another file when it was opened
};

// Adds one segment's outcome to what its file's repairs came to; its job's output goes.
void GatherSegment(CommandContext& context, const Item& item, const PieceOutcome& each, const JobTarget& job,
                   SegmentRepairs& found) {
  const StorePaths& store = context.store.paths();
  context.NoteUnreadable(item.seen.path, each.unreadable);
  std::vector<RebuiltBlock> blocks;
  if (each.fault == PieceFault::Changed) found.changedMeanwhile = true;
  const bool proven = each.verdict == JobVerdict::Intact || each.verdict == JobVerdict::ProtectionDamaged;
  if (proven && ReadRebuiltBlocks(store.InTree(job.output), blocks)) {
    if (each.verdict == JobVerdict::ProtectionDamaged) ++found.protectionDamaged;
    if (!blocks.empty()) ++found.touched;
    for (auto& block : blocks) found.plan.blocks.push_back(std::move(block));
  } else if (each.verdict == JobVerdict::BeyondRepair) {
    ++found.beyond;
  } else if (!proven) {
    if (found.unprovenWhy.empty()) found.unprovenWhy = each.message;
  } else {
    found.blocksUnreadable = true;
  }
  RemoveIfPresent(store.InTree(job.output));
}

// Records a file with a segment beyond repair as such; like any other it is left as it is: the
// untouched bytes are what other means of recovery need, and a part repaired would not make it
// intact.
void RecordBeyondRepair(CommandContext& context, Item& item, ManifestEntry& entry, size_t beyond) {
  item.fileClass = FileClass::BeyondRepair;
  item.message =
      std::to_string(beyond) + " of its " + std::to_string(entry.segments->size()) + " segments beyond repair";
  entry.verdict = ClassWord(FileClass::BeyondRepair);
  entry.checkedAt = NowSeconds();
  context.store.MarkChanged();
}

// Writes the proven blocks into the reopened file through the undo journal; a file with no
// block to write is done at once.
InPlaceOutcome WriteSegmentRepairs(const StorePaths& store, const Item& item, const ManifestEntry& entry,
                                   const CheckedPlace& checked, InPlaceRepairPlan& plan, std::string& error) {
  if (plan.blocks.empty()) return InPlaceOutcome::Written;
  // Every segment's recorded digest goes into the journal: a later run that must finish the
  // repair proves by them that the file is still the one repaired.
  for (const auto& segment : *entry.segments) plan.ranges.push_back({segment.offset, segment.length, segment.digest});
  return WriteRepairInPlace(store, checked.file, plan, StillNamed(checked, item.seen), error);
}

// Gives a file whose proven blocks are written the class and verdict they leave it with.
void RecordSegmentsWritten(CommandContext& context, Item& item, ManifestEntry& entry, const SegmentRepairs& found) {
  const std::string segments = std::to_string(entry.segments->size());
  const std::string touched = std::to_string(found.touched);
  if (found.protectionDamaged > 0) {
    item.fileClass = FileClass::ProtectionDamaged;
    if (!found.plan.blocks.empty())
      item.message = "repaired in place (" + touched + " of " + segments + " segments), but the protection of " +
                     std::to_string(found.protectionDamaged) + " is damaged";
    entry.verdict = ClassWord(FileClass::ProtectionDamaged);
  } else if (!found.plan.blocks.empty()) {
    item.fileClass = FileClass::Repaired;
    item.message = "repaired in place (" + touched + " of " + segments + " segments)";
    entry.verdict = ClassWord(FileClass::Intact);
  } else {
    item.fileClass = FileClass::Intact;
    entry.verdict = ClassWord(FileClass::Intact);
  }
  entry.checkedAt = NowSeconds();
  context.store.MarkChanged();
}

// Settles one file in segments once all its segments' repairs ended: written in place when
// every segment was proven and the file is still the one checked, else judged as it stands.
void SettleSegmentRepairs(CommandContext& context, Item& item, SegmentRepairs& found) {
  const StorePaths& store = context.store.paths();
  ManifestEntry& entry = context.store.manifest().entries.at(item.seen.path);
  CheckedPlace checked;
  const FileAccess access = found.plan.blocks.empty() ? FileAccess::ReadDenyWrite : FileAccess::ReadWriteShared;
  if (found.changedMeanwhile || !ReopenChecked(store, item.seen, access, checked)) {
    item.fileClass = FileClass::ChangedDuringCheck;
    return;
  }
  if (found.beyond > 0) {
    RecordBeyondRepair(context, item, entry, found.beyond);
    return;
  }
  const std::string failure = found.blocksUnreadable ? "cannot read the repaired blocks" : found.unprovenWhy;
  if (!failure.empty()) {
    item.fileClass = FileClass::Damaged;
    item.message = "repair failed: " + failure;
    return;
  }
  std::string error;
  const InPlaceOutcome written = WriteSegmentRepairs(store, item, entry, checked, found.plan, error);
  if (written == InPlaceOutcome::ChangedMeanwhile) {
    item.fileClass = FileClass::ChangedDuringCheck;
    if (!error.empty()) item.message = ChangedWhileRepaired(error);
  } else if (written == InPlaceOutcome::Failed) {
    item.fileClass = FileClass::Damaged;
    item.message = "repair failed: " + error;
  } else {
    RecordSegmentsWritten(context, item, entry, found);
  }
}

// Repairs the files in segments in place: every segment is repaired in memory and proven
// against its digest, and only a file whose every segment was proven is written.
void RepairSegmentsInPlace(CommandContext& context, const std::vector<Item*>& items) {
  const StorePaths& store = context.store.paths();
  JobPlan jobs;
  for (size_t i = 0; i < items.size(); ++i) {
    jobs.AddRepairInPlace(i, items[i]->seen, context.store.manifest().entries.at(items[i]->seen.path), store);
  }
  jobs.LargestFirst();
  std::vector<SegmentRepairs> found(items.size());
  RunPlan(
      context.Plan(), jobs,
      [&](size_t owner, const std::vector<PieceOutcome>& answers, const std::vector<const PlannedPiece*>& fileJobs) {
        const Item& item = *items[owner];
        SegmentRepairs& repairs = found[owner];
        repairs.plan = PlanForFile(item.seen);
        for (size_t i = 0; i < answers.size(); ++i) {
          GatherSegment(context, item, answers[i], jobs.TargetOf(*fileJobs[i]), repairs);
        }
      },
      nullptr, [&] { context.store.SaveNowAndThen(); }, [] { return false; });
  for (size_t i = 0; i < items.size(); ++i) SettleSegmentRepairs(context, *items[i], found[i]);
}

// Relinks every moved file as protect would relink it, to be checked as if unchanged.
void RelinkMoved(CommandContext& context) {
  for (auto& item : context.tree.items()) {
    if (item.fileClass != FileClass::Moved) continue;
    context.store.Relink(item.from.str(), item.seen);
    context.store.manifest().entries.at(item.seen.path).checkedAt = 0;
    item.unchanged = true;
    item.fileClass = FileClass::Intact;
  }
}

// Sorts the unchanged files whose verdict is stale: to be checked, or, in segments (unless
// `dryRun`), to be repaired in place with those found damaged already.
void SortStale(CommandContext& context, bool dryRun, std::vector<Item*>& toCheck, std::vector<Item*>& inPlace) {
  const Manifest& manifest = context.store.manifest();
  for (auto& item : context.tree.items()) {
    if (!item.unchanged) continue;
    const ManifestEntry& recorded = manifest.entries.at(item.seen.path);
    // Anything that touched the file since its last check (rot with its time put back does)
    // calls for a fresh verdict before repairing.
    const bool stale = recorded.checkedAt == 0 || item.seen.changedNs > recorded.checkedAt * 1000000000 ||
                       recorded.verdict == "beyond-repair" || recorded.verdict == "unreadable";
    // A file in segments goes straight to its repair, which checks as it goes: the tool's R
    // proves each segment before anything is written, so a check first would read it twice.
    if (recorded.segments && !dryRun) {
      if (stale || item.fileClass == FileClass::Damaged) inPlace.push_back(&item);
      continue;
    }
    if (stale) toCheck.push_back(&item);
  }
}

// Writes the line of every file of the tree but those `inPlace` and the damaged ones to repair,
// which it returns; a dry run writes theirs, with what it would do.
std::vector<Item*> ReportAllButRepairs(CommandContext& context, const std::vector<Item*>& inPlace, bool dryRun) {
  std::vector<Item*> toRepair;
  for (auto& item : context.tree.items()) {
    if (std::find(inPlace.begin(), inPlace.end(), &item) != inPlace.end()) continue;
    if (item.fileClass == FileClass::Damaged && item.unchanged) {
      if (dryRun) {
        FileNote note = context.NoteFor(item.seen.path);
        note.action = "would repair";
        context.ReportItem(item, item.fileClass, note);
      } else {
        toRepair.push_back(&item);
      }
      continue;
    }
    if (!item.from.empty() && item.fileClass == FileClass::Intact) {
      FileNote note = context.NoteFor(item.seen.path);
      note.action = "relinked";
      note.countsForExit = false;
      context.ReportItem(item, FileClass::Moved, note);
      continue;
    }
    context.ReportItem(item, item.fileClass, context.NoteFor(item.seen.path));
  }
  return toRepair;
}

}  // namespace

std::unique_ptr<OwnOptions> NewRepairOptions() { return std::make_unique<RepairOptions>(); }

void Repair(CommandContext& context) {
  const RepairOptions& options = context.Own<RepairOptions>();
  StoreEvidence evidence = context.Evidence();
  FindMoves(context.tree, context.store.manifest(), context.store.scopes(), false, evidence);
  // A move keeps size and time, so a file that rotted before it was moved is found only by
  // reading it: it is relinked here as protect would relink it, and checked.
  if (!options.dryRun) RelinkMoved(context);
  std::vector<Item*> toCheck;
  std::vector<Item*> inPlace;
  SortStale(context, options.dryRun, toCheck, inPlace);
  // What is found damaged is repaired next, and the repair judges it: the check stops at the
  // damage (a dry run, which repairs nothing, judges it here).
  CheckContent(context, toCheck, false, options.dryRun);
  const std::vector<Item*> toRepair = ReportAllButRepairs(context, inPlace, options.dryRun);
  RepairItems(context, toRepair);
  RepairFromGroups(context, toRepair);
  RecordWhatRepairsFound(context, toRepair);
  RepairSegmentsInPlace(context, inPlace);
  for (Item* item : toRepair) context.ReportItem(*item, item->fileClass, context.NoteFor(item->seen.path));
  for (Item* item : inPlace) context.ReportItem(*item, item->fileClass, context.NoteFor(item->seen.path));
  for (const auto& path : context.tree.missing()) context.report.File(path, FileClass::Missing, context.NoteFor(path));
}
