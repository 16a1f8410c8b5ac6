#include "vok/tree_layer.h"

#include <algorithm>
#include <map>

#include "platform/stop_signals.h"
#include "vok/file_ops.h"
#include "vok/ranges/ranges.h"
#include "vok/tree_state.h"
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

namespace {

// Settles a small file its group did not take: it could not be read whole, or it changed.
void SmallFileLeftOut(Item& item, const std::string& root) {
  if (!StillAsSeen(root, item.seen.path, item.seen)) {
    item.fileClass = FileClass::ChangedDuringCheck;
    return;
  }
  item.fileClass = FileClass::Unreadable;
  item.message = "could not be read whole";
}

// The settings of a build of new groups in `store`.
GroupBuildSettings BuildSettingsOf(const StorePaths& paths, const LayerJoin& join) {
  GroupBuildSettings settings;
  settings.treeRoot = paths.root;
  settings.storeFolder = paths.folder;
  settings.dataSlots = join.dataSlots;
  settings.parityMembers = join.parityMembers;
  settings.threads = join.threads;
  settings.newNumber = [&paths] { return NewGroupNumber(paths); };
  settings.newTemporary = [&paths] { return paths.InStore(NewTemporaryName(paths, ".grp")); };
  settings.stop = [] { return StopSignalled(); };
  return settings;
}

// The groups of the store that name fewer members than a group of `dataSlots` holds, with the
// folders of those they name: where new members of their sizes go first.
std::vector<OpenGroup> OpenGroupsOf(const Manifest& manifest, uint32_t dataSlots) {
  std::map<uint64_t, OpenGroup> groups;
  for (const auto& [path, entry] : manifest.entries) {
    if (entry.groupNumber == 0) continue;
    OpenGroup& group = groups[entry.groupNumber];
    group.number = entry.groupNumber;
    const size_t slash = path.rfind('/');
    group.folders.push_back(slash == std::string::npos ? std::string() : path.substr(0, slash));
  }
  std::vector<OpenGroup> open;
  for (auto& [number, group] : groups) {
    if (group.folders.size() < dataSlots) open.push_back(std::move(group));
  }
  return open;
}

}  // namespace

std::string JoinTreeLayer(StoreHandle& store, Report& report, LayerJoin& join) {
  const Manifest& manifest = store.manifest();
  std::vector<LayerCandidate> candidates;
  std::vector<Item*> owners;
  for (Item& item : *join.items) {
    if (!WantsGroup(item, manifest)) continue;
    candidates.push_back({&item.seen, manifest.entries.at(item.seen.path).digest});
    owners.push_back(&item);
  }
  const size_t firstSmall = candidates.size();
  // A small file's content is what the read finds: no digest to hold it against yet.
  for (Item* item : join.smallFiles) {
    candidates.push_back({&item->seen, ""});
    owners.push_back(item);
  }
  if (candidates.empty()) return {};
  const StorePaths& paths = store.paths();
  std::vector<bool> taken(candidates.size(), false);
  std::string failure;
  GroupBuildSettings settings = BuildSettingsOf(paths, join);
  settings.openGroups = OpenGroupsOf(manifest, join.dataSlots);
  const std::vector<BuiltGroup> built = BuildGroups(settings, candidates);
  // A test may stop the run here: the groups are in place, no entry names them yet.
  AtRepairMoment("groups-written");
  for (const BuiltGroup& group : built) {
    if (group.end == GroupEnd::kFailed && failure.empty()) {
      report.Error("cannot keep a group of the tree layer in the store: " + group.error);
      failure = group.error;
    }
    if (group.end != GroupEnd::kWritten) continue;
    for (const JoinedMember& member : group.joined) {
      Item& item = *owners[member.candidate];
      if (member.candidate < firstSmall) {
        join.joined(item, group.number, member.slot);
      } else if (StillAsSeen(paths.root, item.seen.path, item.seen)) {
        join.smallJoined(item, member.digest, group.number, member.slot);
      } else {
        continue;
      }
      taken[member.candidate] = true;
    }
    store.MarkChanged();
  }
  // A small file of a group the store could not take, or that a stop left unwritten, was not
  // read: it stays to protect.
  const bool stopped = std::any_of(built.begin(), built.end(), [](const BuiltGroup& g) { return g.end == GroupEnd::kStopped; });
  for (size_t i = firstSmall; i < candidates.size(); ++i) {
    if (!taken[i] && failure.empty() && !stopped) SmallFileLeftOut(*owners[i], paths.root);
  }
  AtRepairMoment("groups-joined");
  return failure;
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
