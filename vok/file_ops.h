#pragma once
// vok's one way to the file system: operations on vok's path strings (UTF-8 on Windows, '/'
// between folders), so that the rest of vok never converts to the system's path type itself.
// A function that ends in IfPresent or IfPossible ignores a failure on purpose; the others say
// what failed.

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

// True when something is at `path`, a link followed to what it leads to; false when nothing
// is or the system cannot tell.
bool Exists(const std::string& path);

// True when something is at `path`, a link itself counting; false when nothing is or the
// system cannot tell.
bool ExistsNoFollow(const std::string& path);

// True when `path` leads to a folder, through links.
bool IsFolder(const std::string& path);

// True when `path` itself is a folder, a link to one not counting.
bool IsFolderNoFollow(const std::string& path);

// The size of the file at `path` in bytes; -1 when it cannot be told.
int64_t FileSize(const std::string& path);

// Creates the folder `path` and those above it that are missing; false with `error` set to
// the system's reason when it cannot.
bool CreateFolders(const std::string& path, std::string& error);

// CreateFolders for a caller whose next step fails on its own where the folders are missing.
void CreateFoldersIfPossible(const std::string& path);

// Renames `from` to `to`, replacing a file there; false with `error` set to the system's reason.
bool RenameFile(const std::string& from, const std::string& to, std::string& error);

// Copies the file `from` to a new file `to`, never replacing anything already there; false
// with `error` set to the system's reason.
bool CopyFileExclusive(const std::string& from, const std::string& to, std::string& error);

// Removes the file (or empty folder) at `path`, if there is one and the system lets it.
void RemoveIfPresent(const std::string& path);

// Removes everything inside the folder `path`, keeping the folder; what cannot be removed stays.
void EmptyFolderIfPossible(const std::string& path);

// Gives the file at `path` its first `size` bytes only, if the system lets it.
void CutFileIfPossible(const std::string& path, int64_t size);

// Moves the file's modification time later by `by`, if the system lets it.
void ShiftModifiedTimeIfPossible(const std::string& path, std::chrono::seconds by);

// Takes the write permission away from the group and others of `path`, if the system lets it.
void DenyWritesByOthersIfPossible(const std::string& path);

// Calls `visit` with each regular file (a link to one included) at any depth in the folder
// `folder`, given relative to the folder `base` that holds it; nothing when `folder` cannot be read.
void ForEachFileUnder(const std::string& folder, const std::string& base,
                      const std::function<void(const std::string& relativePath)>& visit);

// The nearest folder at or above the folder `start` that holds an entry `name` that is a
// folder (through links); nothing when none does.
std::optional<std::string> FindFolderHolding(const std::string& start, const std::string& name);

// `path` made absolute from the current folder (left relative when that cannot be told),
// lexically normal; a closing separator stays.
std::string AbsolutePath(const std::string& path);

// `path` made absolute and lexically normal, with the links of its parts that exist followed:
// the place the system would reach by it now.
std::string ResolvedPath(const std::string& path);

// `path` without a closing separator, unless it is a root alone.
std::string WithoutClosingSeparator(const std::string& path);

// The folder that holds `path`, by its name alone.
std::string ParentFolder(const std::string& path);

// `path` as seen from `base`, by their names alone ("" when the two cannot be related).
std::string RelativePath(const std::string& path, const std::string& base);

// True when the relative path `relative`, as RelativePath gives it, leads out of its base: up
// ("..", "../x"), to another drive (an absolute path), or nowhere RelativePath could tell ("").
bool LeadsOutOfBase(const std::string& relative);

// True when `path` names the same place from whatever the current folder is.
bool IsAbsolutePath(const std::string& path);

// Opens the file at `path` for reading its bytes; a failed stream when it cannot.
std::ifstream OpenForReading(const std::string& path);

// Opens the file at `path` for writing its bytes from the start, emptied or created; a failed
// stream when it cannot.
std::ofstream OpenForWriting(const std::string& path);

// Opens the file at `path` for writing after its end, created when missing; a failed stream
// when it cannot.
std::ofstream OpenForAppending(const std::string& path);
