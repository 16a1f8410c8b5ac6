#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

#include "platform/atomic_replace.h"

namespace {

bool Fail(std::string& error, std::string_view what, const std::string& path) {
  error = std::string(what) + " " + path + ": " + std::strerror(errno);
  return false;
}

// The folder entry of a rename reaches the disk only when the folder itself is flushed.
void FlushFolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  const int descriptor = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) return;
  fsync(descriptor);
  close(descriptor);
}

// Failures that mean this process may not read or keep an attribute, or the file system keeps
// none: what a normal user cannot carry over is left behind, as cp -a does.
bool IsRefusal(int number) { return number == EPERM || number == EACCES || number == ENOTSUP || number == ENODATA; }

// The names of the file's extended attributes; false (errno set) when they cannot be listed.
bool AttributeNames(const std::string& path, std::vector<std::string>& names) {
  std::vector<char> list;
  for (;;) {
    const ssize_t needed = listxattr(path.c_str(), nullptr, 0);
    if (needed < 0) return false;
    list.resize(static_cast<size_t>(needed));
    const ssize_t got = needed == 0 ? 0 : listxattr(path.c_str(), list.data(), list.size());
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

// The value of one attribute; false (errno set) when it cannot be read.
bool AttributeValue(const std::string& path, const std::string& name, std::vector<char>& value) {
  for (;;) {
    const ssize_t needed = getxattr(path.c_str(), name.c_str(), nullptr, 0);
    if (needed < 0) return false;
    value.resize(static_cast<size_t>(needed));
    const ssize_t got = needed == 0 ? 0 : getxattr(path.c_str(), name.c_str(), value.data(), value.size());
    if (got < 0 && errno == ERANGE) continue;
    if (got < 0) return false;
    value.resize(static_cast<size_t>(got));
    return true;
  }
}

}  // namespace

bool CopyOwnerAndAttributes(const std::string& original, const std::string& target, std::string& error) {
  struct stat info;
  if (stat(original.c_str(), &info) != 0) return Fail(error, "cannot read the owner of", original);
  // Only root may give a file away; an owner may still give it one of its own groups.
  if (chown(target.c_str(), info.st_uid, info.st_gid) != 0) {
    if (errno != EPERM) return Fail(error, "cannot set the owner of", target);
    if (chown(target.c_str(), static_cast<uid_t>(-1), info.st_gid) != 0 && errno != EPERM)
      return Fail(error, "cannot set the group of", target);
  }
  std::vector<std::string> names;
  if (!AttributeNames(original, names)) {
    return IsRefusal(errno) ? true : Fail(error, "cannot list the extended attributes of", original);
  }
  // What the new file got from its folder (a default ACL) and the original lacks goes, so that
  // the file is given the original's access and no more.
  std::vector<std::string> inherited;
  if (AttributeNames(target, inherited)) {
    for (const auto& name : inherited) {
      if (std::find(names.begin(), names.end(), name) == names.end()) removexattr(target.c_str(), name.c_str());
    }
  }
  std::vector<char> value;
  for (const auto& name : names) {
    if (!AttributeValue(original, name, value)) {
      if (IsRefusal(errno)) continue;
      return Fail(error, ("cannot read the extended attribute " + name + " of"), original);
    }
    if (setxattr(target.c_str(), name.c_str(), value.data(), value.size(), 0) != 0 && !IsRefusal(errno))
      return Fail(error, ("cannot set the extended attribute " + name + " of"), target);
  }
  return true;
}

OutputFile CreateOutputFile(const std::string& path, std::string& error) {
  const int descriptor = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (descriptor < 0) Fail(error, "cannot create", path);
  return descriptor;
}

int64_t AllocationBlockSize(OutputFile file) {
  struct stat info;
  // st_blksize is the size the file system allocates in on the common ones (ext4, xfs, btrfs,
  // tmpfs); a size it does not give leaves whole pages as the unit.
  if (fstat(static_cast<int>(file), &info) != 0 || info.st_blksize <= 0) return 4096;
  return info.st_blksize;
}

int64_t ReadOutputAt(OutputFile file, int64_t offset, void* buffer, size_t count) {
  auto* cursor = static_cast<char*>(buffer);
  int64_t total = 0;
  while (count > 0) {
    const ssize_t got = pread(static_cast<int>(file), cursor, count, static_cast<off_t>(offset + total));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    cursor += got;
    count -= static_cast<size_t>(got);
    total += got;
  }
  return total;
}

bool WriteOutputAt(OutputFile file, int64_t offset, const void* bytes, size_t count, std::string& error) {
  const auto* cursor = static_cast<const char*>(bytes);
  while (count > 0) {
    const ssize_t written = pwrite(static_cast<int>(file), cursor, count, static_cast<off_t>(offset));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      if (written == 0) errno = EIO;
      error = std::strerror(errno);
      return false;
    }
    cursor += written;
    offset += written;
    count -= static_cast<size_t>(written);
  }
  return true;
}

bool FinishOutputFile(OutputFile file, int64_t size, std::string& error) {
  const int descriptor = static_cast<int>(file);
  bool finished = ftruncate(descriptor, static_cast<off_t>(size)) == 0;
  if (!finished) error = std::strerror(errno);
  if (close(descriptor) != 0 && finished && errno != EINTR) {
    error = std::strerror(errno);
    finished = false;
  }
  return finished;
}

void AbandonOutputFile(OutputFile file) { close(static_cast<int>(file)); }

bool WriteFileAtomically(const std::string& temporary, const std::string& target, const PieceSource& nextPiece,
                         std::string& error) {
  const int descriptor = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (descriptor < 0) return Fail(error, "cannot create", temporary);
  for (std::string_view piece = nextPiece(); !piece.empty(); piece = nextPiece()) {
    size_t done = 0;
    while (done < piece.size()) {
      const ssize_t written = write(descriptor, piece.data() + done, piece.size() - done);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        Fail(error, "cannot write", temporary);
        close(descriptor);
        unlink(temporary.c_str());
        return false;
      }
      done += static_cast<size_t>(written);
    }
  }
  if (fsync(descriptor) != 0 || close(descriptor) != 0) {
    Fail(error, "cannot flush", temporary);
    unlink(temporary.c_str());
    return false;
  }
  if (!ReplaceByRename(temporary, target, error)) {
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

bool ReplaceByRename(const std::string& from, const std::string& to, std::string& error) {
  if (rename(from.c_str(), to.c_str()) != 0) return Fail(error, "cannot rename to", to);
  FlushFolderOf(to);
  return true;
}

bool KeepBackupName(const std::string& original, const std::string& backup, std::string& error) {
  if (link(original.c_str(), backup.c_str()) == 0) return true;
  if (errno == EEXIST) return Fail(error, "cannot keep", backup);
  // File systems without hard links get a copy instead, made only where nothing is.
  std::error_code failure;
  std::filesystem::copy_file(original, backup, std::filesystem::copy_options::none, failure);
  if (!failure) return true;
  error = "cannot keep " + backup + ": " + failure.message();
  return false;
}

bool CreateNewFile(const std::string& path, std::string& error) {
  const int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (descriptor < 0) return Fail(error, "cannot create", path);
  close(descriptor);
  return true;
}

bool CopyTimeAndMode(const std::string& target, int64_t modifiedNs, uint32_t mode, std::string& error) {
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(modifiedNs / 1000000000), static_cast<long>(modifiedNs % 1000000000)}};
  if (chmod(target.c_str(), static_cast<mode_t>(mode)) != 0) return Fail(error, "cannot set permissions of", target);
  if (utimensat(AT_FDCWD, target.c_str(), times, 0) != 0) return Fail(error, "cannot set the time of", target);
  return true;
}

bool FlushFileToDisk(const std::string& path, std::string& error) {
  const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return Fail(error, "cannot open", path);
  const bool flushed = fsync(descriptor) == 0;
  close(descriptor);
  return flushed || Fail(error, "cannot flush", path);
}
