#pragma once
// Replacing files so that a crash at any moment leaves the old or the new one, never a mix.

#include <cstdint>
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

// WriteFileAtomically of bytes held whole.
inline bool WriteBytesAtomically(const std::string& temporary, const std::string& target, std::string_view bytes,
                                 std::string& error) {
  bool given = false;
  return WriteFileAtomically(
      temporary, target,
      [&]() -> std::string_view {
        if (given) return {};
        given = true;
        return bytes;
      },
      error);
}

// Renames `from` over `to` (same folder or volume), replacing `to`, and flushes the change.
bool ReplaceByRename(const std::string& from, const std::string& to, std::string& error);

// Creates an empty file at `path` that did not exist, never through a link planted there; false
// with `error` set when anything is in the way.
bool CreateNewFile(const std::string& path, std::string& error);

// An output file of CreateOutputFile; -1 for none.
using OutputFile = intptr_t;

// Creates `path` for writing (and reading back) where nothing is, never through a link planted there; -1 with
// `error` set when it cannot.
OutputFile CreateOutputFile(const std::string& path, std::string& error);

// The size of the blocks the file system allocates for the file: a whole such block of zeros
// at a multiple of it can be left unwritten, a hole that takes no room.
int64_t AllocationBlockSize(OutputFile file);

// Writes `count` bytes at `offset` of the file; false with `error` set to the system's reason.
bool WriteOutputAt(OutputFile file, int64_t offset, const void* bytes, size_t count, std::string& error);

// Reads up to `count` bytes at `offset` of the file; how many (fewer only at its end), or -1 on
// a failure.
int64_t ReadOutputAt(OutputFile file, int64_t offset, void* buffer, size_t count);

// Gives the file its final `size` (a hole at its end stays a hole) and closes it; false with
// `error` set to the system's reason, the file closed all the same.
bool FinishOutputFile(OutputFile file, int64_t size, std::string& error);

// Closes the file without finishing it.
void AbandonOutputFile(OutputFile file);

// Flushes a written file's bytes to the disk.
bool FlushFileToDisk(const std::string& path, std::string& error);

// Flushes a file put in place by a rename that was not flushed, its bytes and the folder's
// record of its name, so that a crash of the system keeps it.
bool FlushPlacedFileToDisk(const std::string& path, std::string& error);
