#pragma once
// The files of the tree as one run sees them: walked, each given its class from its stat and
// its entry, and the entries whose files are gone.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/tree_walk.h"
#include "vok/classes.h"
#include "vok/manifest.h"
#include "vok/report.h"
#include "vok/store.h"

// A text that few items ever get: it takes no room until it is set.
class SparseText {
 public:
  SparseText& operator=(std::string text) {
    value_ = text.empty() ? nullptr : std::make_unique<std::string>(std::move(text));
    return *this;
  }
  const std::string& str() const {
    static const std::string kNone;
    return value_ ? *value_ : kNone;
  }
  bool empty() const { return value_ == nullptr; }

 private:
  std::unique_ptr<std::string> value_;
};

// One file of the tree as this run sees it; what the walk saw stays in the walk's list, so
// that a large tree is not held twice.
struct Item {
  explicit Item(TreeEntry& entry) : seen(entry) {}
  TreeEntry& seen;
  FileClass fileClass = FileClass::Intact;
  bool unchanged = false;     // stat as recorded: its content may be checked
  bool checked = false;       // its content was checked in this run
  bool protectedNow = false;  // its protection was built and recorded in this run
  SparseText from;            // the entry a moved file takes over
  SparseText message;         // why, for the report
};

// The walk of the tree under the run's scopes and what it makes of each file.
class TreeState {
 public:
  // Looks at the tree under `scopes`: items for what is there, missing for what is gone.
  void Scan(const StorePaths& store, const Manifest& manifest, const std::vector<std::string>& scopes, Report& report);
  // Gives each item its class from its stat and its entry; `protecting` words the warning of a
  // size change with the time kept for a protect.
  void Classify(const Manifest& manifest, bool protecting, Report& report);

  std::vector<Item>& items() { return items_; }
  // The in-scope entries whose files are gone, not yet explained by a move.
  std::vector<std::string>& missing() { return missing_; }
  // The folders the walk went into, by path.
  const std::vector<TreeEntry>& folders() const { return folders_; }
  // The further names of files with several, each with the first name of its file, by path.
  const std::vector<std::pair<std::string, std::string>>& otherNames() const { return otherNames_; }
  // Backups of damaged originals the walk met.
  uint64_t backups() const { return backups_; }

 private:
  std::vector<TreeEntry> seen_;  // what the walk saw, never resized once items_ refer to it
  std::vector<Item> items_;
  std::vector<std::string> missing_;
  std::vector<TreeEntry> folders_;
  std::vector<std::pair<std::string, std::string>> otherNames_;
  uint64_t backups_ = 0;
};

// Records the folders `seen` under `scopes` in the manifest, and forgets a folder recorded there
// that is gone unless an entry beneath it is still recorded; the paths whose record changed.
std::vector<std::string> RecordFolders(Manifest& manifest, const std::vector<TreeEntry>& seen,
                                       const std::vector<std::string>& scopes);

// Records the further names `seen` under `scopes` in the manifest, and forgets one recorded there
// that is gone unless its file's entry is missing too (the two come back together); the names
// whose record changed.
std::vector<std::string> RecordOtherNames(Manifest& manifest,
                                          const std::vector<std::pair<std::string, std::string>>& seen,
                                          const std::vector<std::string>& scopes);

// True when the file at `path` under `root` still has the size, time and identity it had before.
bool StillAsSeen(const std::string& root, const std::string& path, const TreeEntry& before);

// The last name of a tree-relative path.
std::string NameOf(const std::string& path);
