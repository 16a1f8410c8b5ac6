/*
 * Creates, reads, writes and replaces files through POSIX descriptors. A replacement keeps a fixed
 * order: the pieces go to the temporary, fsync puts them on the disk, rename swaps the name, and
 * the folder is flushed last; a rename before the fsync could leave the target's name on bytes a
 * crash has lost. An output file instead lives from CreateOutputFile to FinishOutputFile or
 * AbandonOutputFile, which both close the descriptor, so it must not be used after either.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/atomic_replace.h"

namespace {

// Reads errno, so it has to run before another system call can change it.
bool Fail(std::string& error, std::string_view what, const std::string& path) {
  error = std::string(what) + " " + path + ": " + std::strerror(errno);
  return false;
}

// The folder entry of a rename reaches the disk only when the folder itself is flushed.
void FlushFolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  // "a/b" gives "a" and a bare "b" gives "."; for "/b" the slash is at 0 and one character is
  // kept, so the root does not become an empty name.
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  const int descriptor = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The flush is best effort: by now the rename has taken effect, so callers are not told of a
  // failure here.
  if (descriptor < 0) return;
  fsync(descriptor);
  close(descriptor);
}

}  // namespace

OutputFile CreateOutputFile(const std::string& path, std::string& error) {
  const int descriptor = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  // On failure the descriptor is already -1, the value that stands for no file.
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
    // pread leaves the file position alone, so `total` has to advance the offset: after 100 bytes
    // got at 4096, the next read starts at 4196.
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
      // A write that takes nothing sets no errno; EIO gives the message a reason, and returning
      // keeps the loop from spinning.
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
  // Extending past the last byte written gives zeros, so a tail left unwritten still counts in the
  // size.
  bool finished = ftruncate(descriptor, static_cast<off_t>(size)) == 0;
  if (!finished) error = std::strerror(errno);
  // The close runs even after a failed ftruncate, whose error is then kept; an interrupted close
  // counts as done.
  if (close(descriptor) != 0 && finished && errno != EINTR) {
    error = std::strerror(errno);
    finished = false;
  }
  return finished;
}

void AbandonOutputFile(OutputFile file) { close(static_cast<int>(file)); }

bool WriteFileAtomically(const std::string& temporary, const std::string& target, const PieceSource& nextPiece,
                         std::string& error) {
  // O_TRUNC empties a temporary left by an earlier run.
  const int descriptor = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (descriptor < 0) return Fail(error, "cannot create", temporary);
  for (std::string_view piece = nextPiece(); !piece.empty(); piece = nextPiece()) {
    size_t done = 0;
    while (done < piece.size()) {
      const ssize_t written = write(descriptor, piece.data() + done, piece.size() - done);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        // The message comes first because close and unlink may overwrite errno.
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

bool FlushPlacedFileToDisk(const std::string& path, std::string& error) {
  // Bytes before name: a failed file flush returns without touching the folder.
  if (!FlushFileToDisk(path, error)) return false;
  FlushFolderOf(path);
  return true;
}

bool CreateNewFile(const std::string& path, std::string& error) {
  const int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (descriptor < 0) return Fail(error, "cannot create", path);
  close(descriptor);
  return true;
}

bool FlushFileToDisk(const std::string& path, std::string& error) {
  const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return Fail(error, "cannot open", path);
  const bool flushed = fsync(descriptor) == 0;
  close(descriptor);
  return flushed || Fail(error, "cannot flush", path);
}
