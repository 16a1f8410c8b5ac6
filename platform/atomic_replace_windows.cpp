/*
 * Does the same file work through Win32 handles, with an OutputFile holding the HANDLE as an
 * integer. A replacement writes and flushes the temporary, closes it, and only then moves it over
 * the target, trying again while another process holds the target. Reads and writes of an output
 * file first set the handle's one file pointer and then let each transfer advance it, so calls on
 * the same handle must not overlap.
 */
#include <windows.h>

#include <algorithm>

#include "platform/atomic_replace.h"
#include "platform/windows_text.h"

namespace {

// Takes the thread's last error, so it must run before CloseHandle or another call replaces that
// value.
bool Fail(std::string& error, const char* what, const std::string& path) {
  error = std::string(what) + " " + path + ": " + SystemMessage(GetLastError());
  return false;
}

}  // namespace

bool WriteFileAtomically(const std::string& temporary, const std::string& target, const PieceSource& nextPiece,
                         std::string& error) {
  // Share mode 0 keeps other processes from opening the temporary while it is written;
  // CREATE_ALWAYS empties a leftover one.
  const HANDLE file = CreateFileW(WideFromUtf8(temporary).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Fail(error, "cannot create", temporary);
  bool complete = true;
  for (std::string_view piece = nextPiece(); complete && !piece.empty(); piece = nextPiece()) {
    DWORD written = 0;
    // Each piece goes out in a single call, and a count short of the piece is a failure, not
    // something to continue from.
    complete = WriteFile(file, piece.data(), static_cast<DWORD>(piece.size()), &written, nullptr) &&
               written == piece.size();
  }
  complete = complete && FlushFileBuffers(file);
  if (!complete) Fail(error, "cannot write", temporary);
  // The handle must be closed before the move or the delete below: opened without sharing, it
  // would make both fail.
  CloseHandle(file);
  // An incomplete temporary is never moved, since the test stops at `complete`; a failed move has
  // set `error` itself.
  if (!complete || !ReplaceByRename(temporary, target, error)) {
    DeleteFileW(WideFromUtf8(temporary).c_str());
    return false;
  }
  return true;
}

bool FlushPlacedFileToDisk(const std::string& path, std::string& error) {
  // The volume's journal keeps a rename once the file's own data is on the disk.
  return FlushFileToDisk(path, error);
}

bool ReplaceByRename(const std::string& from, const std::string& to, std::string& error) {
  const std::wstring source = WideFromUtf8(from);
  const std::wstring target = WideFromUtf8(to);
  // A reader that has the target open without sharing its deletion (a `vok status` reading the
  // manifest the run saves, a virus scanner) makes the replace fail until it closes it: a few
  // tries over two seconds outlast such a read.
  for (int attempt = 0;; ++attempt) {
    // MOVEFILE_WRITE_THROUGH holds the call until the move is on the disk, so no separate folder
    // flush follows.
    if (MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
    const DWORD code = GetLastError();
    // Attempts 0 to 20 make 21 tries with 20 waits of 100 ms between them; an error other than
    // these two ends the loop at once. Leaving before Sleep keeps the move's error for Fail.
    if (attempt == 20 || (code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION)) break;
    Sleep(100);
  }
  return Fail(error, "cannot rename to", to);
}

bool CreateNewFile(const std::string& path, std::string& error) {
  // CREATE_NEW fails on any name already there, a link included.
  const HANDLE file = CreateFileW(WideFromUtf8(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Fail(error, "cannot create", path);
  CloseHandle(file);
  return true;
}

OutputFile CreateOutputFile(const std::string& path, std::string& error) {
  // With share mode 0 no other process can open the output until it is finished or abandoned.
  const HANDLE file = CreateFileW(WideFromUtf8(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    Fail(error, "cannot create", path);
    return -1;
  }
  return reinterpret_cast<OutputFile>(file);
}

int64_t AllocationBlockSize(OutputFile) {
  // Without the file marked sparse, NTFS fills a skipped range with zeros itself: the size
  // only sets how the writes are cut.
  return 4096;
}

bool WriteOutputAt(OutputFile file, int64_t offset, const void* bytes, size_t count, std::string& error) {
  const HANDLE handle = reinterpret_cast<HANDLE>(file);
  LARGE_INTEGER position;
  position.QuadPart = offset;
  const auto* cursor = static_cast<const char*>(bytes);
  if (!SetFilePointerEx(handle, position, nullptr, FILE_BEGIN)) {
    error = SystemMessage(GetLastError());
    return false;
  }
  while (count > 0) {
    // WriteFile takes a 32-bit count, and a plain cast would turn 4 GiB into 0; cut at 1 GiB, 2.5
    // GiB goes out as 1, 1 and 0.5.
    const DWORD piece = static_cast<DWORD>(std::min<size_t>(count, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(handle, cursor, piece, &written, nullptr) || written == 0) {
      error = SystemMessage(GetLastError());
      return false;
    }
    cursor += written;
    count -= written;
  }
  return true;
}

int64_t ReadOutputAt(OutputFile file, int64_t offset, void* buffer, size_t count) {
  const HANDLE handle = reinterpret_cast<HANDLE>(file);
  LARGE_INTEGER position;
  position.QuadPart = offset;
  if (!SetFilePointerEx(handle, position, nullptr, FILE_BEGIN)) return -1;
  auto* cursor = static_cast<char*>(buffer);
  int64_t total = 0;
  while (count > 0) {
    const DWORD piece = static_cast<DWORD>(std::min<size_t>(count, 1u << 30));
    DWORD got = 0;
    if (!ReadFile(handle, cursor, piece, &got, nullptr)) return -1;
    // ReadFile reports the end of the file as a success with no bytes, so the total so far is
    // returned.
    if (got == 0) break;
    cursor += got;
    count -= got;
    total += got;
  }
  return total;
}

bool FinishOutputFile(OutputFile file, int64_t size, std::string& error) {
  const HANDLE handle = reinterpret_cast<HANDLE>(file);
  LARGE_INTEGER position;
  position.QuadPart = size;
  // SetEndOfFile cuts or extends at the file pointer, which therefore has to be moved to `size`
  // first.
  const bool finished = SetFilePointerEx(handle, position, nullptr, FILE_BEGIN) && SetEndOfFile(handle);
  if (!finished) error = SystemMessage(GetLastError());
  CloseHandle(handle);
  return finished;
}

void AbandonOutputFile(OutputFile file) { CloseHandle(reinterpret_cast<HANDLE>(file)); }

bool FlushFileToDisk(const std::string& path, std::string& error) {
  // FlushFileBuffers needs a handle with write access, though nothing is written here; the share
  // flags let others keep the file open for reading or writing.
  const HANDLE file = CreateFileW(WideFromUtf8(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return Fail(error, "cannot open", path);
  const bool flushed = FlushFileBuffers(file);
  if (!flushed) Fail(error, "cannot flush", path);
  CloseHandle(file);
  return flushed;
}
