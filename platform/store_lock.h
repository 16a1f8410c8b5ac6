#pragma once
// The lock that keeps a second vok away from a store while one runs.

#include <string>

// Holds an exclusive lock on a file for its lifetime; the system drops it when the process
// ends in any way.
class StoreLock {
 public:
  // Tries once, without waiting, to lock the file (created if need be); `locked()` tells.
  explicit StoreLock(const std::string& lockFile);
  ~StoreLock();
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

  // True when this process holds the lock.
  bool locked() const { return locked_; }
  // True when the lock was not taken because another process holds it (it may be free later).
  bool heldByAnother() const { return heldByAnother_; }
  // Why the lock was not taken ("held by another vok" or the system's reason).
  const std::string& reason() const { return reason_; }
  // True when the lock file could not be made or opened because the store cannot be written
  // (a read-only file system, or a store this user may read but not write).
  bool storeReadOnly() const { return storeReadOnly_; }

 private:
  intptr_t handle_ = -1;
  bool locked_ = false;
  bool heldByAnother_ = false;
  bool storeReadOnly_ = false;
  std::string reason_;
};
