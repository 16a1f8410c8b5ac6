/*
 * Digests a file in one streaming pass and, when a target is named, writes the same bytes out as
 * it goes, so a copy's digest comes from the bytes read and the target is not read back.
 * DigestOfFile and CopyWithDigest share that loop and differ only in whether they pass a target.
 */
#include "vok/digest.h"

#include <cstring>
#include <fstream>
#include <vector>

#include "mode12/velk128.h"
#include "platform/tree_walk.h"

namespace {

constexpr size_t kBlock = 1 << 20;

std::optional<std::string> Digest(const std::string& from, const std::string* to, std::string& error) {
  std::ifstream input(NativePath(from), std::ios::binary);
  if (!input) {
    error = "cannot open " + from + ": " + std::strerror(errno);
    return std::nullopt;
  }
  // Opened after the source, so a source that cannot be opened leaves an existing target untouched
  // rather than emptied.
  std::ofstream output;
  if (to != nullptr) {
    output.open(NativePath(*to), std::ios::binary | std::ios::trunc);
    if (!output) {
      error = "cannot create " + *to;
      return std::nullopt;
    }
  }
  Velk128Context context;
  Velk128Init(context);
  // One buffer per thread for all files: clearing a fresh one per small file would cost
  // more than reading the file.
  thread_local std::vector<char> buffer(kBlock);
  // The last read comes up short and fails the stream with bytes still in the buffer, so they are
  // hashed before the state is tested. A file of 1.5 MiB gives 1048576 bytes, then 524288, then
  // ends.
  for (;;) {
    input.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const std::streamsize got = input.gcount();
    if (got > 0) {
      Velk128Update(context, reinterpret_cast<const uint8_t*>(buffer.data()), static_cast<int32_t>(got));
      if (to != nullptr) output.write(buffer.data(), got);
    }
    if (!input) break;
  }
  if (input.bad() || (to != nullptr && !output.flush())) {
    error = "cannot read " + from;
    return std::nullopt;
  }
  uint8_t digest[16];
  Velk128Final(context, digest);
  return DigestHex(digest);
}

}  // namespace

std::string DigestHex(const uint8_t digest[16]) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (int i = 0; i < 16; ++i) {
    // High half first: the byte 0x3f adds "3", then "f".
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 15];
  }
  return hex;
}

std::optional<std::string> DigestOfFile(const std::string& path, std::string& error) {
  return Digest(path, nullptr, error);
}

std::optional<std::string> CopyWithDigest(const std::string& from, const std::string& to, std::string& error) {
  return Digest(from, &to, error);
}
