#include "vok/ranges/media_reads.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine/content_digest.h"
#include "platform/atomic_replace.h"
#include "vok/ranges/digest.h"
#include "vok/file_ops.h"

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

std::chrono::milliseconds MediaReadTimeLimit() {
  if (const char* seconds = std::getenv("VOK_READ_ERROR_SECONDS")) {
    char* end = nullptr;
    const double value = std::strtod(seconds, &end);
    if (end != seconds && value >= 0 && value < 1e9) return std::chrono::milliseconds(std::llround(value * 1000));
  }
  return std::chrono::seconds(120);
}

void AddByteRange(std::vector<ByteRange>& ranges, ByteRange range) {
  if (range.length <= 0) return;
  // The first range that ends at or after the new one's start: it and those after it that the
  // new one reaches are joined into one.
  auto first = std::lower_bound(ranges.begin(), ranges.end(), range.offset,
                                [](const ByteRange& each, int64_t at) { return each.offset + each.length < at; });
  auto last = first;
  int64_t start = range.offset;
  int64_t end = range.offset + range.length;
  while (last != ranges.end() && last->offset <= end) {
    start = std::min(start, last->offset);
    end = std::max(end, last->offset + last->length);
    ++last;
  }
  const auto at = ranges.erase(first, last);
  ranges.insert(at, ByteRange{start, end - start});
}

bool OverlapsAny(const std::vector<ByteRange>& ranges, int64_t offset, int64_t length) {
  const auto after = std::lower_bound(ranges.begin(), ranges.end(), offset,
                                      [](const ByteRange& each, int64_t at) { return each.offset + each.length <= at; });
  return after != ranges.end() && after->offset < offset + length;
}

MediaReader::MediaReader(std::string shown, int64_t base, std::atomic<int64_t>* progress,
                         const std::atomic<bool>* stop)
    : shown_(std::move(shown)), base_(base), progress_(progress), stop_(stop), limit_(MediaReadTimeLimit()) {}

bool MediaReader::Stopped() {
  if (stop_ == nullptr || !stop_->load(std::memory_order_relaxed)) return false;
  error_ = "stopped while reading " + shown_;
  return true;
}

void MediaReader::Fail(int reason) {
  // The platform leaves the reason in errno in the same terms on every system.
  error_ = "cannot read " + shown_ + (reason != 0 ? std::string(": ") + std::strerror(reason) : std::string());
}

bool MediaReader::Charge(Clock::duration spent) {
  spent_ += spent;
  if (spent_ <= limit_) return true;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(spent_).count();
  error_ = "gave up reading " + shown_ + " after " + std::to_string(seconds) + " s of read errors";
  return false;
}

int64_t MediaReader::Read(FileHandle file, int64_t at, void* buffer, int64_t count) {
  if (Stopped()) return -1;
  errno = 0;
  if (!SeekFileHandle(file, at)) {
    Fail(errno);
    return -1;
  }
  const auto began = Clock::now();
  const int64_t moved = ReadFromFile(file, buffer, count);
  if (progress_ != nullptr) progress_->fetch_add(1, std::memory_order_relaxed);
  if (moved >= 0) return moved;
  return ReadAfterFailure(file, at, buffer, count, LastReadFailure(), Clock::now() - began);
}

int64_t MediaReader::ReadAfterFailure(FileHandle file, int64_t at, void* buffer, int64_t count, int failure,
                                      Clock::duration spent) {
  if (!IsMediaReadError(failure)) {
    Fail(errno);  // still the failed read's
    return -1;
  }
  if (!Charge(spent)) return -1;
  // An unreadable piece at the end is as long as the file, not the piece.
  const int64_t size = SizeOfFile(file);
  if (size >= 0) count = std::clamp<int64_t>(size - at, 0, count);
  auto* bytes = static_cast<uint8_t*>(buffer);
  int64_t done = 0;
  while (done < count) {
    const int64_t position = at + done;
    const int64_t want = std::min(count - done, (position / kMediaReadPiece + 1) * kMediaReadPiece - position);
    int64_t got = -1;
    for (int attempt = 0; attempt < kMediaReadTries && got < 0; ++attempt) {
      // A job given up waits only for the read it had in the kernel: each retry of a bad
      // sector may take as long again.
      if (Stopped()) return -1;
      errno = 0;
      if (!SeekFileHandle(file, position)) {
        Fail(errno);
        return -1;
      }
      const auto began = Clock::now();
      got = ReadFromFile(file, bytes + done, want);
      if (progress_ != nullptr) progress_->fetch_add(1, std::memory_order_relaxed);
      if (got >= 0) break;
      if (!IsMediaReadError(LastReadFailure())) {
        Fail(errno);
        return -1;
      }
      if (!Charge(Clock::now() - began)) return -1;
    }
    if (got < 0) {
      std::memset(bytes + done, 0, static_cast<size_t>(want));
      AddByteRange(unreadable_, {position - base_, want});
      got = want;
    }
    done += got;
    if (got < want) break;
  }
  return done;
}

namespace {

// The most a read of a small file asks for: the whole file and one byte past it, which tells its
// end, within a piece of a mebibyte.
int64_t ReadSizeFor(FileHandle file) {
  constexpr int64_t kLargestRead = int64_t{1} << 20;
  const int64_t size = SizeOfFile(file);
  return size < 0 || size >= kLargestRead ? kLargestRead : std::max<int64_t>(size + 1, kMediaReadPiece);
}

// Opens the file at `path` for reading; kNoFile with `error` set.
FileHandle OpenByPath(const std::string& path, std::string& error) {
  errno = 0;
  const FileHandle input = OpenRegularFileByUtf8Path(path.c_str(), FileAccess::ReadDenyWrite);
  if (input == kNoFile) {
    error = "cannot open " + path + (errno != 0 ? std::string(": ") + std::strerror(errno) : std::string());
  }
  return input;
}

}  // namespace

bool CopyReadingThrough(FileHandle input, const std::string& shown, const std::string& to,
                        std::vector<ByteRange>& unreadable, std::string& error) {
  const OutputFile output = CreateOutputFile(to, error);
  if (output == -1) return false;
  MediaReader reader(shown);
  std::vector<uint8_t> buffer(1 << 20);
  int64_t at = 0;
  bool ok = true;
  for (;;) {
    const int64_t got = reader.Read(input, at, buffer.data(), static_cast<int64_t>(buffer.size()));
    if (got < 0) {
      error = reader.error();
      ok = false;
      break;
    }
    if (got == 0) break;
    if (!WriteOutputAt(output, at, buffer.data(), static_cast<size_t>(got), error)) {
      ok = false;
      break;
    }
    at += got;
  }
  if (!ok) {
    AbandonOutputFile(output);
    RemoveIfPresent(to);
    return false;
  }
  if (!FinishOutputFile(output, at, error)) {
    RemoveIfPresent(to);
    return false;
  }
  unreadable = reader.unreadable();
  return true;
}

bool CopyReadingThrough(const std::string& from, const std::string& to, std::vector<ByteRange>& unreadable,
                        std::string& error) {
  const FileHandle input = OpenByPath(from, error);
  if (input == kNoFile) return false;
  const bool copied = CopyReadingThrough(input, from, to, unreadable, error);
  CloseFileHandle(input);
  return copied;
}

std::optional<std::string> DigestReadingThrough(FileHandle input, const std::string& shown,
                                                std::vector<ByteRange>& unreadable, std::string& error,
                                                std::atomic<int64_t>* progress, const std::atomic<bool>* stop) {
  MediaReader reader(shown, 0, progress, stop);
  engine::ContentDigest context;
  // The files digested here are small (too small for a Vok file): one buffer per thread, as
  // large as the largest file it read in one piece, so that every thread of a pool has one.
  const int64_t want = ReadSizeFor(input);
  thread_local std::vector<uint8_t> buffer;
  if (buffer.size() < static_cast<size_t>(want)) buffer.resize(static_cast<size_t>(want));
  for (int64_t at = 0;;) {
    const int64_t got = reader.Read(input, at, buffer.data(), want);
    if (got < 0) {
      error = reader.error();
      return std::nullopt;
    }
    if (got == 0) break;
    context.Update(buffer.data(), static_cast<size_t>(got));
    at += got;
  }
  unreadable = reader.unreadable();
  uint8_t digest[16];
  context.Final(digest);
  return DigestHex(digest);
}

std::optional<std::string> DigestReadingThrough(const std::string& path, std::vector<ByteRange>& unreadable,
                                                std::string& error) {
  const FileHandle input = OpenByPath(path, error);
  if (input == kNoFile) return std::nullopt;
  auto digest = DigestReadingThrough(input, path, unreadable, error);
  CloseFileHandle(input);
  return digest;
}
