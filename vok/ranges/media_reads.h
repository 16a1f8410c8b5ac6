#pragma once
// Reads of a file that go on past the places its disk cannot give back. A read that fails on
// the medium is tried again in pieces aligned to the file's own offsets; a piece that stays
// unreadable is handed on as zeros and listed, within a bound on the time that failing reads
// of the file may take in all (a drive may spend half a minute on each bad sector).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/byte_range.h"
#include "platform/files_platform.h"

// The unit a failing region is read again in, at multiples of it in the file: the sector of
// the file systems of most disks.
inline constexpr int64_t kMediaReadPiece = 4096;

// How often a piece is read before it counts as unreadable.
inline constexpr int kMediaReadTries = 2;

// How long the failing reads of one file may take in all before it is given up: the
// environment's VOK_READ_ERROR_SECONDS when set, else 120 seconds.
std::chrono::milliseconds MediaReadTimeLimit();

// Adds `range` to `ranges`, which stay in order, apart, with touching ones joined.
void AddByteRange(std::vector<ByteRange>& ranges, ByteRange range);

// True when [offset, offset + length) overlaps one of the ordered `ranges`.
bool OverlapsAny(const std::vector<ByteRange>& ranges, int64_t offset, int64_t length);

// Reads one open file positionally, reading on past the places the medium cannot give back.
class MediaReader {
 public:
  // `shown` names the file in messages; places are listed less `base` (where the caller's
  // range starts in the file); `progress`, when set, is bumped by every read; once `stop` (when
  // given) is set, no further read is issued and reads fail.
  explicit MediaReader(std::string shown, int64_t base = 0, std::atomic<int64_t>* progress = nullptr,
                       const std::atomic<bool>* stop = nullptr);

  // Reads up to `count` bytes at the file's offset `at` (the file's position is left anywhere):
  // how many (fewer only at the end), with the unreadable places zeros; -1 with error() set when
  // a read failed for another reason or the time bound ran out.
  int64_t Read(FileHandle file, int64_t at, void* buffer, int64_t count);

  // Goes on from a plain read of the same arguments that failed after `spent` with the system's
  // `failure` code: the pieces of the region, as Read.
  int64_t ReadAfterFailure(FileHandle file, int64_t at, void* buffer, int64_t count, int failure,
                           std::chrono::steady_clock::duration spent);

  // The places read as zeros, in order, less the base.
  const std::vector<ByteRange>& unreadable() const { return unreadable_; }
  // Why the last read failed; empty when none did.
  const std::string& error() const { return error_; }

 private:
  // Adds a failing read's time; false, with the error set, once the bound is passed.
  bool Charge(std::chrono::steady_clock::duration spent);
  // Sets the error of a read that failed for `reason`, an errno value.
  void Fail(int reason);
  // True, with the error set, once the reads are to stop.
  bool Stopped();

  std::string shown_;
  int64_t base_;
  std::atomic<int64_t>* progress_;
  const std::atomic<bool>* stop_;
  std::chrono::steady_clock::duration spent_{};
  std::chrono::steady_clock::duration limit_;
  std::vector<ByteRange> unreadable_;
  std::string error_;
};

// Copies the file `from` to a new file `to` (never over anything), reading through unreadable
// places, which are zeros in the copy and listed in `unreadable`; false with `error` set when
// the copy could not be made (what it made is removed).
bool CopyReadingThrough(const std::string& from, const std::string& to, std::vector<ByteRange>& unreadable,
                        std::string& error);

// The digest of the whole file (as DigestOfFile gives it) with its unreadable places read as
// zeros and listed in `unreadable`; nothing with `error` set when it cannot be read otherwise.
std::optional<std::string> DigestReadingThrough(const std::string& path, std::vector<ByteRange>& unreadable,
                                                std::string& error);

// CopyReadingThrough from the open file `from`, named `shown` in messages; the file stays open.
bool CopyReadingThrough(FileHandle from, const std::string& shown, const std::string& to,
                        std::vector<ByteRange>& unreadable, std::string& error);

// DigestReadingThrough of the open file, named `shown` in messages; the file stays open. Every
// read bumps `progress` (when given); once `stop` (when given) is set, no read is issued and it fails.
std::optional<std::string> DigestReadingThrough(FileHandle file, const std::string& shown,
                                                std::vector<ByteRange>& unreadable, std::string& error,
                                                std::atomic<int64_t>* progress = nullptr,
                                                const std::atomic<bool>* stop = nullptr);
