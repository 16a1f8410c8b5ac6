#pragma once
// A range of bytes of a file or a source: what the engine's sources report they could not read,
// and what vok lists of a file's failing places.

#include <cstdint>

// Bytes [offset, offset + length).
struct ByteRange {
  int64_t offset = 0;
  int64_t length = 0;
};
