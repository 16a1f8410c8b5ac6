#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "platform/files_platform.h"

namespace {

int Descriptor(FileHandle file) { return static_cast<int>(file); }

int OutputFailure = 0;

thread_local int ReadFailure = 0;

// Keeps errno as the output's failure; false, for the caller to return.
bool KeepOutputFailure() {
  OutputFailure = errno;
  return false;
}

int OpenFlags(FileAccess access) {
  switch (access) {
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
  if (fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(descriptor);
    return kNoFile;
  }
  // O_NONBLOCK stays: it changes nothing for a regular file, and clearing it would cost two
  // system calls on every open of a run that opens thousands of files.
  return descriptor;
}

FileHandle OpenRegularFileByUtf8Path(const char* path, FileAccess access) { return OpenRegularFile(path, access); }

bool CloseFileHandle(FileHandle file) { return close(Descriptor(file)) == 0 || errno == EINTR; }

int64_t ReadFromFile(FileHandle file, void* buffer, int64_t count) {
  auto* cursor = static_cast<uint8_t*>(buffer);
  int64_t moved = 0;
  // Short reads and interruptions go on until the count is read or the file ends.
  while (moved < count) {
    const ssize_t done = read(Descriptor(file), cursor + moved, static_cast<size_t>(count - moved));
    if (done < 0) {
      if (errno == EINTR) continue;
      ReadFailure = errno;
      return -1;
    }
    if (done == 0) break;
    moved += done;
  }
  return moved;
}

int LastReadFailure() { return ReadFailure; }

bool IsMediaReadError(int systemCode) {
  // EIO is what a disk's unreadable sector gives; a device that is gone or a checksum the file
  // system found wrong on its own blocks read the same way.
  return systemCode == EIO || systemCode == ENXIO || systemCode == EBADMSG || systemCode == ENODATA;
}

bool WriteToFile(FileHandle file, const void* buffer, int64_t count) {
  const auto* cursor = static_cast<const uint8_t*>(buffer);
  int64_t moved = 0;
  while (moved < count) {
    const ssize_t done = write(Descriptor(file), cursor + moved, static_cast<size_t>(count - moved));
    if (done < 0) {
      if (errno == EINTR) continue;
      return KeepOutputFailure();
    }
    // A write that takes nothing cannot finish: the disk is full.
    if (done == 0) {
      errno = ENOSPC;
      return KeepOutputFailure();
    }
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

bool SetFileLength(FileHandle file, int64_t length) { return ftruncate(Descriptor(file), length) == 0; }

uint32_t LastWriteDosTime(FileHandle file) {
  struct stat info;
  if (fstat(Descriptor(file), &info) != 0) return 0;
  struct tm local;
  if (localtime_r(&info.st_mtime, &local) == nullptr) return 0;
  return PackDosTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

bool DeleteNamedFile(const char* name) { return unlink(name) == 0; }

int LastOutputFailure() { return OutputFailure; }

void ForgetOutputFailure() { OutputFailure = 0; }

bool IdentityOfOpenFile(FileHandle file, FileIdentity& identity) {
  struct stat info;
  if (fstat(Descriptor(file), &info) != 0) return false;
  identity = {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
  return true;
}

bool IdentityOfNamedFile(const char* name, FileIdentity& identity) {
  struct stat info;
  if (stat(name, &info) != 0) return false;
  identity = {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
  return true;
}

namespace {

// The partial output of this run. The name is written before the flag is raised and the
// flag lowered before the name changes, with the ending signals held meanwhile, so that a
// signal handler reads a whole name or none.
char PartialName[PATH_MAX + 64];
char PartialTarget[PATH_MAX];
volatile sig_atomic_t PartialLive = 0;

// Holds the signals whose handlers remove the partial file while its record changes.
class EndingSignalsHeld {
 public:
  EndingSignalsHeld() {
    sigset_t ending;
    sigemptyset(&ending);
    for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaddset(&ending, signalNumber);
    sigprocmask(SIG_BLOCK, &ending, &previous_);
  }
  ~EndingSignalsHeld() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }
  EndingSignalsHeld(const EndingSignalsHeld&) = delete;
  EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;

 private:
  sigset_t previous_;
};

// The name the output finally replaces: through a symbolic link, the file it leads to, so
// that a link the user made keeps leading to the output.
bool ResolveTarget(const char* finalName, char (&target)[PATH_MAX]) {
  struct stat info;
  if (lstat(finalName, &info) == 0 && S_ISLNK(info.st_mode) && realpath(finalName, target) != nullptr) return true;
  if (std::strlen(finalName) >= sizeof target) return false;
  std::strcpy(target, finalName);
  return true;
}

void FlushFolderOf(const char* name) {
  const char* slash = std::strrchr(name, '/');
  char folder[PATH_MAX];
  if (slash == nullptr) {
    std::strcpy(folder, ".");
  } else if (slash == name) {
    std::strcpy(folder, "/");
  } else {
    const size_t length = static_cast<size_t>(slash - name);
    std::memcpy(folder, name, length);
    folder[length] = '\0';
  }
  const int descriptor = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) return;
  // Some file systems cannot flush a folder; the rename has happened either way.
  fsync(descriptor);
  close(descriptor);
}

}  // namespace

FileHandle CreatePartialFile(const char* finalName) {
  DiscardPartialFile();
  // A name without a last part names no file; its partial file would land in a folder.
  const size_t nameLength = std::strlen(finalName);
  if (nameLength == 0 || finalName[nameLength - 1] == '/') return kNoFile;
  char target[PATH_MAX];
  if (!ResolveTarget(finalName, target)) return kNoFile;
  struct stat existing;
  const bool replaces = stat(target, &existing) == 0 && S_ISREG(existing.st_mode);
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  unsigned long salt = static_cast<unsigned long>(now.tv_nsec) ^ static_cast<unsigned long>(now.tv_sec) << 20;
  for (int attempt = 0; attempt < 64; ++attempt) {
    char name[sizeof PartialName];
    salt = salt * 6364136223846793005UL + 1442695040888963407UL;
    const int length = std::snprintf(name, sizeof name, "%s.%ld-%06lx%s", target, static_cast<long>(getpid()),
                                     (salt >> 40) & 0xffffff, kPartialFileSuffix);
    if (length < 0 || static_cast<size_t>(length) >= sizeof name) return kNoFile;
    const EndingSignalsHeld held;
    const int descriptor = open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (descriptor >= 0) {
      if (replaces) fchmod(descriptor, existing.st_mode & 07777);
      std::strcpy(PartialName, name);
      std::strcpy(PartialTarget, target);
      PartialLive = 1;
      return descriptor;
    }
    if (errno != EEXIST) {
      KeepOutputFailure();
      return kNoFile;
    }
  }
  return kNoFile;
}

bool FlushFileToDisk(FileHandle file) {
  while (fsync(Descriptor(file)) != 0) {
    if (errno != EINTR) return KeepOutputFailure();
  }
  return true;
}

void StartWritingToDisk(FileHandle file) {
  sync_file_range(Descriptor(file), 0, 0, SYNC_FILE_RANGE_WRITE);
}

bool CommitPartialFile() {
  // The signals stay open here: one that comes before the rename must still find the
  // partial file to remove; one that comes after it finds nothing left to remove.
  if (!PartialLive) return false;
  if (rename(PartialName, PartialTarget) != 0) return KeepOutputFailure();
  PartialLive = 0;
  FlushFolderOf(PartialTarget);
  return true;
}

void DiscardPartialFile() {
  const EndingSignalsHeld held;
  if (!PartialLive) return;
  unlink(PartialName);
  PartialLive = 0;
}

void RemovePartialFileOnSignal() {
  if (PartialLive) unlink(PartialName);
}
