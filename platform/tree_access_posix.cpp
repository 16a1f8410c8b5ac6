#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/tree_access.h"

namespace {

bool Fail(std::string& error, std::string_view what, const std::string& name) {
  error = std::string(what) + " " + name + ": " + std::strerror(errno);
  return false;
}

int Descriptor(const HeldFolder& folder) { return static_cast<int>(folder.handle()); }

// Opens the next folder down; O_NOFOLLOW makes a link there fail with ELOOP (or ENOTDIR).
int OpenStep(int from, const std::string& component) {
  for (;;) {
    const int next = openat(from, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next >= 0 || errno != EINTR) return next;
  }
}

// The descriptor of the tree's root, opened once per thread and kept: every open of a file
// starts there, and opening the root by its path each time doubled the lookups of a scrub of
// small files. A root that is gone since (removed and made again under its name) is opened
// anew. Borrowed: the caller never closes it.
int RootDescriptor(const std::string& root) {
  struct Held {
    std::string root;
    int descriptor = -1;
    ~Held() {
      if (descriptor >= 0) close(descriptor);
    }
  };
  thread_local Held held;
  struct stat info;
  if (held.descriptor >= 0 && held.root == root && fstat(held.descriptor, &info) == 0 && info.st_nlink > 0)
    return held.descriptor;
  if (held.descriptor >= 0) close(held.descriptor);
  held.root = root;
  for (;;) {
    held.descriptor = open(root.empty() ? "." : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (held.descriptor >= 0 || errno != EINTR) break;
  }
  return held.descriptor;
}

// True when `relative` holds a ".." component, which no path of vok's holds.
bool HasWayUp(const std::string& relative) {
  return relative == ".." || relative.rfind("../", 0) == 0 || relative.find("/../") != std::string::npos ||
         (relative.size() >= 3 && relative.compare(relative.size() - 3, 3, "/..") == 0);
}

// Opens `relative` below `from` with `flags` in one lookup that follows no link and cannot leave
// `from` (openat2 with RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS), putting the descriptor or -1
// (errno set) in `opened`; false where that lookup is not to be had (a kernel before 5.6, a
// sandbox that refuses the call, a path longer than one lookup takes), leaving the walk by
// components to the caller. It spares a lookup per folder level on every open of a file.
bool OpenInOneLookup(int from, const std::string& relative, int flags, int& opened) {
  if (relative.empty() || relative.size() >= PATH_MAX || HasWayUp(relative)) return false;
  struct {
    uint64_t flags, mode, resolve;
  } how = {static_cast<uint64_t>(flags), 0, 0x08 /* RESOLVE_BENEATH */ | 0x04 /* RESOLVE_NO_SYMLINKS */};
  for (;;) {
    opened = static_cast<int>(syscall(SYS_openat2, from, relative.c_str(), &how, sizeof how));
    if (opened >= 0) return true;
    if (errno != EINTR) break;
  }
  // EAGAIN: a rename raced the lookup, which the walk by components settles.
  return !(errno == ENOSYS || errno == EPERM || errno == E2BIG || errno == EINVAL || errno == EAGAIN);
}

constexpr unsigned kRenameNoReplace = 1U << 0;  // RENAME_NOREPLACE
constexpr unsigned kRenameExchange = 1U << 1;   // RENAME_EXCHANGE

// renameat2 by its system call: glibc before 2.28 has no wrapper, and the call is what counts.
int RenameAt2(const HeldFolder& fromFolder, const std::string& from, const HeldFolder& toFolder, const std::string& to,
              unsigned flags) {
  return static_cast<int>(
      syscall(SYS_renameat2, Descriptor(fromFolder), from.c_str(), Descriptor(toFolder), to.c_str(), flags));
}

TreeEntry EntryOf(const struct stat& info) {
  TreeEntry entry;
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
  entry.owner = info.st_uid;
  entry.group = info.st_gid;
  entry.ownerKnown = true;
  return entry;
}

// Failures that mean this process may not read or keep an attribute, or the file system keeps
// none: what a normal user cannot carry over is left behind, as cp -a does.
bool IsRefusal(int number) { return number == EPERM || number == EACCES || number == ENOTSUP || number == ENODATA; }

// The names of the open file's extended attributes; false (errno set) when they cannot be listed.
bool AttributeNames(int file, std::vector<std::string>& names) {
  std::vector<char> list;
  for (;;) {
    const ssize_t needed = flistxattr(file, nullptr, 0);
    if (needed < 0) return false;
    list.resize(static_cast<size_t>(needed));
    const ssize_t got = needed == 0 ? 0 : flistxattr(file, list.data(), list.size());
    // The list grew between the two calls: ask again.
    if (got < 0 && errno == ERANGE) continue;
    if (got < 0) return false;
    list.resize(static_cast<size_t>(got));
    break;
  }
  names.clear();
  for (size_t start = 0; start < list.size();) {
    const size_t end = std::find(list.begin() + static_cast<std::ptrdiff_t>(start), list.end(), '\0') - list.begin();
    if (end > start) names.emplace_back(list.data() + start, end - start);
    start = end + 1;
  }
  return true;
}

// The value of one attribute of the open file; false (errno set) when it cannot be read.
bool AttributeValue(int file, const std::string& name, std::vector<char>& value) {
  for (;;) {
    const ssize_t needed = fgetxattr(file, name.c_str(), nullptr, 0);
    if (needed < 0) return false;
    value.resize(static_cast<size_t>(needed));
    const ssize_t got = needed == 0 ? 0 : fgetxattr(file, name.c_str(), value.data(), value.size());
    if (got < 0 && errno == ERANGE) continue;
    if (got < 0) return false;
    value.resize(static_cast<size_t>(got));
    return true;
  }
}

}  // namespace

HeldFolder& HeldFolder::operator=(HeldFolder&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) close(static_cast<int>(handle_));
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

HeldFolder::~HeldFolder() {
  if (handle_ != -1) close(static_cast<int>(handle_));
}

HeldFolder OpenFolderIn(const HeldFolder& folder, const std::string& name, std::string& error) {
  const int next = OpenStep(Descriptor(folder), name);
  if (next < 0) error = std::strerror(errno);
  return HeldFolder(next);
}

HeldFolder OpenFolderAbove(const HeldFolder& folder, std::string& error) {
  const int above = OpenStep(Descriptor(folder), "..");
  if (above < 0) error = std::strerror(errno);
  return HeldFolder(above);
}

bool ListNamesIn(const HeldFolder& folder, std::vector<std::string>& names, std::string& error) {
  // A copy of the descriptor for the listing, which closes it: the held folder stays open.
  const int copy = fcntl(Descriptor(folder), F_DUPFD_CLOEXEC, 0);
  DIR* listing = copy < 0 ? nullptr : fdopendir(copy);
  if (listing == nullptr) {
    error = std::strerror(errno);
    if (copy >= 0) close(copy);
    return false;
  }
  // The copy shares the held descriptor's position, which an earlier listing may have moved.
  rewinddir(listing);
  errno = 0;
  while (const dirent* item = readdir(listing)) {
    if (std::strcmp(item->d_name, ".") != 0 && std::strcmp(item->d_name, "..") != 0) names.emplace_back(item->d_name);
    errno = 0;
  }
  const int failure = errno;
  closedir(listing);
  if (failure != 0) {
    error = std::strerror(failure);
    return false;
  }
  return true;
}

HeldFolder OpenFolderBeneath(const std::string& root, const std::string& relative, std::string& error) {
  const int base = RootDescriptor(root);
  if (base < 0) {
    Fail(error, "cannot open", root);
    return HeldFolder();
  }
  int resolved = -1;
  if (OpenInOneLookup(base, relative, O_RDONLY | O_DIRECTORY | O_CLOEXEC, resolved)) {
    if (resolved < 0) {
      Fail(error, "cannot open", relative);
      return HeldFolder();
    }
    return HeldFolder(resolved);
  }
  int current = fcntl(base, F_DUPFD_CLOEXEC, 0);
  if (current < 0) {
    Fail(error, "cannot open", root);
    return HeldFolder();
  }
  std::vector<PathStep> steps;
  if (!StepsBeneath(relative, steps)) {
    errno = EINVAL;
    Fail(error, "cannot open", relative);
    close(current);
    return HeldFolder();
  }
  // One level at a time, with only the folder reached so far open: depth costs no descriptors,
  // and a path longer than the system's limit for one lookup still opens.
  for (const PathStep& step : steps) {
    const int next = OpenStep(current, step.name);
    if (next < 0) {
      Fail(error, "cannot open", relative.substr(0, step.end));
      close(current);
      return HeldFolder();
    }
    close(current);
    current = next;
  }
  return HeldFolder(current);
}

namespace {

// The flags of an open of a tree file: O_NONBLOCK, so that a FIFO planted at the name does not
// hang the open (KeepIfRegular refuses it).
int FileOpenFlags(FileAccess access) {
  return (access == FileAccess::ReadDenyWrite ? O_RDONLY : O_RDWR) | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
}

// The opened `descriptor` when it is a regular file, made blocking again; kNoFile (the
// descriptor closed, errno EINVAL) for anything else.
FileHandle KeepIfRegular(int descriptor, const std::string& name, std::string& error) {
  struct stat info;
  if (fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) {
    if (errno == 0 || S_ISDIR(info.st_mode) || !S_ISREG(info.st_mode)) errno = EINVAL;
    error = "cannot open " + name + ": not a regular file";
    close(descriptor);
    return kNoFile;
  }
  // Reads block again as reads of a file do.
  fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) & ~O_NONBLOCK);
  return descriptor;
}

}  // namespace

FileHandle OpenFileIn(const HeldFolder& folder, const std::string& name, FileAccess access, std::string& error) {
  int descriptor = -1;
  for (;;) {
    descriptor = openat(Descriptor(folder), name.c_str(), FileOpenFlags(access));
    if (descriptor >= 0 || errno != EINTR) break;
  }
  if (descriptor < 0) {
    Fail(error, "cannot open", name);
    return kNoFile;
  }
  return KeepIfRegular(descriptor, name, error);
}

FileHandle OpenFileBeneath(const std::string& root, const std::string& relative, FileAccess access,
                           std::string& error) {
  const int base = RootDescriptor(root);
  int descriptor = -1;
  if (base >= 0 && relative.find('/') != std::string::npos &&
      OpenInOneLookup(base, relative, FileOpenFlags(access), descriptor)) {
    if (descriptor < 0) {
      Fail(error, "cannot open", relative);
      return kNoFile;
    }
    return KeepIfRegular(descriptor, relative, error);
  }
  const NameInFolder place = OpenParentBeneath(root, relative, error);
  if (!place.folder.valid()) return kNoFile;
  return OpenFileIn(place.folder, place.name, access, error);
}

FileHandle OpenFileBeneath(const std::string& root, const std::string& relative, FileAccess access,
                           OpenFailure& failure, std::string& error) {
  const FileHandle file = OpenFileBeneath(root, relative, access, error);
  // The opens above leave the reason in errno: EINVAL where the name is no regular file, ELOOP
  // (EMLINK on some systems) where it is a link.
  const int reason = errno;
  const bool noFile = reason == ENOENT || reason == ENOTDIR || reason == ELOOP || reason == EMLINK ||
                      reason == EINVAL || reason == EISDIR || reason == ENXIO;
  failure = file != kNoFile ? OpenFailure::None : noFile ? OpenFailure::NoFile : OpenFailure::Refused;
  return file;
}

std::optional<TreeEntry> DescribeIn(const HeldFolder& folder, const std::string& name, std::string& error) {
  struct stat info;
  if (fstatat(Descriptor(folder), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    error = errno == ENOENT ? std::string() : std::strerror(errno);
    return std::nullopt;
  }
  TreeEntry entry = EntryOf(info);
  if (entry.kind == EntryKind::Symlink) {
    std::string target(static_cast<size_t>(info.st_size > 0 ? info.st_size : 4096), '\0');
    const ssize_t length = readlinkat(Descriptor(folder), name.c_str(), target.data(), target.size());
    entry.linkTarget = length >= 0 ? target.substr(0, static_cast<size_t>(length)) : std::string();
  }
  return entry;
}

std::optional<TreeEntry> DescribeEntry(const std::string& root, const std::string& relative, std::string& error) {
  error.clear();
  std::string reason;
  if (relative.empty()) {
    const HeldFolder held = OpenFolderBeneath(root, "", reason);
    TreeEntry entry;
    if (held.valid() && DescribeHeldFolder(held, entry)) return entry;
    error = errno == ENOENT ? std::string() : std::strerror(errno);
    return std::nullopt;
  }
  const NameInFolder place = OpenParentBeneath(root, relative, reason);
  if (!place.folder.valid()) {
    // A folder on the way that is gone, is no folder or is a link leads to no name of the tree.
    error = errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? std::string() : std::strerror(errno);
    return std::nullopt;
  }
  auto entry = DescribeIn(place.folder, place.name, error);
  if (entry) entry->path = relative;
  return entry;
}

bool DescribeOpenFile(FileHandle file, TreeEntry& entry) {
  struct stat info;
  if (fstat(static_cast<int>(file), &info) != 0) return false;
  entry = EntryOf(info);
  return true;
}

bool LinkIn(const HeldFolder& folder, const std::string& from, const std::string& to, std::string& error) {
  // Flag 0: a link at `from` is linked itself, never what it leads to.
  if (linkat(Descriptor(folder), from.c_str(), Descriptor(folder), to.c_str(), 0) != 0)
    return Fail(error, "cannot make", to);
  return true;
}

bool RenameIn(const HeldFolder& folder, const std::string& from, const std::string& to, std::string& error) {
  if (renameat(Descriptor(folder), from.c_str(), Descriptor(folder), to.c_str()) != 0)
    return Fail(error, "cannot rename to", to);
  return true;
}

ExchangeResult ExchangeIn(const HeldFolder& folder, const std::string& a, const std::string& b, std::string& error) {
  return ExchangeBetween(folder, a, folder, b, error);
}

ExchangeResult ExchangeBetween(const HeldFolder& folderA, const std::string& nameA, const HeldFolder& folderB,
                               const std::string& nameB, std::string& error) {
  if (RenameAt2(folderA, nameA, folderB, nameB, kRenameExchange) == 0) return ExchangeResult::Exchanged;
  // ENOSYS: a kernel before 3.15; EINVAL: a file system that cannot exchange (before 5.x, some).
  if (errno == ENOSYS || errno == EINVAL || errno == ENOTSUP) return ExchangeResult::Unsupported;
  Fail(error, "cannot exchange with", nameB);
  return ExchangeResult::Failed;
}

bool RenameBetween(const HeldFolder& fromFolder, const std::string& from, const HeldFolder& toFolder,
                   const std::string& to, std::string& error) {
  if (renameat(Descriptor(fromFolder), from.c_str(), Descriptor(toFolder), to.c_str()) != 0)
    return Fail(error, "cannot rename to", to);
  return true;
}

MoveResult MoveBetween(const HeldFolder& fromFolder, const std::string& from, const HeldFolder& toFolder,
                       const std::string& to, std::string& error) {
  if (RenameAt2(fromFolder, from, toFolder, to, kRenameNoReplace) == 0) return MoveResult::Moved;
  if (errno == EEXIST) return MoveResult::Taken;
  if (errno != ENOSYS && errno != EINVAL && errno != ENOTSUP) {
    Fail(error, "cannot move to", to);
    return MoveResult::Failed;
  }
  // No such rename here: a link, which never replaces, then the old name goes.
  if (linkat(Descriptor(fromFolder), from.c_str(), Descriptor(toFolder), to.c_str(), 0) != 0) {
    if (errno == EEXIST) return MoveResult::Taken;
    Fail(error, "cannot move to", to);
    return MoveResult::Failed;
  }
  if (unlinkat(Descriptor(fromFolder), from.c_str(), 0) != 0) {
    Fail(error, "cannot remove", from);
    return MoveResult::Failed;
  }
  return MoveResult::Moved;
}

FileHandle CreateFileIn(const HeldFolder& folder, const std::string& name, std::string& error) {
  int descriptor = -1;
  for (;;) {
    descriptor = openat(Descriptor(folder), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor >= 0 || errno != EINTR) break;
  }
  if (descriptor < 0) {
    Fail(error, "cannot create", name);
    return kNoFile;
  }
  return descriptor;
}

bool RemoveIn(const HeldFolder& folder, const std::string& name, std::string& error) {
  if (unlinkat(Descriptor(folder), name.c_str(), 0) != 0) return Fail(error, "cannot remove", name);
  return true;
}

void FlushFolder(const HeldFolder& folder) { fsync(Descriptor(folder)); }

bool SetTimeAndModeOf(FileHandle file, int64_t modifiedNs, uint32_t mode, std::string& error) {
  const int descriptor = static_cast<int>(file);
  const timespec times[2] = {{0, UTIME_OMIT},
                             {static_cast<time_t>(modifiedNs / 1000000000), static_cast<long>(modifiedNs % 1000000000)}};
  if (fchmod(descriptor, static_cast<mode_t>(mode)) != 0) return Fail(error, "cannot set the permissions of", "the file");
  if (futimens(descriptor, times) != 0) return Fail(error, "cannot set the time of", "the file");
  return true;
}

bool CopyOwnerAndAttributesOf(FileHandle originalFile, FileHandle targetFile, std::string& error) {
  const int original = static_cast<int>(originalFile);
  const int target = static_cast<int>(targetFile);
  struct stat info;
  if (fstat(original, &info) != 0) return Fail(error, "cannot read the owner of", "the file");
  // Only root may give a file away; an owner may still give it one of its own groups.
  if (fchown(target, info.st_uid, info.st_gid) != 0) {
    if (errno != EPERM) return Fail(error, "cannot set the owner of", "the repaired file");
    if (fchown(target, static_cast<uid_t>(-1), info.st_gid) != 0 && errno != EPERM)
      return Fail(error, "cannot set the group of", "the repaired file");
  }
  std::vector<std::string> names;
  if (!AttributeNames(original, names)) {
    return IsRefusal(errno) ? true : Fail(error, "cannot list the extended attributes of", "the file");
  }
  // What the new file got from its folder (a default ACL) and the original lacks goes, so that
  // the file is given the original's access and no more.
  std::vector<std::string> inherited;
  if (AttributeNames(target, inherited)) {
    for (const auto& name : inherited) {
      if (std::find(names.begin(), names.end(), name) == names.end()) fremovexattr(target, name.c_str());
    }
  }
  std::vector<char> value;
  for (const auto& name : names) {
    if (!AttributeValue(original, name, value)) {
      if (IsRefusal(errno)) continue;
      return Fail(error, "cannot read the extended attribute " + name + " of", "the file");
    }
    if (fsetxattr(target, name.c_str(), value.data(), value.size(), 0) != 0 && !IsRefusal(errno))
      return Fail(error, "cannot set the extended attribute " + name + " of", "the repaired file");
  }
  return true;
}

bool SetOwnerOf(FileHandle file, uint32_t owner, uint32_t group, std::string& error) {
  if (fchown(static_cast<int>(file), static_cast<uid_t>(owner), static_cast<gid_t>(group)) != 0)
    return Fail(error, "cannot set the owner of", "the file");
  return true;
}

bool CreateFolderIn(const HeldFolder& folder, const std::string& name, std::string& error) {
  // Closed to others until its recorded mode is set, after its contents.
  if (mkdirat(Descriptor(folder), name.c_str(), 0700) != 0) return Fail(error, "cannot create the folder", name);
  return true;
}

bool CreateSymlinkIn(const HeldFolder& folder, const std::string& name, const std::string& target, std::string& error) {
  if (symlinkat(target.c_str(), Descriptor(folder), name.c_str()) != 0) return Fail(error, "cannot make the link", name);
  return true;
}

bool SetLinkTimeAndOwnerIn(const HeldFolder& folder, const std::string& name, int64_t modifiedNs,
                           const std::optional<std::pair<uint32_t, uint32_t>>& owner, std::string& error) {
  const timespec times[2] = {{0, UTIME_OMIT},
                             {static_cast<time_t>(modifiedNs / 1000000000), static_cast<long>(modifiedNs % 1000000000)}};
  // The owner goes to what is held and seen to be a link: by its name, a file put there since
  // (a hard link to anyone's file) would be given away instead.
  const int link = openat(Descriptor(folder), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (link < 0) return Fail(error, "cannot open the link", name);
  struct stat info;
  const bool isLink = fstat(link, &info) == 0 && S_ISLNK(info.st_mode);
  if (!isLink) errno = EINVAL;
  const bool owned = isLink && (!owner || fchownat(link, "", static_cast<uid_t>(owner->first),
                                                   static_cast<gid_t>(owner->second), AT_EMPTY_PATH) == 0);
  const int reason = errno;
  close(link);
  errno = reason;
  if (!isLink) return Fail(error, "no longer a link:", name);
  if (!owned) return Fail(error, "cannot set the owner of", name);
  // AT_SYMLINK_NOFOLLOW: the link itself, never what it leads to; a time is all a swap since could get.
  if (utimensat(Descriptor(folder), name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    return Fail(error, "cannot set the time of", name);
  return true;
}

bool LinkBetween(const HeldFolder& fromFolder, const std::string& from, const HeldFolder& toFolder,
                 const std::string& to, std::string& error) {
  // Flag 0: a link at `from` is linked itself, never what it leads to.
  if (linkat(Descriptor(fromFolder), from.c_str(), Descriptor(toFolder), to.c_str(), 0) != 0)
    return Fail(error, "cannot make", to);
  return true;
}
