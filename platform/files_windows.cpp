#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/files_platform.h"
#include "platform/windows_text.h"

namespace {

HANDLE Native(FileHandle file) { return reinterpret_cast<HANDLE>(file); }

int OutputFailure = 0;

thread_local DWORD ReadFailure = 0;

// The errno value that names the reason of the system's last error, so that callers word it
// with strerror as they do on POSIX.
int ErrnoOfLastError() {
  switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH: return ENOENT;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return EACCES;
    case ERROR_WRITE_PROTECT: return EROFS;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    default: return EIO;
  }
}

// The Windows calls leave errno alone: a failed open, seek or read sets it here, as the C
// library would, for a caller that runs on threads of its own and reports why.
bool KeepReason() {
  errno = ErrnoOfLastError();
  return false;
}

// Keeps the system's last error as the output's failure, in the errno value that names the
// same reason; false, for the caller to return.
bool KeepOutputFailure() {
  OutputFailure = ErrnoOfLastError();
  return false;
}

// The largest piece one ReadFile or WriteFile call moves.
constexpr int64_t kLargestPiece = 1 << 30;

// The arguments of CreateFile for an access.
struct OpenArguments {
  DWORD desired = GENERIC_READ | GENERIC_WRITE;
  DWORD sharing = FILE_SHARE_READ | FILE_SHARE_WRITE;
  DWORD disposition = OPEN_EXISTING;
};

OpenArguments ArgumentsFor(FileAccess access) {
  // The sharing modes keep a file that the run reads from being written by anyone, its own
  // create step included, while a file the run writes stays open to others.
  OpenArguments arguments;
  if (access == FileAccess::ReadDenyWrite) {
    arguments.desired = GENERIC_READ;
    arguments.sharing = FILE_SHARE_READ;
  } else if (access == FileAccess::CreateEmptyShared) {
    arguments.disposition = CREATE_ALWAYS;
  }
  return arguments;
}

// The handle of an opened disk file, or kNoFile (the handle closed) for anything else.
FileHandle OnlyDiskFile(HANDLE file) {
  if (file == INVALID_HANDLE_VALUE) {
    KeepReason();
    return kNoFile;
  }
  // Devices (NUL, CON, COM1, pipes) open like files under their names; only disk files count.
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    CloseHandle(file);
    return kNoFile;
  }
  return reinterpret_cast<FileHandle>(file);
}

}  // namespace

FileHandle OpenRegularFile(const char* name, FileAccess access) {
  const OpenArguments open = ArgumentsFor(access);
  return OnlyDiskFile(
      CreateFileA(name, open.desired, open.sharing, nullptr, open.disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
}

FileHandle OpenRegularFileByUtf8Path(const char* path, FileAccess access) {
  const OpenArguments open = ArgumentsFor(access);
  return OnlyDiskFile(CreateFileW(WideFromUtf8(path).c_str(), open.desired, open.sharing, nullptr, open.disposition,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
}

bool CloseFileHandle(FileHandle file) { return CloseHandle(Native(file)) != 0; }

int64_t ReadFromFile(FileHandle file, void* buffer, int64_t count) {
  auto* cursor = static_cast<uint8_t*>(buffer);
  int64_t moved = 0;
  while (moved < count) {
    const DWORD want = static_cast<DWORD>(count - moved < kLargestPiece ? count - moved : kLargestPiece);
    DWORD done = 0;
    if (!::ReadFile(Native(file), cursor + moved, want, &done, nullptr)) {
      ReadFailure = GetLastError();
      KeepReason();
      return -1;
    }
    if (done == 0) break;
    moved += done;
  }
  return moved;
}

// Codes of newer Windows versions that mingw-w64's headers do not name.
constexpr DWORD kNoSuchDevice = 433;         // ERROR_NO_SUCH_DEVICE
constexpr DWORD kDeviceHardwareError = 483;  // ERROR_DEVICE_HARDWARE_ERROR

int LastReadFailure() { return static_cast<int>(ReadFailure); }

bool IsMediaReadError(int systemCode) {
  switch (static_cast<DWORD>(systemCode)) {
    case ERROR_CRC:
    case ERROR_SECTOR_NOT_FOUND:
    case ERROR_READ_FAULT:
    case ERROR_GEN_FAILURE:
    case ERROR_IO_DEVICE:
    case kDeviceHardwareError:
    case ERROR_NOT_READY:
    case ERROR_SEEK:
    case ERROR_BAD_UNIT:
    case kNoSuchDevice:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_FILE_CORRUPT:
    case ERROR_DISK_CORRUPT: return true;
    default: return false;
  }
}

bool WriteToFile(FileHandle file, const void* buffer, int64_t count) {
  const auto* cursor = static_cast<const uint8_t*>(buffer);
  int64_t moved = 0;
  while (moved < count) {
    const DWORD want = static_cast<DWORD>(count - moved < kLargestPiece ? count - moved : kLargestPiece);
    DWORD done = 0;
    if (!::WriteFile(Native(file), cursor + moved, want, &done, nullptr) || done == 0) return KeepOutputFailure();
    moved += done;
  }
  return true;
}

bool SeekFileHandle(FileHandle file, int64_t position) {
  LARGE_INTEGER distance;
  distance.QuadPart = position;
  return SetFilePointerEx(Native(file), distance, nullptr, FILE_BEGIN) != 0 || KeepReason();
}

int64_t SizeOfFile(FileHandle file) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(Native(file), &size)) return -1;
  return size.QuadPart;
}

bool SetFileLength(FileHandle file, int64_t length) {
  FILE_END_OF_FILE_INFO end;
  end.EndOfFile.QuadPart = length;
  return SetFileInformationByHandle(Native(file), FileEndOfFileInfo, &end, sizeof end) != 0;
}

uint32_t LastWriteDosTime(FileHandle file) {
  FILETIME written;
  SYSTEMTIME universal;
  SYSTEMTIME local;
  // SystemTimeToTzSpecificLocalTime applies the daylight-saving rule in force on the file's
  // own date; FileTimeToLocalFileTime would apply today's and be an hour off for half the year.
  if (!GetFileTime(Native(file), nullptr, nullptr, &written) || !FileTimeToSystemTime(&written, &universal) ||
      !SystemTimeToTzSpecificLocalTime(nullptr, &universal, &local)) {
    return 0;
  }
  return PackDosTime(local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond);
}

bool DeleteNamedFile(const char* name) { return DeleteFileA(name) != 0; }

int LastOutputFailure() { return OutputFailure; }

void ForgetOutputFailure() { OutputFailure = 0; }

bool IdentityOfOpenFile(FileHandle file, FileIdentity& identity) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(Native(file), &info)) return false;
  identity = {info.dwVolumeSerialNumber, uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow};
  return true;
}

bool IdentityOfNamedFile(const char* name, FileIdentity& identity) {
  // Asking for the attributes alone conflicts with no sharing mode, so a file that another
  // handle holds still shows who it is.
  const HANDLE file = CreateFileA(name, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const bool known = IdentityOfOpenFile(reinterpret_cast<FileHandle>(file), identity);
  CloseHandle(file);
  return known;
}

namespace {

// The partial output of this run. A console control handler runs on a thread of its own:
// the name is complete before the flag is raised, and the flag is lowered before the name
// changes.
char PartialName[MAX_PATH + 64];
char PartialTarget[MAX_PATH + 1];
volatile LONG PartialLive = 0;

}  // namespace

FileHandle CreatePartialFile(const char* finalName) {
  DiscardPartialFile();
  // A name without a last part names no file; its partial file would land in a folder.
  const size_t nameLength = std::strlen(finalName);
  if (nameLength == 0 || nameLength > MAX_PATH || std::strchr("/\\:", finalName[nameLength - 1]) != nullptr) {
    return kNoFile;
  }
  std::strcpy(PartialTarget, finalName);
  unsigned long salt = GetTickCount() ^ static_cast<unsigned long>(GetCurrentProcessId()) << 16;
  for (int attempt = 0; attempt < 64; ++attempt) {
    char name[sizeof PartialName];
    salt = salt * 1103515245UL + 12345UL;
    const int length = std::snprintf(name, sizeof name, "%s.%lu-%06lx%s", finalName,
                                     static_cast<unsigned long>(GetCurrentProcessId()), (salt >> 8) & 0xffffff,
                                     kPartialFileSuffix);
    if (length < 0 || static_cast<size_t>(length) >= sizeof name) return kNoFile;
    // Sharing the deletion lets the control handler remove the file while it is open here.
    const HANDLE file = CreateFileA(name, GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      if (GetLastError() == ERROR_FILE_EXISTS) continue;
      KeepOutputFailure();
      return kNoFile;
    }
    std::strcpy(PartialName, name);
    InterlockedExchange(&PartialLive, 1);
    // A reserved device name takes no suffix: such a name opens the device, not a file.
    if (GetFileType(file) != FILE_TYPE_DISK) {
      CloseHandle(file);
      InterlockedExchange(&PartialLive, 0);
      return kNoFile;
    }
    return reinterpret_cast<FileHandle>(file);
  }
  return kNoFile;
}

bool FlushFileToDisk(FileHandle file) { return FlushFileBuffers(Native(file)) != 0 || KeepOutputFailure(); }

// Windows writes a file's data behind on its own; the final flush waits for the rest.
void StartWritingToDisk(FileHandle) {}

bool CommitPartialFile() {
  if (!PartialLive) return false;
  if (!MoveFileExA(PartialName, PartialTarget, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return KeepOutputFailure();
  InterlockedExchange(&PartialLive, 0);
  return true;
}

void DiscardPartialFile() {
  if (InterlockedExchange(&PartialLive, 0) != 0) DeleteFileA(PartialName);
}

void RemovePartialFileOnSignal() {
  if (PartialLive) DeleteFileA(PartialName);
}
