/*
 * Describes names with lstat, so a symbolic link is reported as itself, and lists folders with
 * opendir. DescribeEntry and ListFolder build the full name through Joined, where an empty
 * relative name means the root itself. A failed call hands back the text for errno, which must be
 * read before another call can change it.
 */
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

// Sockets, devices and pipes match no branch and keep the default EntryKind::Other.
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
  // The seconds are widened to 64 bits before the multiplication, so it cannot overflow a narrower
  // time type: 2 s and 5 ns give 2000000005.
  entry.modifiedNs = int64_t{info.st_mtim.tv_sec} * 1000000000 + info.st_mtim.tv_nsec;
  entry.changedNs = int64_t{info.st_ctim.tv_sec} * 1000000000 + info.st_ctim.tv_nsec;
  entry.device = info.st_dev;
  entry.inode = info.st_ino;
  // Drops the file type bits and keeps the permissions with set-user-ID, set-group-ID and sticky:
  // 0100644 becomes 0644.
  entry.mode = info.st_mode & 07777;
  entry.linkCount = static_cast<uint32_t>(info.st_nlink);
  return entry;
}

}  // namespace

std::optional<TreeEntry> DescribeEntry(const std::string& root, const std::string& relative, std::string& error) {
  const std::string full = Joined(root, relative);
  struct stat info;
  if (lstat(full.c_str(), &info) != 0) {
    // A name that vanished is simply no longer there; anything else is a reason.
    error = errno == ENOENT ? std::string() : std::strerror(errno);
    return std::nullopt;
  }
  TreeEntry entry = EntryFromStat(relative, info);
  if (entry.kind == EntryKind::Symlink) {
    // Some file systems, such as /proc, report size 0 for a link, so 4096 bytes are set aside
    // then.
    std::string target(static_cast<size_t>(info.st_size > 0 ? info.st_size : 4096), '\0');
    const ssize_t length = readlink(full.c_str(), target.data(), target.size());
    // readlink writes no terminating zero and returns the length it used, so the string is cut to
    // that.
    if (length >= 0) target.resize(static_cast<size_t>(length));
    entry.linkTarget = length >= 0 ? target : std::string();
  }
  return entry;
}

bool ListFolder(const std::string& root, const std::string& relative, std::vector<std::string>& names,
                std::string& error) {
  DIR* folder = opendir(Joined(root, relative).c_str());
  if (folder == nullptr) {
    error = std::strerror(errno);
    return false;
  }
  // Names are appended; what the caller already had in the vector stays.
  while (const dirent* item = readdir(folder)) {
    if (std::strcmp(item->d_name, ".") == 0 || std::strcmp(item->d_name, "..") == 0) continue;
    names.emplace_back(item->d_name);
  }
  closedir(folder);
  return true;
}

bool IsSystemFolder(const std::string& absolutePath) {
  // "//proc" is /proc too: a root of "/" joined to a name gives it.
  const size_t start = absolutePath.find_first_not_of('/');
  // A relative path, an empty one and a path of slashes alone are no system folder.
  if (start == 0 || start == std::string::npos) return false;
  // Built step by step: GCC 12 misreads a literal + temporary string here (-Wrestrict).
  std::string path = "/";
  path.append(absolutePath, start, std::string::npos);
  for (const char* folder : {"/proc", "/sys", "/dev"}) {
    const size_t length = std::strlen(folder);
    // The prefix must end the path or be followed by '/': "/dev/null" matches, "/devices" does
    // not.
    if (path.compare(0, length, folder) == 0 && (path.size() == length || path[length] == '/')) return true;
  }
  return false;
}

std::filesystem::path NativePath(const std::string& path) { return std::filesystem::path(path); }

std::string PathString(const std::filesystem::path& path) { return path.generic_string(); }
