#pragma once
// One look at the files of a protected tree: what is there, what could not be looked at,
// and vok's own files left out.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/tree_walk.h"
#include "vok/store.h"

// A name the walk could not list or describe, with the system's reason.
struct WalkProblem {
  std::string path;
  std::string message;
};

// What one look at the tree found.
struct TreeScan {
  std::vector<TreeEntry> entries;     // files and symbolic links by path; a file with several names once
  std::vector<WalkProblem> problems;  // names the system would not list or describe
  uint64_t backups = 0;               // NAME.vok-damaged files left by repairs
  // Folders left out whole: another file system mounted inside the tree, or a system folder.
  std::vector<WalkProblem> leftOut;
  std::vector<TreeEntry> folders;     // the folders walked into, by path; never the root
  // The further names of files with several: each name and the first name of its file, by path.
  std::vector<std::pair<std::string, std::string>> otherNames;
};

// Looks at every name under the scopes (paths relative to the root, "" for all of it),
// leaving out the store and vok's backups;
// `expectedEntries` (the manifest's count) sizes the list once instead of growing it. The
// walk stays on the root's file system unless `crossFileSystems`, and never enters a system
// folder.
TreeScan ScanTree(const StorePaths& store, const std::vector<std::string>& scopes, size_t expectedEntries,
                  bool crossFileSystems);

// True when the path is one of the scopes or lies inside one.
bool InScope(const std::string& path, const std::vector<std::string>& scopes);
