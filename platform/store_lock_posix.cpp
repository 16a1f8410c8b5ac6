/*
 * Takes a non-blocking exclusive flock on a descriptor that stays open for the object's lifetime;
 * closing it in the destructor releases the lock.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/store_lock.h"

StoreLock::StoreLock(const std::string& lockFile) {
  const int descriptor = open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (descriptor < 0) {
    storeReadOnly_ = errno == EROFS || errno == EACCES || errno == EPERM;
    reason_ = std::strerror(errno);
    return;
  }
  handle_ = descriptor;
  if (flock(descriptor, LOCK_EX | LOCK_NB) == 0) {
    locked_ = true;
  } else {
    // EWOULDBLOCK alone means that another holder exists; other errors keep the system's text.
    heldByAnother_ = errno == EWOULDBLOCK;
    reason_ = heldByAnother_ ? "held by another vok" : std::strerror(errno);
  }
}

StoreLock::~StoreLock() {
  if (handle_ >= 0) close(static_cast<int>(handle_));
}
