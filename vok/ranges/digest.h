#pragma once
// The content check value of a file: its VELK128 digest, as 32 hex digits.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/files_platform.h"

// The digest of the whole file; nothing with `error` set when it cannot be read.
std::optional<std::string> DigestOfFile(const std::string& path, std::string& error);

// The digest of the bytes [offset, offset + length) of the file; nothing with `error` set when
// they cannot all be read.
std::optional<std::string> DigestOfRange(const std::string& path, int64_t offset, int64_t length, std::string& error);

// The check value of a file kept in segments: the digest of its segments' digests in order.
std::string DigestOfDigests(const std::vector<std::string>& segmentDigests);

// 16 digest bytes as 32 lower-case hex digits.
std::string DigestHex(const uint8_t digest[16]);

// A content digest fed in pieces, for bytes that no one file holds as they are.
class StreamingDigest {
 public:
  // A digest that has absorbed nothing.
  StreamingDigest();
  ~StreamingDigest();

  // Absorbs `count` bytes; the digest depends only on the concatenation of all calls.
  void Update(const void* bytes, size_t count);

  // The digest of everything absorbed, as DigestHex spells it; the last call on this digest.
  std::string Hex();

 private:
  // The engine's digest in progress, kept out of this header so that its callers see vok's
  // types only.
  struct State;
  std::unique_ptr<State> state_;
};

// Copies `from` to `to` and returns the digest of the bytes copied; nothing on failure, with
// `writeFailed` (if given) telling a copy that could not be written from a file not read.
std::optional<std::string> CopyWithDigest(const std::string& from, const std::string& to, std::string& error,
                                          bool* writeFailed = nullptr);

// The digest of [offset, offset + length) of the open file (length -1: to its end), named
// `shown` in messages; nothing with `error` set when the bytes cannot all be read.
std::optional<std::string> DigestOfOpenFile(FileHandle file, const std::string& shown, int64_t offset, int64_t length,
                                            std::string& error);

// CopyWithDigest from the open file `from`, named `shown` in messages; the file stays open.
std::optional<std::string> CopyWithDigest(FileHandle from, const std::string& shown, const std::string& to,
                                          std::string& error, bool* writeFailed = nullptr);
