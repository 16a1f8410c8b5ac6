#include "vok/ranges/digest.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "engine/content_digest.h"
#include "platform/files_platform.h"
#include "vok/file_ops.h"

namespace {

constexpr size_t kBlock = 1 << 20;

// The system's reason of the last failure, where it gave one.
std::string Reason() { return errno != 0 ? std::string(": ") + std::strerror(errno) : std::string(); }

// What one read of the whole open file asks for: all of a small file and one byte past it,
// which tells its end; a block of a larger one.
size_t PieceFor(FileHandle input) {
  const int64_t size = SizeOfFile(input);
  return size < 0 || size >= static_cast<int64_t>(kBlock) ? kBlock : std::max<size_t>(static_cast<size_t>(size) + 1, 4096);
}

// Digests [offset, offset + length) of the open file (length -1: to its end), copying the bytes
// to a new file `to` where one is given; the file is named `shown` in messages.
std::optional<std::string> Digest(FileHandle input, const std::string& shown, const std::string* to,
                                  std::string& error, int64_t offset = 0, int64_t length = -1,
                                  bool* writeFailed = nullptr) {
  errno = 0;
  if (!SeekFileHandle(input, std::max<int64_t>(offset, 0))) {
    error = "cannot read " + shown + Reason();
    return std::nullopt;
  }
  std::ofstream output;
  if (to != nullptr) {
    output = OpenForWriting(*to);
    if (!output) {
      error = "cannot create " + *to + Reason();
      if (writeFailed != nullptr) *writeFailed = true;
      return std::nullopt;
    }
  }
  engine::ContentDigest context;
  // One buffer per thread for all files: clearing a fresh one per small file would cost
  // more than reading the file. It grows to what the thread reads at once, so that a pool's
  // threads digesting small files each hold only as much.
  const size_t piece = length < 0 ? PieceFor(input) : kBlock;
  thread_local std::vector<char> buffer;
  if (buffer.size() < piece) buffer.resize(piece);
  int64_t left = length;
  for (;;) {
    const auto want = length < 0 ? piece : static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(piece)));
    if (want == 0) break;
    errno = 0;
    const int64_t got = ReadFromFile(input, buffer.data(), static_cast<int64_t>(want));
    if (got < 0) {
      error = "cannot read " + shown + Reason();
      return std::nullopt;
    }
    if (got == 0) break;
    left -= got;
    context.Update(reinterpret_cast<const uint8_t*>(buffer.data()), static_cast<size_t>(got));
    if (to != nullptr) output.write(buffer.data(), static_cast<std::streamsize>(got));
  }
  if (left > 0) {
    error = "cannot read " + shown + ": it ends before the range does";
    return std::nullopt;
  }
  // Closing writes what the stream still holds: a full disk may show only there.
  if (to != nullptr) output.close();
  if (to != nullptr && !output) {
    error = "cannot write " + *to + Reason();
    if (writeFailed != nullptr) *writeFailed = true;
    return std::nullopt;
  }
  uint8_t digest[16];
  context.Final(digest);
  return DigestHex(digest);
}

// Digest of the file at `from`, opened here for it.
std::optional<std::string> Digest(const std::string& from, const std::string* to, std::string& error,
                                  int64_t offset = 0, int64_t length = -1, bool* writeFailed = nullptr) {
  errno = 0;
  const FileHandle input = OpenRegularFileByUtf8Path(from.c_str(), FileAccess::ReadDenyWrite);
  if (input == kNoFile) {
    error = "cannot open " + from + ": " + std::strerror(errno);
    return std::nullopt;
  }
  auto digest = Digest(input, from, to, error, offset, length, writeFailed);
  CloseFileHandle(input);
  return digest;
}

}  // namespace

struct StreamingDigest::State {
  engine::ContentDigest digest;
};

StreamingDigest::StreamingDigest() : state_(std::make_unique<State>()) {}

StreamingDigest::~StreamingDigest() = default;

void StreamingDigest::Update(const void* bytes, size_t count) { state_->digest.Update(bytes, count); }

std::string StreamingDigest::Hex() {
  uint8_t bytes[engine::kContentDigestSize];
  state_->digest.Final(bytes);
  return DigestHex(bytes);
}

std::string DigestHex(const uint8_t digest[16]) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (int i = 0; i < 16; ++i) {
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 15];
  }
  return hex;
}

std::optional<std::string> DigestOfFile(const std::string& path, std::string& error) {
  return Digest(path, nullptr, error);
}

std::optional<std::string> DigestOfRange(const std::string& path, int64_t offset, int64_t length, std::string& error) {
  return Digest(path, nullptr, error, offset, length);
}

std::string DigestOfDigests(const std::vector<std::string>& segmentDigests) {
  engine::ContentDigest context;
  for (const auto& digest : segmentDigests) {
    context.Update(reinterpret_cast<const uint8_t*>(digest.data()), static_cast<size_t>(digest.size()));
  }
  uint8_t combined[16];
  context.Final(combined);
  return DigestHex(combined);
}

std::optional<std::string> CopyWithDigest(const std::string& from, const std::string& to, std::string& error,
                                          bool* writeFailed) {
  return Digest(from, &to, error, 0, -1, writeFailed);
}

std::optional<std::string> DigestOfOpenFile(FileHandle file, const std::string& shown, int64_t offset, int64_t length,
                                            std::string& error) {
  return Digest(file, shown, nullptr, error, offset, length);
}

std::optional<std::string> CopyWithDigest(FileHandle from, const std::string& shown, const std::string& to,
                                          std::string& error, bool* writeFailed) {
  return Digest(from, shown, &to, error, 0, -1, writeFailed);
}
