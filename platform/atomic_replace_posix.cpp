#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>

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

}  // namespace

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
