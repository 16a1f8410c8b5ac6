#pragma once
// The content check value of a file: its VELK128 digest, as 32 hex digits.

#include <cstdint>
#include <optional>
#include <string>

// The digest of the whole file; nothing with `error` set when it cannot be read.
std::optional<std::string> DigestOfFile(const std::string& path, std::string& error);

// 16 digest bytes as 32 lower-case hex digits.
std::string DigestHex(const uint8_t digest[16]);

// Copies `from` to `to` and returns the digest of the bytes copied; nothing on failure.
std::optional<std::string> CopyWithDigest(const std::string& from, const std::string& to, std::string& error);
