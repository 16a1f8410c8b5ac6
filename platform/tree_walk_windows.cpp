/*
 * Gives entries and folder listings from the wide-character Windows API, turning UTF-8 into UTF-16
 * on the way in and back on the way out. DescribeEntry first reads attributes by name, then opens
 * plain files for the identity that only a handle gives. Failures become text through
 * SystemMessage, except that a missing name leaves the error empty.
 */
#include <windows.h>

#include "platform/tree_walk.h"
#include "platform/windows_text.h"

namespace {

// FILETIME counts 100 ns from 1601; vok counts nanoseconds from 1970.
int64_t NanosecondsFrom(const FILETIME& time) {
  // The low half is unsigned, so OR-ing it in cannot spread a sign bit over the high half.
  const int64_t ticks = (static_cast<int64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  // The shift to 1970 must come before the multiplication: 116444736000000000 * 100 is about
  // 1.16e19, past the int64_t limit of about 9.22e18. Ten ticks after the start of 1970 give 1000
  // ns.
  return (ticks - 116444736000000000LL) * 100;
}

std::string Joined(const std::string& root, const std::string& relative) {
  return relative.empty() ? root : root + "/" + relative;
}

}  // namespace

std::optional<TreeEntry> DescribeEntry(const std::string& root, const std::string& relative, std::string& error) {
  const std::string full = Joined(root, relative);
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(WideFromUtf8(full).c_str(), GetFileExInfoStandard, &data)) {
    const DWORD code = GetLastError();
    // ERROR_PATH_NOT_FOUND means a folder on the way is missing, so the name is gone as well.
    error = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? "" : SystemMessage(code);
    return std::nullopt;
  }
  TreeEntry entry;
  entry.path = relative;
  // This test comes first because a junction or a link to a folder carries the directory attribute
  // too, and would otherwise be taken for a plain folder.
  if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    entry.kind = EntryKind::Symlink;
  } else if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    entry.kind = EntryKind::Directory;
  } else {
    entry.kind = EntryKind::File;
  }
  entry.size = (static_cast<int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  entry.modifiedNs = NanosecondsFrom(data.ftLastWriteTime);
  // The attribute data holds no time of metadata change, so the last write stands in.
  entry.changedNs = entry.modifiedNs;
  if (entry.kind == EntryKind::File) {
    // The identity and link count need the file opened, for its attributes only.
    const HANDLE file = CreateFileW(WideFromUtf8(full).c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    // When the open or the query fails, the entry is still returned, with device and inode 0 and
    // one link.
    BY_HANDLE_FILE_INFORMATION info;
    if (file != INVALID_HANDLE_VALUE && GetFileInformationByHandle(file, &info)) {
      entry.device = info.dwVolumeSerialNumber;
      entry.inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
      entry.linkCount = info.nNumberOfLinks;
    }
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  }
  return entry;
}

bool ListFolder(const std::string& root, const std::string& relative, std::vector<std::string>& names,
                std::string& error) {
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW(WideFromUtf8(Joined(root, relative) + "/*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    error = SystemMessage(GetLastError());
    return false;
  }
  // FindFirstFileW has already filled in the first entry, so the body runs before FindNextFileW is
  // asked for another.
  do {
    const std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(Utf8FromWide(name));
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return true;
}

// Windows shows no such folders among its files.
bool IsSystemFolder(const std::string&) { return false; }

// Going through UTF-16 keeps the path from being read in the active code page.
std::filesystem::path NativePath(const std::string& path) { return std::filesystem::path(WideFromUtf8(path)); }

std::string PathString(const std::filesystem::path& path) { return Utf8FromWide(path.generic_wstring()); }
