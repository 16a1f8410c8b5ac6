/*
 * Wraps std::filesystem and the file streams for callers that hold paths as strings: NativePath
 * converts on the way in, PathString on the way out. Calls that ask the system take an error_code,
 * which becomes a return value, a message or nothing. Others, such as RelativePath and
 * ParentFolder, work on the path's text without looking at the disk. The functions keep no state
 * between calls.
 */
#include "vok/file_ops.h"

#include <filesystem>
#include <system_error>

#include "platform/tree_walk.h"

namespace fs = std::filesystem;

bool Exists(const std::string& path) {
  std::error_code failure;
  return fs::exists(NativePath(path), failure);
}

bool ExistsNoFollow(const std::string& path) {
  std::error_code failure;
  // The status is that of the link itself, so a link whose target is gone counts here, while
  // Exists says false for it.
  return fs::exists(fs::symlink_status(NativePath(path), failure));
}

bool IsFolder(const std::string& path) {
  std::error_code failure;
  return fs::is_directory(NativePath(path), failure);
}

bool IsFolderNoFollow(const std::string& path) {
  std::error_code failure;
  return fs::is_directory(fs::symlink_status(NativePath(path), failure));
}

int64_t FileSize(const std::string& path) {
  std::error_code failure;
  const auto size = fs::file_size(NativePath(path), failure);
  // An empty file gives 0, so -1 stays free to mean failure.
  return failure ? -1 : static_cast<int64_t>(size);
}

bool CreateFolders(const std::string& path, std::string& error) {
  std::error_code failure;
  fs::create_directories(NativePath(path), failure);
  if (failure) error = failure.message();
  // The call's own result is false also for a folder that was already there, so success is judged
  // by the error code.
  return !failure;
}

void CreateFoldersIfPossible(const std::string& path) {
  std::error_code ignored;
  fs::create_directories(NativePath(path), ignored);
}

bool RenameFile(const std::string& from, const std::string& to, std::string& error) {
  std::error_code failure;
  fs::rename(NativePath(from), NativePath(to), failure);
  if (failure) error = failure.message();
  return !failure;
}

bool CopyFileExclusive(const std::string& from, const std::string& to, std::string& error) {
  std::error_code failure;
  // With no option set, an existing target is an error, which is what keeps it from being
  // replaced.
  fs::copy_file(NativePath(from), NativePath(to), fs::copy_options::none, failure);
  if (failure) error = failure.message();
  return !failure;
}

void RemoveIfPresent(const std::string& path) {
  std::error_code ignored;
  fs::remove(NativePath(path), ignored);
}

void EmptyFolderIfPossible(const std::string& path) {
  std::error_code ignored;
  // A folder that cannot be opened gives an end iterator, so the loop does nothing.
  for (const auto& item : fs::directory_iterator(NativePath(path), ignored)) fs::remove_all(item.path(), ignored);
}

void CutFileIfPossible(const std::string& path, int64_t size) {
  std::error_code ignored;
  // The size must be neither negative, as the cast would make it huge, nor past the end, as the
  // file would then grow with zeros.
  fs::resize_file(NativePath(path), static_cast<uintmax_t>(size), ignored);
}

void ShiftModifiedTimeIfPossible(const std::string& path, std::chrono::seconds by) {
  std::error_code ignored;
  const auto native = NativePath(path);
  fs::last_write_time(native, fs::last_write_time(native, ignored) + by, ignored);
}

void DenyWritesByOthersIfPossible(const std::string& path) {
  std::error_code ignored;
  // Only these two bits are taken away and the others stay: 0664 becomes 0644.
  fs::permissions(NativePath(path), fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove,
                  ignored);
}

void ForEachFileUnder(const std::string& folder, const std::string& base,
                      const std::function<void(const std::string& relativePath)>& visit) {
  std::error_code failure;
  const auto nativeBase = NativePath(base);
  for (const auto& item : fs::recursive_directory_iterator(NativePath(folder), failure)) {
    // This test follows links, so a link to a file is visited; the iterator by default does not
    // descend into linked folders.
    if (!item.is_regular_file(failure)) continue;
    // With base "a" and folder "a/b", the file "a/b/c.txt" is given as "b/c.txt".
    visit(PathString(item.path().lexically_relative(nativeBase)));
  }
}

std::optional<std::string> FindFolderHolding(const std::string& start, const std::string& name) {
  fs::path folder = NativePath(start);
  const fs::path entry = NativePath(name);
  for (;;) {
    std::error_code failure;
    if (fs::is_directory(folder / entry, failure)) return PathString(folder);
    // A root is its own parent, so without this stop the climb would never end. A relative start
    // such as "x/y" tries "x/y", "x" and then the current folder.
    if (!folder.has_relative_path()) return std::nullopt;
    folder = folder.parent_path();
  }
}

std::string AbsolutePath(const std::string& path) {
  // A current folder that is gone leaves the path as given, so that its use fails with the
  // system's own reason rather than here.
  std::error_code ignored;
  // Joining an absolute path replaces the left side, so such a path is only normalized.
  return PathString((fs::current_path(ignored) / NativePath(path)).lexically_normal());
}

std::string ResolvedPath(const std::string& path) {
  std::error_code failure;
  // Links are followed in the part that exists and the rest is appended by name, so the path need
  // not exist yet.
  const fs::path resolved = fs::weakly_canonical(NativePath(AbsolutePath(path)), failure);
  return failure ? AbsolutePath(path) : PathString(resolved.lexically_normal());
}

std::string WithoutClosingSeparator(const std::string& path) {
  const fs::path native = NativePath(path);
  // "a/b/" has no file name and becomes "a/b"; "/" has none either, but nothing follows its root,
  // so it stays.
  return !native.has_filename() && native.has_relative_path() ? PathString(native.parent_path()) : path;
}

std::string ParentFolder(const std::string& path) { return PathString(NativePath(path).parent_path()); }

std::string RelativePath(const std::string& path, const std::string& base) {
  // "/a/b/c" seen from "/a/d" is "../b/c", and a path seen from itself is ".".
  return PathString(NativePath(path).lexically_relative(NativePath(base)));
}

bool IsAbsolutePath(const std::string& path) { return NativePath(path).is_absolute(); }

bool LeadsOutOfBase(const std::string& relative) {
  // "..foo" is a name inside the base, not a way up.
  return relative.empty() || relative == ".." || relative.rfind("../", 0) == 0 || IsAbsolutePath(relative);
}

std::ifstream OpenForReading(const std::string& path) { return std::ifstream(NativePath(path), std::ios::binary); }

std::ofstream OpenForWriting(const std::string& path) {
  return std::ofstream(NativePath(path), std::ios::binary | std::ios::trunc);
}

std::ofstream OpenForAppending(const std::string& path) {
  // In append mode each write goes to the file's current end, and what is there is kept.
  return std::ofstream(NativePath(path), std::ios::binary | std::ios::app);
}
