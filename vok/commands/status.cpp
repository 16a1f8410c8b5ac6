#include "vok/commands/command_context.h"

#include <algorithm>
#include <bitset>
#include <cmath>
#include <map>
#include <optional>
#include <set>

#include "platform/tree_walk.h"
#include "vok/file_ops.h"
#include "vok/walk.h"

namespace {

// Status takes the shared options alone.
struct StatusOptions final : OwnOptions {
  void AddTo(CLI::App& command, SharedOptionLine& shared) override { shared.AddOutputAndStore(command); }
};

// A group the manifest names, with the slots whose recorded content a file of the tree holds
// now. A bit per possible slot, not an entry per member: a large tree has a group per 32 files.
struct GroupTally {
  uint64_t number = 0;
  std::bitset<256> held;
};

// The groups the manifest names, by number, none held yet.
std::vector<GroupTally> NamedGroups(const Manifest& manifest) {
  // Numbers first, at 8 bytes each: a manifest whose groups interleave in path order lists a
  // number for nearly every entry before the repeats go.
  std::vector<uint64_t> numbers;
  for (const auto& [path, entry] : manifest.entries) {
    // The members of a group lie close in path order: most repeats are of the entry before.
    if (entry.groupNumber != 0 && (numbers.empty() || numbers.back() != entry.groupNumber))
      numbers.push_back(entry.groupNumber);
  }
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  std::vector<GroupTally> groups(numbers.size());
  for (size_t i = 0; i < numbers.size(); ++i) groups[i].number = numbers[i];
  return groups;
}

// Marks the slot of the entry's place held.
void MarkHeld(std::vector<GroupTally>& groups, const ManifestEntry& entry) {
  if (entry.groupNumber == 0) return;
  const auto found = std::lower_bound(groups.begin(), groups.end(), entry.groupNumber,
                                      [](const GroupTally& group, uint64_t number) { return group.number < number; });
  if (found != groups.end() && found->number == entry.groupNumber) found->held.set(entry.groupSlot);
}

// True when a file of this class still has the content its entry records, as far as the store
// knows: a damaged protection leaves the file's content as it was.
bool KeepsRecordedContent(FileClass fileClass) {
  return !IsBadVerdict(fileClass) || fileClass == FileClass::ProtectionDamaged;
}

// Marks the slots whose content a file holds now: the items of the walk whose size and time
// are those recorded (a moved one under the entry it takes over), and outside the scopes the
// entries the store last knew present and sound.
void MarkHeldSlots(CommandContext& context, std::vector<GroupTally>& groups) {
  const Manifest& manifest = context.store.manifest();
  for (const Item& item : context.tree.items()) {
    if (item.fileClass == FileClass::Moved) {
      if (const auto taken = manifest.entries.find(item.from.str()); taken != manifest.entries.end())
        MarkHeld(groups, taken->second);
    } else if (item.unchanged && KeepsRecordedContent(item.fileClass)) {
      MarkHeld(groups, manifest.entries.at(item.seen.path));
    }
  }
  for (const auto& [path, entry] : manifest.entries) {
    if (entry.groupNumber == 0 || entry.missing || InScope(path, context.store.scopes())) continue;
    const auto verdict = ClassFromWord(entry.verdict);
    if (!verdict || KeepsRecordedContent(*verdict)) MarkHeld(groups, entry);
  }
}

// Reads each group's head once and reports the fewest members any group can still lose (its
// parity members less its slots no file holds: kept ones, unnamed ones and those of files gone
// or changed) and the groups whose file cannot be read or fails its check.
void ReportGroupLosses(const StorePaths& paths, const std::vector<GroupTally>& groups, Report& report) {
  GroupHeadFacts head;
  std::string error;
  int64_t unreadable = 0;
  std::optional<int64_t> fewest;
  for (const GroupTally& group : groups) {
    error.clear();
    if (!ReadGroupHeadFacts(paths.InStore(GroupFileName(group.number)), head, error)) {
      ++unreadable;
      continue;
    }
    int64_t lost = 0;
    for (size_t slot = 0; slot < head.slots.size(); ++slot) {
      const GroupSlotUse use = head.slots[slot];
      if (use == GroupSlotUse::kKept || (use == GroupSlotUse::kCurrent && !group.held.test(slot))) ++lost;
    }
    const int64_t left = std::max<int64_t>(0, static_cast<int64_t>(head.parityMembers) - lost);
    fewest = fewest ? std::min(*fewest, left) : left;
  }
  report.Fact("groups_unreadable", unreadable);
  if (fewest) report.Fact("group_losses_left_min", *fewest);
}

// Reports the bytes of every file in the store and their share of the tree's, the bytes its
// entries record.
void ReportStoreBytes(const StorePaths& paths, const Manifest& manifest, Report& report) {
  int64_t storeBytes = 0;
  ForEachFileUnder(paths.folder, paths.folder, [&](const std::string& name) {
    storeBytes += std::max<int64_t>(0, FileSize(paths.InStore(name)));
  });
  int64_t treeBytes = 0;
  for (const auto& [path, entry] : manifest.entries) {
    if (!entry.isSymlink) treeBytes += entry.size;
  }
  report.Fact("store_bytes", storeBytes);
  if (treeBytes > 0)
    report.Fact("store_share_percent", static_cast<int64_t>(std::llround(100.0 * static_cast<double>(storeBytes) /
                                                                         static_cast<double>(treeBytes))));
}

// Reports what the tree layer holds: its groups, the files placed in them, those still without
// a place and those too large for one, with how many members the groups can still lose.
void ReportTreeLayer(CommandContext& context) {
  const Manifest& manifest = context.store.manifest();
  int64_t grouped = 0;
  int64_t withoutGroup = 0;
  int64_t tooLarge = 0;
  for (const auto& [path, entry] : manifest.entries) {
    if (entry.groupNumber != 0) {
      ++grouped;
    } else if (entry.HasProtection() && !entry.isSymlink && !entry.missing && entry.size > 0) {
      ++(entry.segments ? tooLarge : withoutGroup);
    }
  }
  std::vector<GroupTally> groups = NamedGroups(manifest);
  MarkHeldSlots(context, groups);
  context.report.Fact("groups", static_cast<int64_t>(groups.size()));
  context.report.Fact("grouped_files", grouped);
  context.report.Fact("files_without_group", withoutGroup);
  context.report.Fact("too_large_to_restore", tooLarge);
  ReportGroupLosses(context.store.paths(), groups, context.report);
  ReportStoreBytes(context.store.paths(), manifest, context.report);
}

}  // namespace

std::unique_ptr<OwnOptions> NewStatusOptions() { return std::make_unique<StatusOptions>(); }

void Status(CommandContext& context) {
  Report& report = context.report;
  Manifest& manifest = context.store.manifest();
  StoreEvidence evidence = context.Evidence();
  FindMoves(context.tree, manifest, context.store.scopes(), false, evidence);
  uint64_t neverVerified = 0;
  int64_t oldest = 0;
  const auto withPrevious = [&](const std::string& path) {
    FileNote note = context.NoteFor(path);
    const auto found = manifest.entries.find(path);
    if (found != manifest.entries.end()) {
      for (const auto& name : found->second.PreviousNames())
        note.previous.push_back(std::string(kStoreFolderName) + "/" + name.Text());
    }
    return note;
  };
  for (auto& item : context.tree.items()) {
    context.ReportItem(item, item.fileClass, withPrevious(item.seen.path));
    if (!item.unchanged) continue;
    const int64_t checked = manifest.entries.at(item.seen.path).checkedAt;
    if (checked == 0) {
      ++neverVerified;
    } else if (oldest == 0 || checked < oldest) {
      oldest = checked;
    }
  }
  for (const auto& path : context.tree.missing()) report.File(path, FileClass::Missing, withPrevious(path));
  report.Fact("never_verified", static_cast<int64_t>(neverVerified));
  if (oldest != 0) report.Fact("oldest_verification", oldest);
  // Every file has been verified since the oldest verification: that is the last time the
  // whole tree was covered.
  if (oldest != 0 && neverVerified == 0) report.Fact("last_full_coverage", oldest);
  report.Fact("backups", static_cast<int64_t>(context.tree.backups()));
  ReportTreeLayer(context);
}
