/*
 * Locks the first byte of the file through a handle kept until destruction, whose closing also
 * gives up the lock.
 */
#include <windows.h>

#include "platform/store_lock.h"
#include "platform/windows_text.h"

StoreLock::StoreLock(const std::string& lockFile) {
  // Sharing lets a second process open the file too, so that a rival shows up at LockFileEx as
  // ERROR_LOCK_VIOLATION and not as a failure to open.
  const HANDLE file = CreateFileW(WideFromUtf8(lockFile).c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                  nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    storeReadOnly_ = code == ERROR_WRITE_PROTECT || code == ERROR_ACCESS_DENIED;
    reason_ = SystemMessage(code);
    return;
  }
  handle_ = reinterpret_cast<intptr_t>(file);
  OVERLAPPED start = {};
  if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &start)) {
    locked_ = true;
  } else {
    const DWORD code = GetLastError();
    heldByAnother_ = code == ERROR_LOCK_VIOLATION;
    reason_ = heldByAnother_ ? "held by another vok" : SystemMessage(code);
  }
}

StoreLock::~StoreLock() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}
