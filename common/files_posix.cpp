/*
 * Carries out the file layer's primitives with POSIX descriptors, which callers hold as FileHandle
 * values. Failures come back only as kNoFile, -1, 0 or false; the callers decide whether to record
 * an error or end the run. Device and inode numbers identify a file, so different names for one
 * file compare equal.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "common/files_platform.h"

namespace {

int Descriptor(FileHandle file) { return static_cast<int>(file); }

int OpenFlags(FileAccess access) {
  switch (access) {
    // POSIX open has no sharing modes, so this denies nothing: other processes can still write to
    // the file.
    case FileAccess::ReadDenyWrite: return O_RDONLY;
    case FileAccess::ReadWriteShared: return O_RDWR;
    case FileAccess::CreateEmptyShared: return O_RDWR | O_CREAT | O_TRUNC;
  }
  return O_RDONLY;
}

}  // namespace

FileHandle OpenRegularFile(const char* name, FileAccess access) {
  // Opening without blocking keeps a FIFO from holding the run, and refusing devices keeps
  // the layer from writing to one or deleting it as an empty output.
  const int descriptor = open(name, OpenFlags(access) | O_NONBLOCK | O_CLOEXEC, 0666);
  if (descriptor < 0) return kNoFile;
  struct stat info;
  // Checking the descriptor rather than the name tests the very file that was opened.
  if (fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(descriptor);
    return kNoFile;
  }
  // Non-blocking mode was needed only for the open itself.
  fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) & ~O_NONBLOCK);
  return descriptor;
}

// An interrupted close counts as done: on Linux the descriptor is already released, and a retry
// could close another file that has taken its number.
bool CloseFileHandle(FileHandle file) { return close(Descriptor(file)) == 0 || errno == EINTR; }

// A short count means the end of the file: with 60 bytes left, a request for 100 gets 60, then 0,
// and returns 60. An error returns -1 even after some bytes have arrived.
int64_t ReadFromFile(FileHandle file, void* buffer, int64_t count) {
  auto* cursor = static_cast<uint8_t*>(buffer);
  int64_t moved = 0;
  // Short reads and interruptions go on until the count is read or the file ends.
  while (moved < count) {
    const ssize_t done = read(Descriptor(file), cursor + moved, static_cast<size_t>(count - moved));
    if (done < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (done == 0) break;
    moved += done;
  }
  return moved;
}

// After false, part of the buffer may already be in the file.
bool WriteToFile(FileHandle file, const void* buffer, int64_t count) {
  const auto* cursor = static_cast<const uint8_t*>(buffer);
  int64_t moved = 0;
  while (moved < count) {
    const ssize_t done = write(Descriptor(file), cursor + moved, static_cast<size_t>(count - moved));
    if (done < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write that takes nothing cannot finish.
    if (done == 0) return false;
    moved += done;
  }
  return true;
}

bool SeekFileHandle(FileHandle file, int64_t position) { return lseek(Descriptor(file), position, SEEK_SET) >= 0; }

int64_t SizeOfFile(FileHandle file) {
  struct stat info;
  if (fstat(Descriptor(file), &info) != 0) return -1;
  return info.st_size;
}

uint32_t LastWriteDosTime(FileHandle file) {
  struct stat info;
  if (fstat(Descriptor(file), &info) != 0) return 0;
  struct tm local;
  if (localtime_r(&info.st_mtime, &local) == nullptr) return 0;
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 become 2024 and 1.
  return PackDosTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

bool DeleteNamedFile(const char* name) { return unlink(name) == 0; }

bool IdentityOfOpenFile(FileHandle file, FileIdentity& identity) {
  struct stat info;
  if (fstat(Descriptor(file), &info) != 0) return false;
  identity = {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
  return true;
}

// stat follows symbolic links, as open does, so a link yields its target's identity.
bool IdentityOfNamedFile(const char* name, FileIdentity& identity) {
  struct stat info;
  if (stat(name, &info) != 0) return false;
  identity = {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
  return true;
}
