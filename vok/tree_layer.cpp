#include "vok/tree_layer.h"

#include <algorithm>

#include "platform/stop_signals.h"
#include "vok/file_ops.h"
#include "vok/ranges/ranges.h"
#include "vok/undo.h"

namespace {

// True when the item's entry records the content the walk saw and has no group yet.
bool WantsGroup(const Item& item, const Manifest& manifest) {
  if (item.seen.kind != EntryKind::File || item.seen.size == 0 || NeedsSegments(item.seen.size)) return false;
  switch (item.fileClass) {
    case FileClass::Intact:
    case FileClass::Moved:
      break;
    case FileClass::New:
    case FileClass::Edited:
    case FileClass::ProtectionDamaged:
    // Rot taken as the new truth (--accept) is held as its content once it is protected again.
    case FileClass::Damaged:
    case FileClass::BeyondRepair:
      if (!item.protectedNow) return false;
      break;
    default:
      return false;
  }
  const auto found = manifest.entries.find(item.seen.path);
  if (found == manifest.entries.end()) return false;
  const ManifestEntry& entry = found->second;
  return entry.groupNumber == 0 && entry.HasProtection() && !entry.isSymlink && !entry.missing &&
         entry.size == item.seen.size && entry.modifiedNs == item.seen.modifiedNs && !entry.digest.empty();
}

// A group number whose file is not in the store.
uint64_t NewGroupNumber(const StorePaths& store) {
  for (;;) {
    const uint64_t number = NewTemporaryNumber(store, ".grp");
    if (number != 0 && !Exists(store.InStore(GroupFileName(number)))) return number;
  }
}

}  // namespace

void JoinTreeLayer(StoreHandle& store, Report& report, std::vector<Item>& items, unsigned threads) {
  Manifest& manifest = store.manifest();
  std::vector<LayerCandidate> candidates;
  for (const Item& item : items) {
    if (WantsGroup(item, manifest)) candidates.push_back({&item.seen, manifest.entries.at(item.seen.path).digest});
  }
  if (candidates.empty()) return;
  const StorePaths& paths = store.paths();
  GroupBuildSettings settings;
  settings.treeRoot = paths.root;
  settings.storeFolder = paths.folder;
  settings.dataSlots = kGroupDataSlots;
  settings.parityMembers = kGroupParityMembers;
  settings.threads = threads;
  settings.newNumber = [&] { return NewGroupNumber(paths); };
  settings.newTemporary = [&] { return paths.InStore(NewTemporaryName(paths, ".grp")); };
  settings.stop = [] { return StopSignalled(); };
  const std::vector<BuiltGroup> built = BuildGroups(settings, candidates);
  AtRepairMoment("groups-written");
  bool failed = false;
  for (const BuiltGroup& group : built) {
    if (!group.error.empty()) {
      if (!failed && group.error != "stopped") {
        report.Error("cannot keep a group of the tree layer in the store: " + group.error);
        failed = true;
      }
      continue;
    }
    for (const JoinedMember& member : group.joined) {
      const std::string& path = candidates[member.candidate].seen->path;
      ManifestEntry& entry = manifest.entries.at(path);
      entry.groupNumber = group.number;
      entry.groupSlot = member.slot;
      AppendJournal(paths, JournalRecordOf(path, entry));
    }
    store.MarkChanged();
  }
  AtRepairMoment("groups-joined");
}

void RemoveUnnamedGroups(const StorePaths& store, const Manifest& manifest) {
  std::vector<uint64_t> named;
  for (const auto& [path, entry] : manifest.entries) {
    if (entry.groupNumber != 0) named.push_back(entry.groupNumber);
  }
  std::sort(named.begin(), named.end());
  ForEachFileUnder(store.InStore("g"), store.folder, [&](const std::string& name) {
    const uint64_t number = GroupNumberOfName(name);
    if (number == 0 || !std::binary_search(named.begin(), named.end(), number)) RemoveIfPresent(store.InStore(name));
  });
}
