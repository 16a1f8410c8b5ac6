#pragma once
// Listing a folder tree with each entry's identity and times, without following symbolic
// links, and the conversion of vok's path strings to the system's path type.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// What kind of thing a name leads to, as the system tells it without following links.
enum class EntryKind { File, Symlink, Directory, Other };

// One entry of a tree; `path` is relative to the tree's root with '/' between folders.
struct TreeEntry {
  std::string path;       // the name's bytes as the system gives them (UTF-8 on Windows)
  EntryKind kind = EntryKind::Other;
  int64_t size = 0;
  int64_t modifiedNs = 0;  // last write, nanoseconds since 1970 where the system has them
  int64_t changedNs = 0;   // last change of content or metadata (the last write where unknown)
  uint64_t device = 0;     // device, or volume serial number
  uint64_t inode = 0;      // inode, or file index
  uint32_t mode = 0;       // permission bits (0 where the system has none)
  uint32_t linkCount = 1;  // hard links to the file
  std::string linkTarget;  // for a symbolic link: what it points to
};

// A name the walk could not list or describe, with the system's reason.
struct WalkProblem {
  std::string path;
  std::string message;
};

// Called for each name before it is listed; true leaves the name (and a folder's contents) out.
using WalkFilter = std::function<bool(const std::string& relativePath, bool isDirectory)>;

// Appends every entry under `root`/`start` (start "" for the whole tree; start itself when it is
// not a folder) to `entries`, folders left out, and the names that failed to `problems`.
void WalkTree(const std::string& root, const std::string& start, const WalkFilter& skip,
              std::vector<TreeEntry>& entries, std::vector<WalkProblem>& problems);

// Describes one name relative to `root` without following a link; nothing when it is gone.
std::optional<TreeEntry> DescribeEntry(const std::string& root, const std::string& relativePath);

// The system's path for a vok path string (bytes on POSIX, UTF-8 on Windows).
std::filesystem::path NativePath(const std::string& path);

// The vok path string of a system path ('/' between folders).
std::string PathString(const std::filesystem::path& path);
