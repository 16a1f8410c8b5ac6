#include <algorithm>
#include <map>

#include "platform/atomic_replace.h"
#include "platform/tree_walk.h"
#include "vok/commands/command_context.h"
#include "vok/digest.h"
#include "vok/file_ops.h"
#include "vok/media_reads.h"
#include "vok/undo.h"

namespace {

// The longest name of one folder entry most file systems take.
constexpr size_t kLongestName = 255;

std::optional<std::string> KeepDamagedOriginal(CommandContext& context, const Item& item, bool asCopy, std::string& error) {
  const StorePaths& store = context.store.paths();
  const CommandOptions& options = context.options;
  const std::string original = store.InTree(item.seen.path);
  // A copy for a file repaired in place: another name of it would be repaired too.
  const bool unreadablePlaces = context.unreadable.count(item.seen.path) > 0;
  const auto keep = [&](const std::string& backup) {
    if (!asCopy) return KeepBackupName(original, backup, error);
    std::string reason;
    std::vector<engine::ByteRange> unreadable;
    // What the disk cannot give back cannot be copied: the copy holds zeros there.
    if (unreadablePlaces ? CopyReadingThrough(original, backup, unreadable, reason)
                         : CopyFileExclusive(original, backup, reason))
      return true;
    error = "cannot keep " + backup + ": " + reason;
    return false;
  };
  if (!options.backupInStore) {
    // Beside the file, under a name nothing has yet: an earlier repair's backup is never replaced.
    for (int number = 1; number <= 100; ++number) {
      std::string name = item.seen.path;
      if (number > 1) name += '.' + std::to_string(number);
      name += kDamagedSuffix;
      if (NameOf(name).size() > kLongestName) break;
      if (ExistsNoFollow(store.InTree(name))) continue;
      if (keep(store.InTree(name))) return name;
      // Taken meanwhile: try the next number; anything else will not go better beside the file.
      if (!ExistsNoFollow(store.InTree(name))) break;
    }
  }
  // In the store: a fresh name there, ending in the file's own name where it fits.
  std::string tail = NameOf(item.seen.path);
  if (tail.size() > 200) tail = tail.substr(tail.size() - 200);
  const std::string name = "damaged/" + NewTemporaryName(store, "").substr(4) + "-" + tail;
  if (!keep(store.InStore(name))) return std::nullopt;
  return std::string(kStoreFolderName) + "/" + name;
}

bool OnTheFilesFileSystem(CommandContext& context, const Item& item, const std::string& repaired, std::string& placed,
                               std::string& error) {
  const StorePaths& store = context.store.paths();
  placed = repaired;
  if (item.seen.device == context.store.device()) return true;
  // A file system entered across a mount point: a rename from the store cannot reach it.
  std::string relative;
  if (!RecordOutsideTemporary(store, item.seen.path, relative, error)) return false;
  placed = store.InTree(relative);
  if (!CreateNewFile(placed, error)) {
    placed.clear();
    return false;
  }
  const auto digest = CopyWithDigest(repaired, placed, error);
  return digest && FlushFileToDisk(placed, error);
}

bool RepairLinkedFileInPlace(CommandContext& context, Item& item, const std::string& repaired, std::string& error) {
  const StorePaths& store = context.store.paths();
  const Manifest& manifest = context.store.manifest();
  const ManifestEntry& recorded = manifest.entries.at(item.seen.path);
  InPlaceRepairPlan plan = PlanForFile(item.seen);
  plan.ranges.push_back({0, item.seen.size, recorded.digest});
  return BlocksThatDiffer(store.InTree(item.seen.path), repaired, kMediaReadPiece, plan.blocks, error) &&
         WriteRepairInPlace(store, plan, error);
}

void RepairItems(CommandContext& context, std::vector<Item*> items) {
  const StorePaths& store = context.store.paths();
  Manifest& manifest = context.store.manifest();
  Report& report = context.report;
  JobPlan plan;
  std::vector<Item*> copies;
  for (size_t i = 0; i < items.size(); ++i) {
    const ManifestEntry& recorded = manifest.entries.at(items[i]->seen.path);
    if (recorded.protectionMode == 0) {
      copies.push_back(items[i]);
      continue;
    }
    plan.AddRepair(i, items[i]->seen.path, recorded, items[i]->seen.size, store);
  }
  // Puts a verified repair (`repaired`, absolute) in place of the damaged original, which is kept.
  const auto swapIn = [&](Item& item, const std::string& repaired) {
    // The repair was proven by the digest of its bytes as they were written: no second read.
    std::string error;
    if (!context.SameStat(item.seen.path, item.seen)) {
      item.fileClass = FileClass::ChangedDuringCheck;
      return false;
    }
    const std::string original = store.InTree(item.seen.path);
    // A file with several names keeps its one inode, so that every name gets the repair.
    const bool inPlace = item.seen.linkCount > 1;
    const auto backup = KeepDamagedOriginal(context, item, inPlace, error);
    std::string beside;
    const bool placed =
        backup && (inPlace ? RepairLinkedFileInPlace(context, item, repaired, error)
                           : OnTheFilesFileSystem(context, item, repaired, beside, error) &&
                                 CopyOwnerAndAttributes(original, beside, error) &&
                                 CopyTimeAndMode(beside, item.seen.modifiedNs, item.seen.mode, error) &&
                                 FlushFileToDisk(beside, error) && ReplaceByRename(beside, original, error));
    if (!placed && !beside.empty() && beside != repaired) {
      RemoveIfPresent(beside);
    }
    if (!placed) {
      item.fileClass = FileClass::Damaged;
      item.message = "repair failed: " + error;
      return false;
    }
    const auto now = DescribeEntry(store.root, item.seen.path);
    ManifestEntry& entry = manifest.entries.at(item.seen.path);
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
                   DisplayPath(*backup);
    if (context.unreadable.count(item.seen.path) > 0) {
      item.message = item.message.str() + (inPlace ? " (a copy, with zeros where the file could not be read)"
                                                   : " (its unreadable places stay unreadable there)");
    }
    return true;
  };
  RunPlan(
      context.Plan(), plan,
      [&](size_t owner, const std::vector<PieceOutcome>& outcomes, const std::vector<const PlannedPiece*>& pieces) {
        Item& item = *items[owner];
        const PieceOutcome& answer = outcomes.front();
        context.NoteUnreadable(item.seen.path, answer.unreadable);
        const std::string temporary = store.InTree(pieces.front()->output);
        if (answer.code == 0) {
          if (swapIn(item, temporary)) return;
        } else if (answer.code == 3) {
          item.fileClass = FileClass::BeyondRepair;
        } else if (answer.fault == PieceFault::OutputFailed) {
          // Nothing wrong with the file that a repair elsewhere would not fix: the run failed.
          report.Error("cannot write the repair of " + DisplayPath(item.seen.path) + ": " + answer.message);
          item.message = "not repaired: " + answer.message;
        } else if (answer.fault == PieceFault::Unreadable) {
          item.fileClass = FileClass::Unreadable;
          item.message = answer.message;
        } else {
          item.fileClass = FileClass::Damaged;
          item.message = "repair failed: " + answer.message;
        }
        RemoveIfPresent(temporary);
      },
      nullptr, [&] { context.store.SaveNowAndThen(); }, [] { return false; });
  for (Item* item : copies) {
    const ManifestEntry& recorded = manifest.entries.at(item->seen.path);
    const std::string temporary = store.InStore(NewTemporaryName(store, ".repair"));
    std::string error;
    bool writeFailed = true;
    const auto digest = CreateNewFile(temporary, error)
                            ? CopyWithDigest(store.InStore(recorded.protection), temporary, error, &writeFailed)
                            : std::nullopt;
    if (!digest && writeFailed) {
      report.Error("cannot write the repair of " + DisplayPath(item->seen.path) + ": " + error);
      item->message = "not repaired: " + error;
    } else if (!digest) {
      item->message = "repair failed: its copy in the store cannot be read: " + error;
    } else if (*digest == recorded.digest) {
      if (swapIn(*item, temporary)) continue;
    } else {
      item->fileClass = FileClass::BeyondRepair;
      item->message = "its copy in the store is damaged too";
    }
    RemoveIfPresent(temporary);
  }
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

void RepairSegmentsInPlace(CommandContext& context, const std::vector<Item*>& items) {
  const StorePaths& store = context.store.paths();
  Manifest& manifest = context.store.manifest();
  JobPlan jobs;
  for (size_t i = 0; i < items.size(); ++i) {
    jobs.AddRepairInPlace(i, items[i]->seen.path, manifest.entries.at(items[i]->seen.path), items[i]->seen.size, store);
  }
  jobs.LargestFirst();
  // The segments whose repair failed or did not come out with their digest: beyond repair, or
  // an error and what it was.
  std::vector<int> unprovenCodes;
  std::vector<std::string> unprovenWhy;
  std::map<const Item*, InPlaceRepairPlan> plans;
  std::map<const Item*, std::string> failures;
  std::map<const Item*, std::vector<size_t>> unproven;  // index into `unprovenCodes`
  std::map<const Item*, size_t> protectionDamagedSegments;
  std::map<const Item*, size_t> touchedSegments;
  RunPlan(
      context.Plan(), jobs,
      [&](size_t owner, const std::vector<PieceOutcome>& answers, const std::vector<const PlannedPiece*>& fileJobs) {
          Item& item = *items[owner];
          InPlaceRepairPlan& plan = plans[&item];
          plan = PlanForFile(item.seen);
          for (size_t i = 0; i < answers.size(); ++i) {
            const PieceOutcome& each = answers[i];
            const PlannedPiece& job = *fileJobs[i];
            context.NoteUnreadable(item.seen.path, each.unreadable);
            std::vector<RebuiltBlock> blocks;
            const bool proven = each.code == 0 || each.code == 4;
            if (proven && ReadRebuiltBlocks(store.InTree(job.output), blocks)) {
              if (each.code == 4) ++protectionDamagedSegments[&item];
              if (!blocks.empty()) ++touchedSegments[&item];
              for (auto& block : blocks) plan.blocks.push_back(std::move(block));
            } else if (!proven) {
              unproven[&item].push_back(unprovenCodes.size());
              unprovenCodes.push_back(each.code);
              unprovenWhy.push_back(each.message);
            } else if (failures[&item].empty()) {
              failures[&item] = "cannot read the repaired blocks";
            }
            RemoveIfPresent(store.InTree(job.output));
          }
      },
      nullptr, [&] { context.store.SaveNowAndThen(); }, [] { return false; });
  for (Item* item : items) {
    InPlaceRepairPlan& plan = plans[item];
    size_t beyond = 0;
    size_t protectionDamaged = protectionDamagedSegments[item];
    for (const size_t i : unproven[item]) {
      if (unprovenCodes[i] == 3) ++beyond;
      if (unprovenCodes[i] != 3 && failures[item].empty()) failures[item] = unprovenWhy[i];
    }
    ManifestEntry& entry = manifest.entries.at(item->seen.path);
    const size_t segments = entry.segments->size();
    if (!context.SameStat(item->seen.path, item->seen)) {
      item->fileClass = FileClass::ChangedDuringCheck;
      continue;
    }
    // A file beyond repair is left as it is, like any other: the untouched bytes are what other
    // means of recovery need, and a part repaired would not make it intact.
    if (beyond > 0) {
      item->fileClass = FileClass::BeyondRepair;
      item->message = std::to_string(beyond) + " of its " + std::to_string(segments) + " segments beyond repair";
      entry.verdict = ClassWord(FileClass::BeyondRepair);
      entry.checkedAt = NowSeconds();
      context.store.MarkChanged();
      continue;
    }
    if (!failures[item].empty()) {
      item->fileClass = FileClass::Damaged;
      item->message = "repair failed: " + failures[item];
      continue;
    }
    std::string error;
    // Every segment's recorded digest goes into the journal: a later run that must finish the
    // repair proves by them that the file is still the one repaired.
    for (const auto& segment : *entry.segments) plan.ranges.push_back({segment.offset, segment.length, segment.digest});
    if (!plan.blocks.empty() && !WriteRepairInPlace(store, plan, error)) {
      item->fileClass = FileClass::Damaged;
      item->message = "repair failed: " + error;
      continue;
    }
    if (protectionDamaged > 0) {
      item->fileClass = FileClass::ProtectionDamaged;
      if (!plan.blocks.empty())
        item->message = "repaired in place (" + std::to_string(touchedSegments[item]) + " of " + std::to_string(segments) +
                        " segments), but the protection of " + std::to_string(protectionDamaged) + " is damaged";
      entry.verdict = ClassWord(FileClass::ProtectionDamaged);
    } else if (!plan.blocks.empty()) {
      item->fileClass = FileClass::Repaired;
      item->message = "repaired in place (" + std::to_string(touchedSegments[item]) + " of " + std::to_string(segments) +
                      " segments)";
      entry.verdict = ClassWord(FileClass::Intact);
    } else {
      item->fileClass = FileClass::Intact;
      entry.verdict = ClassWord(FileClass::Intact);
    }
    entry.checkedAt = NowSeconds();
    context.store.MarkChanged();
  }
}

}  // namespace

void Repair(CommandContext& context) {
  const CommandOptions& options = context.options;
  Report& report = context.report;
  Manifest& manifest = context.store.manifest();
  StoreEvidence evidence = context.Evidence();
  FindMoves(context.tree, manifest, context.store.scopes(), false, evidence);
  // A move keeps size and time, so a file that rotted before it was moved is found only by
  // reading it: it is relinked here as protect would relink it, and checked.
  if (!options.dryRun) {
    for (auto& item : context.tree.items()) {
      if (item.fileClass != FileClass::Moved) continue;
      context.store.Relink(item.from.str(), item.seen);
      manifest.entries.at(item.seen.path).checkedAt = 0;
      item.unchanged = true;
      item.fileClass = FileClass::Intact;
    }
  }
  std::vector<Item*> toCheck;
  std::vector<Item*> inPlace;
  for (auto& item : context.tree.items()) {
    if (!item.unchanged) continue;
    const ManifestEntry& recorded = manifest.entries.at(item.seen.path);
    // Anything that touched the file since its last check (rot with its time put back does)
    // calls for a fresh verdict before repairing.
    const bool stale = recorded.checkedAt == 0 || item.seen.changedNs > recorded.checkedAt * 1000000000 ||
                       recorded.verdict == "beyond-repair" || recorded.verdict == "unreadable";
    // A file in segments goes straight to its repair, which checks as it goes: the tool's R
    // proves each segment before anything is written, so a check first would read it twice.
    if (recorded.segments && !options.dryRun) {
      if (stale || item.fileClass == FileClass::Damaged) inPlace.push_back(&item);
      continue;
    }
    if (stale) toCheck.push_back(&item);
  }
  // What is found damaged is repaired next, and the repair judges it: the check stops at the
  // damage (a dry run, which repairs nothing, judges it here).
  CheckContent(context, toCheck, false, options.dryRun);
  std::vector<Item*> toRepair;
  for (auto& item : context.tree.items()) {
    if (std::find(inPlace.begin(), inPlace.end(), &item) != inPlace.end()) continue;
    if (item.fileClass == FileClass::Damaged && item.unchanged) {
      if (options.dryRun) {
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
  RepairItems(context, toRepair);
  RecordWhatRepairsFound(context, toRepair);
  RepairSegmentsInPlace(context, inPlace);
  for (Item* item : toRepair) context.ReportItem(*item, item->fileClass, context.NoteFor(item->seen.path));
  for (Item* item : inPlace) context.ReportItem(*item, item->fileClass, context.NoteFor(item->seen.path));
  for (const auto& path : context.tree.missing()) report.File(path, FileClass::Missing, context.NoteFor(path));
}
