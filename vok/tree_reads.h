#pragma once
// Reading the files of a tree that other users may write: a file is opened through held folders
// from the root, following no link, and taken only when it is the file the walk saw there.

#include <optional>
#include <string>

#include "platform/files_platform.h"
#include "platform/tree_walk.h"

// A file of the tree as the walk saw it.
struct SeenFile {
  std::string root;                      // the tree's root
  std::string relative;                  // the file's path under it
  std::optional<FileIdentity> identity;  // what the walk saw at the name; none: whatever file is there
};

// The identity (device and inode, volume and file index) of what the walk saw.
inline FileIdentity IdentityOf(const TreeEntry& seen) { return {seen.device, seen.inode}; }

// True when `entry` is the file of `identity`.
inline bool HasIdentity(const TreeEntry& entry, const FileIdentity& identity) {
  return entry.device == identity.volume && entry.inode == identity.index;
}

// The file the walk saw as `seen` under `root`.
inline SeenFile SeenFileOf(const std::string& root, const TreeEntry& seen) { return {root, seen.path, IdentityOf(seen)}; }

// How opening a file the walk saw went.
enum class SeenOpen {
  Opened,   // the file is open, and it is the one the walk saw
  Changed,  // the name leads to another file, to a link or to nothing now: nothing was opened
  Failed,   // the system refused the file itself; `error` says why
};

// Opens the file for reading; `file` is set only when Opened. Messages name it `shown`.
SeenOpen OpenSeenFile(const SeenFile& seen, const std::string& shown, FileHandle& file, std::string& error);

// What vok says of a file whose name changed under a read.
std::string ChangedWhileRead(const std::string& shown);
