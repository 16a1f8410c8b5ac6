#pragma once
// Replacing files so that a crash at any moment leaves the old or the new one, never a mix.

#include <functional>
#include <string>
#include <string_view>

// Gives the next piece of a file's bytes; an empty piece ends the file.
using PieceSource = std::function<std::string_view()>;

// Writes the pieces `nextPiece` gives to `temporary`, flushes it to the disk, renames it over
// `target` and flushes the folder entry; false with `error` set on any failure (the temporary
// is then removed). Pieces let a large file be written without holding it whole.
bool WriteFileAtomically(const std::string& temporary, const std::string& target, const PieceSource& nextPiece,
                         std::string& error);

// Renames `from` over `to` (same folder or volume), replacing `to`, and flushes the change.
bool ReplaceByRename(const std::string& from, const std::string& to, std::string& error);

// Makes `backup` a second name of `original` (a hard link), or a copy where links cannot be made;
// never replaces anything already named `backup` (false, with `error` set, when something is).
bool KeepBackupName(const std::string& original, const std::string& backup, std::string& error);

// Creates an empty file at `path` that did not exist, never through a link planted there; false
// with `error` set when anything is in the way.
bool CreateNewFile(const std::string& path, std::string& error);

// Gives `target` the modification time (nanoseconds since 1970) and permission bits given.
bool CopyTimeAndMode(const std::string& target, int64_t modifiedNs, uint32_t mode, std::string& error);

// Flushes a written file's bytes to the disk.
bool FlushFileToDisk(const std::string& path, std::string& error);
