#pragma once
// What an entry of a folder tree is, with its identity and times, told without following
// symbolic links (tree_access.h reaches the entries), and the conversion of vok's path strings
// to the system's path type.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

// What kind of thing a name leads to, as the system tells it without following links.
enum class EntryKind : uint8_t { File, Symlink, Directory, Other };

// One entry of a tree; `path` is relative to the tree's root with '/' between folders.
struct TreeEntry {
  std::string path;       // the name's bytes as the system gives them (UTF-8 on Windows)
  EntryKind kind = EntryKind::Other;
  bool ownerKnown = false; // the system tells owner and group as ids
  int64_t size = 0;
  int64_t modifiedNs = 0;  // last write, nanoseconds since 1970 where the system has them
  int64_t changedNs = 0;   // last change of content or metadata (the last write where unknown)
  uint64_t device = 0;     // device, or volume serial number
  uint64_t inode = 0;      // inode, or file index
  uint32_t mode = 0;       // permission bits (0 where the system has none)
  uint32_t linkCount = 1;  // hard links to the file
  uint32_t owner = 0;      // user id, where the system has one (ownerKnown)
  uint32_t group = 0;      // group id, where the system has one (ownerKnown)
  std::string linkTarget;  // for a symbolic link: what it points to
};

// Describes the name `relativePath` under `root` without following a link, its folder reached
// through held folders as OpenParentBeneath does ("" describes the folder `root` itself);
// nothing when the name is gone or a folder on the way is missing or a link (`error` left
// empty), or the system refuses to tell (`error` says why).
std::optional<TreeEntry> DescribeEntry(const std::string& root, const std::string& relativePath, std::string& error);

// DescribeEntry for a caller that needs no reason.
inline std::optional<TreeEntry> DescribeEntry(const std::string& root, const std::string& relativePath) {
  std::string error;
  return DescribeEntry(root, relativePath, error);
}

// True for a folder of the system's own view of itself (/proc, /sys, /dev and what lies in
// them), given by its absolute path: its names are no files to protect, and reading some of
// them never ends.
bool IsSystemFolder(const std::string& absolutePath);

// The system's path for a vok path string (bytes on POSIX, UTF-8 on Windows).
std::filesystem::path NativePath(const std::string& path);

// The vok path string of a system path ('/' between folders).
std::string PathString(const std::filesystem::path& path);
