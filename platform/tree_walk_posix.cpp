#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/tree_walk.h"

namespace {

std::string Joined(const std::string& root, const std::string& relative) {
  return relative.empty() ? root : root + "/" + relative;
}

TreeEntry EntryFromStat(const std::string& relative, const struct stat& info) {
  TreeEntry entry;
  entry.path = relative;
  if (S_ISREG(info.st_mode)) {
    entry.kind = EntryKind::File;
  } else if (S_ISLNK(info.st_mode)) {
    entry.kind = EntryKind::Symlink;
  } else if (S_ISDIR(info.st_mode)) {
    entry.kind = EntryKind::Directory;
  }
  entry.size = info.st_size;
  entry.modifiedNs = int64_t{info.st_mtim.tv_sec} * 1000000000 + info.st_mtim.tv_nsec;
  entry.changedNs = int64_t{info.st_ctim.tv_sec} * 1000000000 + info.st_ctim.tv_nsec;
  entry.device = info.st_dev;
  entry.inode = info.st_ino;
  entry.mode = info.st_mode & 07777;
  entry.linkCount = static_cast<uint32_t>(info.st_nlink);
  return entry;
}

std::optional<TreeEntry> Describe(const std::string& full, const std::string& relative, std::string& error) {
  struct stat info;
  if (lstat(full.c_str(), &info) != 0) {
    error = std::strerror(errno);
    return std::nullopt;
  }
  TreeEntry entry = EntryFromStat(relative, info);
  if (entry.kind == EntryKind::Symlink) {
    std::string target(static_cast<size_t>(info.st_size > 0 ? info.st_size : 4096), '\0');
    const ssize_t length = readlink(full.c_str(), target.data(), target.size());
    if (length >= 0) target.resize(static_cast<size_t>(length));
    entry.linkTarget = length >= 0 ? target : std::string();
  }
  return entry;
}

void WalkFolder(const std::string& root, const std::string& relative, const WalkFilter& skip,
                std::vector<TreeEntry>& entries, std::vector<WalkProblem>& problems) {
  const std::string full = Joined(root, relative);
  DIR* folder = opendir(full.c_str());
  if (folder == nullptr) {
    problems.push_back({relative, std::strerror(errno)});
    return;
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* item = readdir(folder)) {
    if (std::strcmp(item->d_name, ".") == 0 || std::strcmp(item->d_name, "..") == 0) continue;
    names.emplace_back(item->d_name);
  }
  closedir(folder);
  for (const std::string& name : names) {
    const std::string child = relative.empty() ? name : relative + "/" + name;
    std::string error;
    const auto entry = Describe(Joined(root, child), child, error);
    if (!entry) {
      // A name that vanished between the listing and the look is simply no longer there.
      if (error != std::strerror(ENOENT)) problems.push_back({child, error});
      continue;
    }
    if (skip(child, entry->kind == EntryKind::Directory)) continue;
    if (entry->kind == EntryKind::Directory) {
      WalkFolder(root, child, skip, entries, problems);
    } else {
      entries.push_back(*entry);
    }
  }
}

}  // namespace

void WalkTree(const std::string& root, const std::string& start, const WalkFilter& skip,
              std::vector<TreeEntry>& entries, std::vector<WalkProblem>& problems) {
  std::string error;
  const auto first = Describe(Joined(root, start), start, error);
  if (!first) {
    problems.push_back({start, error});
    return;
  }
  if (first->kind == EntryKind::Directory) {
    WalkFolder(root, start, skip, entries, problems);
  } else if (!skip(start, false)) {
    entries.push_back(*first);
  }
}

std::optional<TreeEntry> DescribeEntry(const std::string& root, const std::string& relativePath) {
  std::string error;
  return Describe(Joined(root, relativePath), relativePath, error);
}

std::filesystem::path NativePath(const std::string& path) { return std::filesystem::path(path); }

std::string PathString(const std::filesystem::path& path) { return path.generic_string(); }
