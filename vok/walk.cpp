#include "vok/walk.h"

#include <algorithm>
#include <functional>
#include <set>

#include "vok/backups.h"

namespace {

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Called for each name before it is looked into; true leaves the name (and a folder's
// contents) out.
using WalkFilter = std::function<bool(const TreeEntry& entry)>;

void WalkFolder(const std::string& root, const std::string& relative, const WalkFilter& skip,
                std::vector<TreeEntry>& entries, std::vector<WalkProblem>& problems) {
  std::vector<std::string> names;
  std::string error;
  if (!ListFolder(root, relative, names, error)) {
    problems.push_back({relative, error});
    return;
  }
  for (const std::string& name : names) {
    const std::string child = relative.empty() ? name : relative + "/" + name;
    const auto entry = DescribeEntry(root, child, error);
    if (!entry) {
      // A name that vanished between the listing and the look is simply no longer there.
      if (!error.empty()) problems.push_back({child, error});
      continue;
    }
    if (skip(*entry)) continue;
    if (entry->kind == EntryKind::Directory) {
      WalkFolder(root, child, skip, entries, problems);
    } else {
      entries.push_back(*entry);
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
  if (first->kind == EntryKind::Directory) {
    // A folder named as the scope is looked into, unless it is one no walk enters.
    if (!start.empty() && skip(*first)) return;
    WalkFolder(root, start, skip, entries, problems);
  } else if (!skip(*first)) {
    entries.push_back(*first);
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
  std::set<std::pair<uint64_t, uint64_t>> seenFiles;
  // Filtered in place: a second list of a large tree beside the manifest would cost as much
  // memory as the first.
  std::erase_if(entries, [&](const TreeEntry& entry) {
    if (entry.kind != EntryKind::File && entry.kind != EntryKind::Symlink) return true;
    return entry.kind == EntryKind::File && entry.linkCount > 1 && !seenFiles.insert({entry.device, entry.inode}).second;
  });
  scan.entries = std::move(entries);
  return scan;
}
