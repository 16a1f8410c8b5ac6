#pragma once
// Files too large for one Vok file are protected in segments: consecutive ranges of whole
// chunks of the mode (the last may end inside one), each at most 1 GiB and as equal as that
// allows, each protected by a standard Vok file of its own.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The largest file a single Vok file protects: sizes are signed 32-bit in the format.
inline constexpr int64_t kLargestSingleFile = (int64_t{1} << 31) - 1;

// The largest segment.
inline constexpr int64_t kLargestSegment = int64_t{1} << 30;

// One segment: a range of the file.
struct SegmentSpan {
  int64_t offset = 0;
  int64_t length = 0;
};

// True when a file of `size` bytes is protected in segments.
inline bool NeedsSegments(int64_t size) { return size > kLargestSingleFile; }

// The segments of a file of `size` bytes protected in `mode` (12 or 6); empty when the file
// fits one Vok file.
std::vector<SegmentSpan> PlanSegments(int64_t size, int mode);

// The name a segment's Vok file stores for its HostFile: "PATH#INDEX/COUNT", counted from 1.
std::string SegmentName(const std::string& path, size_t index, size_t count);
