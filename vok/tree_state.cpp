/*
 * Compares a tree on disk with its manifest, by what the file system says of each entry rather
 * than by reading file content. A scan turns what the walk found into items and collects the
 * recorded paths that are gone; classifying then gives each item a class from its manifest entry,
 * so it has to come after the scan. Both leave the manifest as it is. The free functions at the
 * end do write to it: they bring its folder and other-name records in line with a walk and return
 * the paths whose records were added, altered or dropped.
 */
#include "vok/tree_state.h"

#include <algorithm>
#include <map>

#include "vok/walk.h"

// Meant to run once per object: items_ and missing_ are appended to, not cleared first.
void TreeState::Scan(const StorePaths& store, const Manifest& manifest, const std::vector<std::string>& scopes, Report& report) {
  TreeScan scan = ScanTree(store, scopes, manifest.entries.size(), manifest.crossFileSystems);
  for (const auto& folder : scan.leftOut)
    report.Warning((folder.path.empty() ? store.root : DisplayPath(folder.path)) + ": " + folder.message);
  backups_ = scan.backups;
  folders_ = std::move(scan.folders);
  otherNames_ = std::move(scan.otherNames);
  seen_ = std::move(scan.entries);
  const size_t listed = seen_.size();
  seen_.reserve(listed + scan.problems.size());
  for (const auto& problem : scan.problems) {
    TreeEntry unlistable;
    unlistable.path = problem.path;
    seen_.push_back(std::move(unlistable));
  }
  items_.reserve(seen_.size());
  for (size_t i = 0; i < listed; ++i) items_.emplace_back(seen_[i]);
  // The scan comes sorted by path, so a search finds whether a path is there.
  const auto listedEnd = items_.end();
  // Searches only the listed items, which are sorted. It must not be called once the unlistable
  // ones are appended below: that ends the sorted order and invalidates listedEnd.
  const auto present = [&](const std::string& path) {
    const auto found = std::lower_bound(items_.begin(), listedEnd, path,
                                        [](const Item& item, const std::string& key) { return item.seen.path < key; });
    return found != listedEnd && found->seen.path == path;
  };
  std::vector<std::string> unlisted;
  for (const auto& problem : scan.problems) unlisted.push_back(problem.path);
  for (const auto& folder : scan.leftOut) unlisted.push_back(folder.path);
  // Entries inside a folder that could not be listed or was left out are not missing: nobody knows.
  for (auto& [path, recorded] : manifest.entries) {
    if (InScope(path, scopes) && !present(path) && !InScope(path, unlisted)) missing_.push_back(path);
  }
  // The entries of the problems follow the listed ones in seen_ in the same order: with 5 listed,
  // problem 0 is seen_[5].
  for (size_t i = 0; i < scan.problems.size(); ++i) {
    Item& item = items_.emplace_back(seen_[listed + i]);
    item.fileClass = FileClass::Unreadable;
    item.message = scan.problems[i].message;
  }
}

// `protecting` changes only the wording of a warning, not a class. Items the scan marked
// Unreadable keep that class, as their entries carry nothing but a path to compare.
void TreeState::Classify(const Manifest& manifest, bool protecting, Report& report) {
  for (auto& item : items_) {
    if (item.fileClass == FileClass::Unreadable) continue;
    const auto found = manifest.entries.find(item.seen.path);
    if (item.seen.kind == EntryKind::Symlink) {
      if (found == manifest.entries.end()) {
        item.fileClass = FileClass::New;
      } else {
        // A link is judged by its target alone, not its time. One whose entry is marked missing
        // counts as edited even when the target matches.
        item.fileClass = found->second.isSymlink && found->second.linkTarget == item.seen.linkTarget && !found->second.missing
                             ? FileClass::Intact
                             : FileClass::Edited;
      }
      continue;
    }
    if (found == manifest.entries.end() || !found->second.HasProtection()) {
      item.fileClass = FileClass::New;
      continue;
    }
    const ManifestEntry& recorded = found->second;
    // Either difference is enough. With 100 bytes at time 50 recorded, 100 bytes at time 40 is an
    // edit with the backwards warning, 90 bytes at time 50 one with the size warning, and 90 bytes
    // at time 60 one with neither.
    if (recorded.isSymlink || recorded.size != item.seen.size || recorded.modifiedNs != item.seen.modifiedNs) {
      item.fileClass = FileClass::Edited;
      if (!recorded.isSymlink && item.seen.modifiedNs < recorded.modifiedNs)
        report.Warning("the modification time of " + DisplayPath(item.seen.path) + " went backwards");
      // An edit moves the time; a size change without it is what rot or a tool that resets
      // times leaves, so the old content may be the one worth having.
      if (!recorded.isSymlink && item.seen.modifiedNs == recorded.modifiedNs)
        report.Warning("the size of " + DisplayPath(item.seen.path) +
                        " changed but its modification time did not, which rot or a tool that resets times does;" +
                        (protecting ? " its old protection is kept as its previous one until 'vok protect --prune'"
                                                       : " 'vok protect' keeps its old protection as its previous one"));
      continue;
    }
    item.unchanged = true;
    const auto verdict = ClassFromWord(recorded.verdict);
    // Matching size and time do not clear damage found earlier: a bad recorded verdict stays the
    // item's class. A word that names no class counts as intact.
    item.fileClass = verdict && IsBadVerdict(*verdict) ? *verdict : FileClass::Intact;
  }
}

// Looks at the path afresh. Device and inode are compared too, so that another file put at the
// name with the same size and time is not taken for the old one; a path that cannot be described
// gives false.
bool StillAsSeen(const std::string& root, const std::string& path, const TreeEntry& before) {
  const auto now = DescribeEntry(root, path);
  return now && now->kind == EntryKind::File && now->size == before.size && now->modifiedNs == before.modifiedNs &&
         now->device == before.device && now->inode == before.inode;
}

std::string NameOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// `seen` holds the folders of the walk. The result lists the dropped folders first, then the new
// or altered ones.
std::vector<std::string> RecordFolders(Manifest& manifest, const std::vector<TreeEntry>& seen,
                                       const std::vector<std::string>& scopes) {
  std::vector<std::string> changed;
  // The slash keeps siblings out: for "a" the search starts at "a/", past "a-b", and a first hit
  // such as "a0" fails the prefix test.
  const auto holdsEntries = [&](const std::string& folder) {
    const auto next = manifest.entries.lower_bound(folder + "/");
    return next != manifest.entries.end() && next->first.compare(0, folder.size() + 1, folder + "/") == 0;
  };
  // `seen` comes sorted by path, so a search finds whether a folder is there.
  const auto wasSeen = [&](const std::string& path) {
    const auto found = std::lower_bound(seen.begin(), seen.end(), path,
                                        [](const TreeEntry& entry, const std::string& key) { return entry.path < key; });
    return found != seen.end() && found->path == path;
  };
  std::erase_if(manifest.folders, [&](const auto& folder) {
    // A vanished folder keeps its record while the manifest still has entries under it; one
    // outside the scopes was not looked for, so its absence says nothing.
    const bool gone = InScope(folder.first, scopes) && !wasSeen(folder.first) && !holdsEntries(folder.first);
    if (gone) changed.push_back(folder.first);
    return gone;
  });
  for (const auto& folder : seen) {
    const FolderRecord record{.modifiedNs = folder.modifiedNs,
                              .mode = folder.mode,
                              .owner = folder.owner,
                              .group = folder.group,
                              .ownerKnown = folder.ownerKnown};
    const auto [place, added] = manifest.folders.try_emplace(folder.path, record);
    FolderRecord& recorded = place->second;
    // Compared before the assignment below overwrites the old values.
    const bool same = recorded.modifiedNs == record.modifiedNs && recorded.mode == record.mode &&
                      recorded.owner == record.owner && recorded.group == record.group &&
                      recorded.ownerKnown == record.ownerKnown;
    if (added || !same) changed.push_back(folder.path);
    recorded = record;
  }
  return changed;
}

// Each pair of `seen` is another name and the path of the file it belongs to, which is the key
// looked up in the entries.
std::vector<std::string> RecordOtherNames(Manifest& manifest,
                                          const std::vector<std::pair<std::string, std::string>>& seen,
                                          const std::vector<std::string>& scopes) {
  std::vector<std::string> changed;
  const std::map<std::string, std::string> now(seen.begin(), seen.end());
  std::erase_if(manifest.otherNames, [&](const auto& name) {
    const auto entry = manifest.entries.find(name.second);
    // A name that is gone is still kept while its file's entry is marked missing; when that entry
    // does not exist at all, the name is dropped.
    const bool keep = !InScope(name.first, scopes) || now.count(name.first) > 0 ||
                      (entry != manifest.entries.end() && entry->second.missing);
    if (!keep) changed.push_back(name.first);
    return !keep;
  });
  for (const auto& [name, first] : seen) {
    // Only a name of a file the manifest has an entry for can be made again from it.
    if (manifest.entries.count(first) == 0) continue;
    const auto [place, added] = manifest.otherNames.try_emplace(name, first);
    // Only a new name or one that now belongs to another path is reported: "b" recorded for "a"
    // and seen for "c" is updated and listed.
    if (!added && place->second == first) continue;
    place->second = first;
    changed.push_back(name);
  }
  return changed;
}
