/*
 * Opens, lists, describes and changes the entries of a folder tree on Windows, taking UTF-8 names
 * and handing back handles, entry records or error text. A caller first gets a HeldFolder, by
 * walking down from a root or by stepping one level from another held folder, and then passes it
 * with a single name to the other calls. Opens and descriptions go through the handle, while
 * changes build a full path from it, so the HeldFolder must stay alive until the call returns.
 * Failures carry a Win32 error code internally, which some callers sort into "nothing there" and
 * real errors.
 */
#include <windows.h>
#include <winternl.h>

#include <string>
#include <vector>

#include "platform/tree_access.h"
#include "platform/windows_text.h"

// Each component is opened relative to the handle of the folder above it (NtCreateFile's root
// directory), with FILE_OPEN_REPARSE_POINT so that a junction or a symbolic link is opened as
// itself and refused rather than followed. Renames, links and removals go through the held
// folder's final path, which the held handle keeps from being renamed or removed.

namespace {

constexpr ULONG kOpenReparsePoint = 0x00200000;    // FILE_OPEN_REPARSE_POINT
constexpr ULONG kDirectoryFile = 0x00000001;       // FILE_DIRECTORY_FILE
constexpr ULONG kNonDirectoryFile = 0x00000040;    // FILE_NON_DIRECTORY_FILE
constexpr ULONG kSynchronousIo = 0x00000020;       // FILE_SYNCHRONOUS_IO_NONALERT
constexpr ULONG kOpenExisting = 0x00000001;        // FILE_OPEN

// Returns false so that a bool function can report and leave in one statement. With "cannot open",
// "a/b" and a code, the text becomes "cannot open a/b: " followed by the system's message.
bool Fail(std::string& error, const std::string& what, const std::string& name, DWORD code) {
  error = what + " " + name + ": " + SystemMessage(code);
  return false;
}

HANDLE Native(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// Opens `name` relative to the folder `from` as itself, a reparse point included; the handle,
// or INVALID_HANDLE_VALUE with the Win32 error in `code`.
HANDLE OpenAsItself(HANDLE from, const std::string& name, ACCESS_MASK access, ULONG sharing, ULONG options,
                    DWORD& code) {
  // The UNICODE_STRING below only points into this buffer, so it must live until NtCreateFile
  // returns.
  std::wstring wide = WideFromUtf8(name);
  UNICODE_STRING text;
  text.Buffer = wide.data();
  // Length counts bytes, not characters, and leaves out the terminator: "abc" gives 6.
  text.Length = static_cast<USHORT>(wide.size() * sizeof(wchar_t));
  text.MaximumLength = text.Length;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, from, nullptr);
  IO_STATUS_BLOCK status;
  HANDLE opened = INVALID_HANDLE_VALUE;
  // SYNCHRONIZE is added because NtCreateFile requires it together with the synchronous option,
  // which lets later calls on the handle run without an OVERLAPPED.
  const NTSTATUS result = NtCreateFile(&opened, access | SYNCHRONIZE, &attributes, &status, nullptr, 0, sharing,
                                       kOpenExisting, options | kOpenReparsePoint | kSynchronousIo, nullptr, 0);
  // Error statuses are negative NTSTATUS values. They are turned into Win32 codes here so that
  // callers can compare them with ERROR_ constants and pass them to SystemMessage.
  if (result < 0) {
    code = RtlNtStatusToDosError(result);
    return INVALID_HANDLE_VALUE;
  }
  return opened;
}

// Opens `name` relative to the folder `from`, never following a reparse point there; the
// handle, or INVALID_HANDLE_VALUE with the Win32 error in `code`.
HANDLE OpenRelative(HANDLE from, const std::string& name, ACCESS_MASK access, ULONG sharing, ULONG options,
                    DWORD& code) {
  const HANDLE opened = OpenAsItself(from, name, access, sharing, options, code);
  if (opened == INVALID_HANDLE_VALUE) return opened;
  BY_HANDLE_FILE_INFORMATION info;
  // The check is made on the opened handle, not on the name, so the entry examined is the very one
  // returned. Attributes that cannot be read count as a refusal too.
  if (!GetFileInformationByHandle(opened, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    CloseHandle(opened);
    // OpenFileBeneath and DescribeEntry look for this code and treat a refused reparse point as
    // nothing there, so changing it changes their answers.
    code = ERROR_CANT_ACCESS_FILE;
    return INVALID_HANDLE_VALUE;
  }
  return opened;
}

// The held folder's path as the system resolves it, with the \\?\ prefix that lifts the length
// limit; empty when it cannot be told.
std::wstring FolderPath(const HeldFolder& folder) {
  std::wstring path(32768, L'\0');
  const DWORD length = GetFinalPathNameByHandleW(Native(folder.handle()), path.data(),
                                                 static_cast<DWORD>(path.size()), FILE_NAME_NORMALIZED);
  // On success the length leaves out the terminator and is below the buffer size. When the buffer
  // is too small the call returns the size needed instead, which the second test catches.
  if (length == 0 || length >= path.size()) return {};
  path.resize(length);
  return path;
}

std::wstring InFolder(const HeldFolder& folder, const std::string& name) {
  const std::wstring base = FolderPath(folder);
  // An unknown base must stay empty. Joined anyway, it would give "\name", a path at the root of
  // the current drive, whereas the Win32 calls fail on an empty path.
  return base.empty() ? std::wstring() : base + L"\\" + WideFromUtf8(name);
}

// A FILETIME counts steps of 100 ns in two 32-bit halves. For ticks of 116444736010000000 the
// difference is 10000000, which gives 1000000000 ns. SetTimeAndModeOf does the reverse with the
// same offset, so the two must change together.
int64_t Nanoseconds(const FILETIME& time) {
  const int64_t ticks = (static_cast<int64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  return (ticks - 116444736000000000LL) * 100;
}

TreeEntry EntryOf(const BY_HANDLE_FILE_INFORMATION& info) {
  TreeEntry entry;
  // Tested before the directory bit because a junction or a directory link carries both bits and
  // would otherwise be reported as a folder to descend into.
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    entry.kind = EntryKind::Symlink;
  } else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    entry.kind = EntryKind::Directory;
  } else {
    entry.kind = EntryKind::File;
  }
  // The high half is widened before the shift, or it would be lost: a high part of 1 and a low
  // part of 5 give 4294967301.
  entry.size = (static_cast<int64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  entry.modifiedNs = Nanoseconds(info.ftLastWriteTime);
  // BY_HANDLE_FILE_INFORMATION has no separate change time, so the last write time stands in for
  // it.
  entry.changedNs = entry.modifiedNs;
  entry.device = info.dwVolumeSerialNumber;
  // The file index identifies a file only within its volume, so compare it together with `device`.
  entry.inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  entry.linkCount = info.nNumberOfLinks;
  return entry;
}

constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

HeldFolder& HeldFolder::operator=(HeldFolder&& other) noexcept {
  // Without this test a self-assignment would close the handle and then keep its dead value.
  if (this != &other) {
    if (handle_ != -1) CloseHandle(Native(handle_));
    handle_ = other.handle_;
    // The source gives up ownership, so its destructor does not close the handle a second time.
    // The value -1 means nothing is held, and is also what INVALID_HANDLE_VALUE casts to.
    other.handle_ = -1;
  }
  return *this;
}

HeldFolder::~HeldFolder() {
  if (handle_ != -1) CloseHandle(Native(handle_));
}

namespace {

// The folder `relative` under `root` as OpenFolderBeneath opens it, or INVALID_HANDLE_VALUE with
// the Win32 error in `code` and `error` set.
HANDLE OpenFolderPath(const std::string& root, const std::string& relative, DWORD& code, std::string& error) {
  // Sharing without delete: a held folder cannot be renamed or removed while it is held.
  HANDLE current = CreateFileW(WideFromUtf8(root.empty() ? "." : root).c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                               nullptr);
  // The root is opened without the reparse flag, so a root that is itself a link is followed. Only
  // the steps beneath it are refused as links.
  if (current == INVALID_HANDLE_VALUE) {
    code = GetLastError();
    Fail(error, "cannot open", root, code);
    return current;
  }
  std::vector<PathStep> steps;
  // A relative path that StepsBeneath rejects is reported as ERROR_INVALID_NAME, and the root
  // handle is closed first because nothing owns it yet.
  if (!StepsBeneath(relative, steps)) {
    CloseHandle(current);
    code = ERROR_INVALID_NAME;
    Fail(error, "cannot open", relative, code);
    return INVALID_HANDLE_VALUE;
  }
  for (const PathStep& step : steps) {
    const HANDLE next = OpenRelative(current, step.name, FILE_LIST_DIRECTORY | FILE_TRAVERSE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, kDirectoryFile, code);
    // The parent is needed only while its child is being opened. Closing it before the result is
    // tested covers success and failure alike, and leaves just the last folder held at the end.
    CloseHandle(current);
    if (next == INVALID_HANDLE_VALUE) {
      // The message gives the path only as far as the step that failed, which shows where the walk
      // stopped.
      Fail(error, "cannot open", relative.substr(0, step.end), code);
      return next;
    }
    current = next;
  }
  return current;
}

}  // namespace

HeldFolder OpenFolderBeneath(const std::string& root, const std::string& relative, std::string& error) {
  DWORD code = 0;
  const HANDLE folder = OpenFolderPath(root, relative, code, error);
  return folder == INVALID_HANDLE_VALUE ? HeldFolder() : HeldFolder(reinterpret_cast<intptr_t>(folder));
}

// Takes one step down from a folder already held and leaves that folder open. The error is the
// bare system message, without the name.
HeldFolder OpenFolderIn(const HeldFolder& folder, const std::string& name, std::string& error) {
  DWORD code = 0;
  const HANDLE next = OpenRelative(Native(folder.handle()), name, FILE_LIST_DIRECTORY | FILE_TRAVERSE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, kDirectoryFile, code);
  if (next == INVALID_HANDLE_VALUE) {
    error = SystemMessage(code);
    return HeldFolder();
  }
  return HeldFolder(reinterpret_cast<intptr_t>(next));
}

HeldFolder OpenFolderAbove(const HeldFolder& folder, std::string& error) {
  // A relative open takes no "..": the folder's own path, less its last name, leads up.
  const std::wstring path = FolderPath(folder);
  const size_t cut = path.find_last_of(L'\\');
  if (path.empty() || cut == std::wstring::npos || path.find(L'\\', 4) >= cut) {
    error = SystemMessage(ERROR_PATH_NOT_FOUND);
    return HeldFolder();
  }
  const HANDLE above = CreateFileW(path.substr(0, cut).c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (above == INVALID_HANDLE_VALUE) {
    error = SystemMessage(GetLastError());
    return HeldFolder();
  }
  return HeldFolder(reinterpret_cast<intptr_t>(above));
}

// Adds to `names` without clearing it, and on failure the names read so far remain there. Links
// and folders are listed like files, in the order the system gives them.
bool ListNamesIn(const HeldFolder& folder, std::vector<std::string>& names, std::string& error) {
  // Entries are DWORD-aligned records; 64 KiB takes hundreds of them per call.
  std::vector<uint64_t> buffer(8192);
  // The position in the listing belongs to the handle. The restart class is used for the first
  // call only, so that a folder listed before starts afresh; repeating it would return the first
  // batch forever.
  for (FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;; kind = FileIdBothDirectoryInfo) {
    if (!GetFileInformationByHandleEx(Native(folder.handle()), kind, buffer.data(),
                                      static_cast<DWORD>(buffer.size() * sizeof(uint64_t)))) {
      const DWORD code = GetLastError();
      // Running out of entries is reported as a failed call, so this is the normal way out of the
      // loop.
      if (code == ERROR_NO_MORE_FILES) return true;
      error = SystemMessage(code);
      return false;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data());
    for (size_t at = 0;;) {
      const auto* item = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(bytes + at);
      // FileName has no terminator and its length is in bytes: 8 bytes make 4 characters.
      const std::wstring name(item->FileName, item->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") names.push_back(Utf8FromWide(name));
      // NextEntryOffset counts from the start of the current record, and 0 marks the last one in
      // this batch, after which the outer loop asks for more.
      if (item->NextEntryOffset == 0) break;
      at += item->NextEntryOffset;
    }
  }
}

namespace {

// OpenFileIn, with the Win32 error of a failure in `code`.
FileHandle OpenFileWithCode(const HeldFolder& folder, const std::string& name, FileAccess access, DWORD& code,
                            std::string& error) {
  // The sharing of the tools' own opens: a file being read is written by no one meanwhile.
  const bool readOnly = access == FileAccess::ReadDenyWrite;
  // A reading open fails if someone already has the file open for writing. Neither kind shares
  // delete, so the file cannot be renamed or removed while the handle is open.
  const HANDLE file = OpenRelative(Native(folder.handle()), name,
                                   readOnly ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE | FILE_WRITE_ATTRIBUTES,
                                   readOnly ? FILE_SHARE_READ : FILE_SHARE_READ | FILE_SHARE_WRITE, kNonDirectoryFile,
                                   code);
  if (file == INVALID_HANDLE_VALUE) {
    Fail(error, "cannot open", name, code);
    return kNoFile;
  }
  if (GetFileType(file) != FILE_TYPE_DISK) {
    CloseHandle(file);
    code = ERROR_CANT_ACCESS_FILE;
    error = "cannot open " + name + ": not a regular file";
    return kNoFile;
  }
  return reinterpret_cast<FileHandle>(file);
}

}  // namespace

FileHandle OpenFileIn(const HeldFolder& folder, const std::string& name, FileAccess access, std::string& error) {
  DWORD code = 0;
  return OpenFileWithCode(folder, name, access, code, error);
}

FileHandle OpenFileBeneath(const std::string& root, const std::string& relative, FileAccess access,
                           std::string& error) {
  OpenFailure failure = OpenFailure::None;
  return OpenFileBeneath(root, relative, access, failure, error);
}

// Splits at the last slash: "a/b/c.txt" opens the folder "a/b" and then "c.txt" in it. Without a
// slash the folder part is empty and the whole text is the name.
FileHandle OpenFileBeneath(const std::string& root, const std::string& relative, FileAccess access,
                           OpenFailure& failure, std::string& error) {
  const size_t slash = relative.rfind('/');
  DWORD code = 0;
  FileHandle file = kNoFile;
  const HANDLE folder = OpenFolderPath(root, slash == std::string::npos ? std::string() : relative.substr(0, slash),
                                       code, error);
  if (folder != INVALID_HANDLE_VALUE) {
    // Takes over the raw handle and closes it at the end of this block, once the file has been
    // opened.
    const HeldFolder held(reinterpret_cast<intptr_t>(folder));
    file = OpenFileWithCode(held, slash == std::string::npos ? relative : relative.substr(slash + 1), access, code,
                            error);
  }
  // These codes mean that the path leads to no usable file: a missing name, a step that is no
  // folder, a refused link or an invalid path. Others, such as a sharing violation, become
  // Refused.
  const bool noFile = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_DIRECTORY ||
                      code == ERROR_CANT_ACCESS_FILE || code == ERROR_INVALID_NAME;
  failure = file != kNoFile ? OpenFailure::None : noFile ? OpenFailure::NoFile : OpenFailure::Refused;
  return file;
}

// An empty result with an empty error means that the name does not exist; with a text it means
// that the entry could not be examined. Links are described as themselves.
std::optional<TreeEntry> DescribeIn(const HeldFolder& folder, const std::string& name, std::string& error) {
  DWORD code = 0;
  // Asking only for attributes and sharing everything keeps this open from clashing with handles
  // others hold. Passing no options lets it take files and folders alike.
  const HANDLE opened = OpenAsItself(Native(folder.handle()), name, FILE_READ_ATTRIBUTES, kShareAll, 0, code);
  if (opened == INVALID_HANDLE_VALUE) {
    error = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? "" : SystemMessage(code);
    return std::nullopt;
  }
  BY_HANDLE_FILE_INFORMATION info;
  const bool known = GetFileInformationByHandle(opened, &info) != 0;
  // Read before CloseHandle, which may overwrite the last error.
  code = GetLastError();
  CloseHandle(opened);
  if (!known) {
    error = SystemMessage(code);
    return std::nullopt;
  }
  return EntryOf(info);
}

std::optional<TreeEntry> DescribeEntry(const std::string& root, const std::string& relative, std::string& error) {
  error.clear();
  // Receives the walk's own message, which is dropped so that a missing folder leaves `error`
  // empty.
  std::string reason;
  const size_t slash = relative.rfind('/');
  DWORD code = 0;
  const HANDLE folder = OpenFolderPath(root, slash == std::string::npos ? std::string() : relative.substr(0, slash),
                                       code, reason);
  if (folder == INVALID_HANDLE_VALUE) {
    // A folder on the way that is gone, is no folder or is a reparse point leads to no name of
    // the tree.
    const bool gone = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_DIRECTORY ||
                      code == ERROR_CANT_ACCESS_FILE;
    // ERROR_INVALID_NAME is not among the codes above, so a malformed path is reported as an error
    // here, while OpenFileBeneath counts it as no file.
    error = gone ? std::string() : SystemMessage(code);
    return std::nullopt;
  }
  const HeldFolder held(reinterpret_cast<intptr_t>(folder));
  TreeEntry entry;
  // An empty path means the root itself, which is described through its own handle because there
  // is no name to look up.
  if (relative.empty()) {
    if (DescribeHeldFolder(held, entry)) return entry;
    error = SystemMessage(GetLastError());
    return std::nullopt;
  }
  auto found = DescribeIn(held, slash == std::string::npos ? relative : relative.substr(slash + 1), error);
  if (found) found->path = relative;
  return found;
}

bool DescribeOpenFile(FileHandle file, TreeEntry& entry) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(Native(file), &info)) return false;
  entry = EntryOf(info);
  return true;
}

bool LinkIn(const HeldFolder& folder, const std::string& from, const std::string& to, std::string& error) {
  // CreateHardLinkW takes the new name first and the existing file second. It fails if the new
  // name is already there.
  if (!CreateHardLinkW(InFolder(folder, to).c_str(), InFolder(folder, from).c_str(), nullptr))
    return Fail(error, "cannot make", to, GetLastError());
  return true;
}

bool RenameIn(const HeldFolder& folder, const std::string& from, const std::string& to, std::string& error) {
  // An existing file at `to` is replaced. FlushFolder does nothing because of the write-through
  // flag, so the flag must stay.
  if (!MoveFileExW(InFolder(folder, from).c_str(), InFolder(folder, to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return Fail(error, "cannot rename to", to, GetLastError());
  return true;
}

ExchangeResult ExchangeIn(const HeldFolder&, const std::string&, const std::string&, std::string&) {
  // Windows swaps no two names in one step.
  return ExchangeResult::Unsupported;
}

ExchangeResult ExchangeBetween(const HeldFolder&, const std::string&, const HeldFolder&, const std::string&,
                               std::string&) {
  return ExchangeResult::Unsupported;
}

bool RenameBetween(const HeldFolder& fromFolder, const std::string& from, const HeldFolder& toFolder,
                   const std::string& to, std::string& error) {
  // MOVEFILE_COPY_ALLOWED is left out, so a move to another volume fails instead of turning into a
  // copy and a delete.
  if (!MoveFileExW(InFolder(fromFolder, from).c_str(), InFolder(toFolder, to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return Fail(error, "cannot rename to", to, GetLastError());
  return true;
}

MoveResult MoveBetween(const HeldFolder& fromFolder, const std::string& from, const HeldFolder& toFolder,
                       const std::string& to, std::string& error) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails on any name already there.
  if (MoveFileExW(InFolder(fromFolder, from).c_str(), InFolder(toFolder, to).c_str(), MOVEFILE_WRITE_THROUGH))
    return MoveResult::Moved;
  const DWORD code = GetLastError();
  // A name already in use is an expected answer, so `error` is left untouched and only Failed
  // carries a text.
  if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return MoveResult::Taken;
  Fail(error, "cannot move to", to, code);
  return MoveResult::Failed;
}

FileHandle CreateFileIn(const HeldFolder& folder, const std::string& name, std::string& error) {
  // CREATE_NEW fails on any name already there, a link included.
  const HANDLE file = CreateFileW(InFolder(folder, name).c_str(), GENERIC_READ | GENERIC_WRITE | FILE_WRITE_ATTRIBUTES,
                                  FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    Fail(error, "cannot create", name, GetLastError());
    return kNoFile;
  }
  return reinterpret_cast<FileHandle>(file);
}

bool RemoveIn(const HeldFolder& folder, const std::string& name, std::string& error) {
  // DeleteFileW removes files and file links, the link itself and not its target; a folder's name
  // ends in the error.
  if (!DeleteFileW(InFolder(folder, name).c_str())) return Fail(error, "cannot remove", name, GetLastError());
  return true;
}

void FlushFolder(const HeldFolder&) {
  // MOVEFILE_WRITE_THROUGH has written the rename already.
}

bool SetTimeAndModeOf(FileHandle file, int64_t modifiedNs, uint32_t, std::string& error) {
  // Division drops what is finer than 100 ns: 1000000050 ns becomes 10000000 ticks before the
  // offset is added, so a time read back may differ slightly from the one given.
  const int64_t ticks = modifiedNs / 100 + 116444736000000000LL;
  FILETIME time;
  time.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFF);
  time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  // The two null arguments leave the creation and last access times as they are. The handle needs
  // FILE_WRITE_ATTRIBUTES, which CreateFileIn and the writing kind of OpenFileIn ask for. The mode
  // argument is ignored.
  if (!SetFileTime(Native(file), nullptr, nullptr, &time))
    return Fail(error, "cannot set the time of", "the file", GetLastError());
  return true;
}

bool CopyOwnerAndAttributesOf(FileHandle, FileHandle, std::string&) {
  // The repaired file takes its folder's inherited security, as any new file there would.
  return true;
}

bool SetOwnerOf(FileHandle, uint32_t, uint32_t, std::string&) {
  // Windows gives no owner as an id: the file keeps its folder's inherited security.
  return true;
}

bool CreateFolderIn(const HeldFolder& folder, const std::string& name, std::string& error) {
  // Fails if the name is already taken, even by a folder, so success means that this call made it.
  if (!CreateDirectoryW(InFolder(folder, name).c_str(), nullptr))
    return Fail(error, "cannot create the folder", name, GetLastError());
  return true;
}

bool CreateSymlinkIn(const HeldFolder&, const std::string& name, const std::string&, std::string& error) {
  error = "cannot make the link " + name + ": symbolic links are not recreated on Windows";
  return false;
}

bool SetLinkTimeAndOwnerIn(const HeldFolder&, const std::string&, int64_t,
                           const std::optional<std::pair<uint32_t, uint32_t>>&, std::string&) {
  // CreateSymlinkIn makes no link on this platform, so there is nothing to stamp and the call
  // simply succeeds.
  return true;
}

bool LinkBetween(const HeldFolder& fromFolder, const std::string& from, const HeldFolder& toFolder,
                 const std::string& to, std::string& error) {
  // The new name comes first here as well, so the `to` folder precedes the `from` folder. Both
  // must be on one volume, as a hard link cannot cross volumes.
  if (!CreateHardLinkW(InFolder(toFolder, to).c_str(), InFolder(fromFolder, from).c_str(), nullptr))
    return Fail(error, "cannot make", to, GetLastError());
  return true;
}
