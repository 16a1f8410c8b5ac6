/*
 * Serves a run's reads and writes from byte vectors instead of files. Source and sink share one
 * copy routine that cuts a read off at the end of the data. The sink's two flags carry its state:
 * reads and writes fail before Create, and Discard leaves committed bytes alone.
 */
#include "engine/memory_files.h"

#include <algorithm>
#include <cstring>

namespace engine {

namespace {

int64_t CopyOut(const std::vector<uint8_t>& bytes, int64_t offset, void* buffer, int64_t count) {
  if (offset < 0) return -1;
  const int64_t size = static_cast<int64_t>(bytes.size());
  // With 10 bytes held, a read of 4 at offset 8 moves 2; at offset 12 the difference is -2,
  // clamped to 0, so reading past the end is no failure.
  const int64_t moved = std::clamp<int64_t>(size - offset, 0, count);
  if (moved > 0) std::memcpy(buffer, bytes.data() + offset, static_cast<size_t>(moved));
  return moved;
}

}  // namespace

int64_t MemorySource::ReadAt(int64_t offset, void* buffer, int64_t count) {
  return CopyOut(bytes_, offset, buffer, count);
}

SinkStatus MemorySink::Create() {
  bytes_.clear();
  created_ = true;
  committed_ = false;
  return {};
}

bool MemorySink::WriteAt(int64_t offset, const void* bytes, int64_t count) {
  if (!created_ || offset < 0) return false;
  const auto end = static_cast<size_t>(offset + count);
  // Grows only, so rewriting a header at offset 0 keeps what follows; a gap before `offset` is
  // filled with zeros.
  if (bytes_.size() < end) bytes_.resize(end);
  std::memcpy(bytes_.data() + offset, bytes, static_cast<size_t>(count));
  return true;
}

int64_t MemorySink::ReadAt(int64_t offset, void* buffer, int64_t count) {
  return created_ ? CopyOut(bytes_, offset, buffer, count) : -1;
}

SinkStatus MemorySink::Commit() {
  committed_ = created_;
  return {};
}

void MemorySink::Discard() {
  if (committed_) return;
  bytes_.clear();
  created_ = false;
}

}  // namespace engine
