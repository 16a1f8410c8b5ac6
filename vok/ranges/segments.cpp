#include "vok/ranges/segments.h"

#include <algorithm>

namespace {

// The tools' chunk of each mode, the unit their Vok files protect (64 x 64 blocks of 128
// bytes in Mode 12, 77 x 77 blocks of 77 bytes in Mode 6).
int64_t ChunkBytes(int mode) { return mode == 6 ? int64_t{77} * 77 * 77 : int64_t{64} * 64 * 128; }

}  // namespace

std::vector<SegmentSpan> PlanSegments(int64_t size, int mode) {
  std::vector<SegmentSpan> spans;
  if (!NeedsSegments(size)) return spans;
  const int64_t chunk = ChunkBytes(mode);
  const int64_t chunks = (size + chunk - 1) / chunk;
  const int64_t mostPerSegment = kLargestSegment / chunk;
  const int64_t count = (chunks + mostPerSegment - 1) / mostPerSegment;
  // The last `extra` segments take one chunk more, so that no two differ by more than one
  // chunk: the last one, which may end inside its last chunk, is among the longer ones.
  const int64_t base = chunks / count;
  const int64_t extra = chunks % count;
  int64_t offset = 0;
  for (int64_t i = 0; i < count; ++i) {
    const int64_t length = (base + (i >= count - extra ? 1 : 0)) * chunk;
    spans.push_back({offset, std::min(length, size - offset)});
    offset += length;
  }
  return spans;
}

std::string SegmentName(const std::string& path, size_t index, size_t count) {
  return path + "#" + std::to_string(index + 1) + "/" + std::to_string(count);
}
