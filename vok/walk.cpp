#include "vok/walk.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "platform/tree_access.h"
#include "vok/backups.h"

namespace {

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Called for each name before it is looked into; true leaves the name (and a folder's
// contents) out.
using WalkFilter = std::function<bool(const TreeEntry& entry)>;

// What the walk tells of a folder that is no longer the one it listed.
constexpr char kChangedWhileWalked[] = "it changed while the tree was walked";

// One folder on the way from the walk's start down to the folder being looked at: its names,
// listed as it was entered, and its identity, by which it is told again on the way back up.
struct Level {
  std::string path;
  TreeEntry seen;
  std::vector<std::string> names;
  size_t next = 0;
};

// True when the held folder is the one `seen` describes.
bool IsFolder(const HeldFolder& folder, const TreeEntry& seen) {
  TreeEntry now;
  return folder.valid() && DescribeHeldFolder(folder, now) && SameFile(now, seen);
}

// Opens the folder of `level` again, on the way back up from `below`, one of its folders: by
// its ".." or else by its path from the root (a rename may have moved `below` elsewhere), and
// only when it is still the folder listed; an invalid folder, with a problem noted, otherwise.
HeldFolder ReopenLevel(const std::string& root, const HeldFolder& below, const Level& level,
                       std::vector<WalkProblem>& problems) {
  std::string error;
  if (below.valid()) {
    HeldFolder above = OpenFolderAbove(below, error);
    if (IsFolder(above, level.seen)) return above;
  }
  HeldFolder again = OpenFolderBeneath(root, level.path, error);
  if (IsFolder(again, level.seen)) return again;
  problems.push_back({level.path, kChangedWhileWalked});
  return HeldFolder();
}

// Appends every entry below the folder `start` (held as `folder`, described as `seen`), depth
// first in the order the system lists the names. One folder is held at a time and the levels
// are a list, not calls: a tree of any depth costs neither descriptors nor stack.
void WalkFolder(const std::string& root, HeldFolder folder, const std::string& start, const TreeEntry& seen,
                const WalkFilter& skip, std::vector<TreeEntry>& entries, std::vector<WalkProblem>& problems) {
  std::vector<Level> levels;
  HeldFolder held;
  const auto enter = [&](HeldFolder opened, const std::string& path, const TreeEntry& described) {
    Level level{path, described, {}, 0};
    std::string error;
    if (!ListNamesIn(opened, level.names, error)) {
      problems.push_back({path, error});
      return;
    }
    levels.push_back(std::move(level));
    held = std::move(opened);
  };
  enter(std::move(folder), start, seen);
  while (!levels.empty()) {
    if (levels.back().next == levels.back().names.size()) {
      levels.pop_back();
      if (levels.empty()) break;
      held = ReopenLevel(root, held, levels.back(), problems);
      // A folder that is no longer the one listed: its other names are not looked at.
      if (!held.valid()) levels.back().next = levels.back().names.size();
      continue;
    }
    Level& level = levels.back();
    const std::string name = level.names[level.next++];
    const std::string child = level.path.empty() ? name : level.path + "/" + name;
    std::string error;
    auto entry = DescribeIn(held, name, error);
    if (!entry) {
      // A name that vanished between the listing and the look is simply no longer there.
      if (!error.empty()) problems.push_back({child, error});
      continue;
    }
    entry->path = child;
    if (skip(*entry)) continue;
    if (entry->kind != EntryKind::Directory) {
      entries.push_back(std::move(*entry));
      continue;
    }
    HeldFolder below = OpenFolderIn(held, name, error);
    // Kept with the files, to be told apart once the walk is sorted.
    if (below.valid()) entries.push_back(*entry);
    if (!below.valid()) {
      problems.push_back({child, error});
    } else if (!IsFolder(below, *entry)) {
      problems.push_back({child, kChangedWhileWalked});
    } else {
      enter(std::move(below), child, *entry);
    }
  }
}

// Appends every entry under `start` (the whole tree for ""; `start` itself when it is not a
// folder), folders left out, and the names that failed to `problems`.
void WalkTree(const std::string& root, const std::string& start, const WalkFilter& skip,
              std::vector<TreeEntry>& entries, std::vector<WalkProblem>& problems) {
  std::string error;
  const auto first = DescribeEntry(root, start, error);
  if (!first) {
    problems.push_back({start, error.empty() ? "no such file or folder" : error});
    return;
  }
  if (first->kind != EntryKind::Directory) {
    if (!skip(*first)) entries.push_back(*first);
    return;
  }
  // A folder named as the scope is looked into, unless it is one no walk enters.
  if (!start.empty() && skip(*first)) return;
  HeldFolder folder;
  if (start.empty()) {
    folder = OpenFolderBeneath(root, "", error);
  } else if (const NameInFolder place = OpenParentBeneath(root, start, error); place.folder.valid()) {
    folder = OpenFolderIn(place.folder, place.name, error);
  }
  if (!folder.valid()) {
    problems.push_back({start, error});
  } else if (!IsFolder(folder, *first)) {
    problems.push_back({start, kChangedWhileWalked});
  } else {
    if (!start.empty()) entries.push_back(*first);
    WalkFolder(root, std::move(folder), start, *first, skip, entries, problems);
  }
}

}  // namespace

bool InScope(const std::string& path, const std::vector<std::string>& scopes) {
  for (const auto& scope : scopes) {
    if (scope.empty() || path == scope ||
        (path.size() > scope.size() && path.compare(0, scope.size(), scope) == 0 && path[scope.size()] == '/'))
      return true;
  }
  return false;
}

TreeScan ScanTree(const StorePaths& store, const std::vector<std::string>& scopes, size_t expectedEntries,
                  bool crossFileSystems) {
  TreeScan scan;
  std::vector<TreeEntry> entries;
  // A list grown by doubling holds up to three halves of a large tree at a moment.
  entries.reserve(expectedEntries + expectedEntries / 8 + 64);
  const auto rootEntry = DescribeEntry(store.root, "");
  const uint64_t rootDevice = rootEntry ? rootEntry->device : 0;
  const RecordedBackups backups = ReadRecordedBackups(store);
  const auto skip = [&](const TreeEntry& entry) {
    const std::string& path = entry.path;
    const bool isDirectory = entry.kind == EntryKind::Directory;
    if (isDirectory) {
      if (IsSystemFolder(store.InTree(path))) {
        scan.leftOut.push_back({path, "a folder of the system, never walked"});
        return true;
      }
      if (!crossFileSystems && rootEntry && entry.device != rootDevice) {
        scan.leftOut.push_back(
            {path, "another file system is mounted here; left out ('vok protect --cross-file-systems' enters it)"});
        return true;
      }
    }
    // Only a backup the store records, still leading to its file, is vok's: a name that looks
    // like one (made by a user, or by a vok that kept no record) is a file like any other.
    if (!isDirectory && EndsWith(path, kDamagedSuffix) && IsRecordedBackup(backups, entry)) {
      ++scan.backups;
      return true;
    }
    return IsVokOwnName(path, isDirectory);
  };
  if (IsSystemFolder(store.root)) {
    scan.leftOut.push_back({"", "a folder of the system, never walked"});
  } else {
    for (const auto& scope : scopes) WalkTree(store.root, scope, skip, entries, scan.problems);
  }
  // Overlapping scopes list a name twice; sorted, the first of several hard links is the same
  // name in every run.
  std::sort(entries.begin(), entries.end(), [](const TreeEntry& a, const TreeEntry& b) { return a.path < b.path; });
  entries.erase(std::unique(entries.begin(), entries.end(),
                            [](const TreeEntry& a, const TreeEntry& b) { return a.path == b.path; }),
                entries.end());
  std::map<std::pair<uint64_t, uint64_t>, std::string> firstNames;
  // Filtered in place: a second list of a large tree beside the manifest would cost as much
  // memory as the first.
  std::erase_if(entries, [&](TreeEntry& entry) {
    if (entry.kind == EntryKind::Directory) scan.folders.push_back(std::move(entry));
    if (entry.kind != EntryKind::File && entry.kind != EntryKind::Symlink) return true;
    if (entry.kind != EntryKind::File || entry.linkCount <= 1) return false;
    const auto [first, isFirst] = firstNames.try_emplace({entry.device, entry.inode}, entry.path);
    if (!isFirst) scan.otherNames.emplace_back(entry.path, first->second);
    return !isFirst;
  });
  scan.entries = std::move(entries);
  return scan;
}
