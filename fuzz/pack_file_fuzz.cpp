// vok's reader of the store's pack files on any bytes: no crash, no hang, no read outside the
// file; what it accepts is an index of blobs inside the file, in order and apart, each found by
// its key; every blob reads back, sound or damaged on its own; and a compaction of all of them
// makes a pack that loads again with the sound ones byte for byte. The input is a list of edits
// (4 bytes of offset, 1 byte to XOR) of a true pack; after a leading '#' the edits are followed by
// fresh checksums of the index and trailer, so that mutations reach the index's fields; an input
// starting with '!' is taken as the pack itself.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/core/little_endian.h"
#include "fuzz/fuzz_support.h"
#include "parity/parity_file.h"
#include "vok/ranges/pack_file.h"

namespace {

using Bytes = std::vector<uint8_t>;

class MemoryFile final : public parity::Readable {
 public:
  explicit MemoryFile(const Bytes& bytes) : bytes_(bytes) {}
  int64_t ReadAt(int64_t offset, void* buffer, int64_t count) override {
    Require(offset >= 0 && count >= 0, "reads at sound positions");
    if (offset >= static_cast<int64_t>(bytes_.size())) return 0;
    count = std::min<int64_t>(count, static_cast<int64_t>(bytes_.size()) - offset);
    std::memcpy(buffer, bytes_.data() + offset, static_cast<size_t>(count));
    return count;
  }

 private:
  const Bytes& bytes_;
};

// A builder into memory, and the pack it made.
struct MemoryPack {
  Bytes bytes;
  PackBuilder builder{[this](int64_t offset, std::span<const uint8_t> piece, std::string&) {
    const auto at = static_cast<size_t>(offset);
    if (bytes.size() < at + piece.size()) bytes.resize(at + piece.size());
    std::copy(piece.begin(), piece.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    return true;
  }};

  Bytes Finish() {
    int64_t size = 0;
    std::string error;
    Require(builder.Finish(size, error), "a pack in memory is finished");
    bytes.resize(static_cast<size_t>(size));
    return bytes;
  }
};

Bytes Content(size_t length, uint32_t state) {
  Bytes bytes(length);
  for (auto& byte : bytes) {
    state = state * 1103515245 + 12345;
    byte = static_cast<uint8_t>(state >> 16);
  }
  return bytes;
}

// A pack of blobs of every kind: small ones, held back and sharing blocks, an empty one, and
// two of more than a block, written as they come.
const Bytes& TruePack() {
  static const Bytes file = [] {
    MemoryPack pack;
    const size_t lengths[] = {700, 1200, 0, 3500, 9000, 40, 5000, 2100};
    std::string error;
    for (uint32_t i = 0; i < std::size(lengths); ++i) {
      const PackBlobKey key{static_cast<PackBlobKind>(1 + i % 4), 0x1000 + uint64_t{i} * 0x10001};
      Require(pack.builder.AddBlob(key, Content(lengths[i], i), error), "the true pack is built");
    }
    return pack.Finish();
  }();
  return file;
}

void Reseal(Bytes& file) {
  if (file.size() < kPackTrailerSize) return;
  uint8_t* trailer = file.data() + file.size() - kPackTrailerSize;
  const uint64_t index = Get32(trailer) | uint64_t{Get32(trailer + 4)} << 32;
  const size_t end = file.size() - kPackTrailerSize;
  if (index <= end) Put32(trailer + 16, parity::Crc32c(file.data() + index, end - static_cast<size_t>(index)));
  Put32(trailer + 20, parity::Crc32c(trailer, 20));
}

Bytes PackOfInput(const uint8_t* data, size_t size) {
  if (size > 0 && data[0] == '!') return Bytes(data + 1, data + size);
  Bytes file = TruePack();
  const bool reseal = size > 0 && data[0] == '#';
  for (size_t at = reseal ? 1 : 0; at + 5 <= size; at += 5) {
    uint32_t offset;
    std::memcpy(&offset, data + at, 4);
    file[offset % file.size()] ^= data[at + 4];
  }
  if (reseal) Reseal(file);
  return file;
}

// The index's blobs lie apart inside the file, each found by its key.
void CheckIndex(const PackIndex& index, const Bytes& file) {
  int64_t end = static_cast<int64_t>(kPackHeaderSize);
  for (const PackBlob& blob : index.blobs()) {
    Require(blob.offset >= end && blob.length >= 0, "blobs in order and apart");
    end = blob.offset + blob.length;
    Require(end <= static_cast<int64_t>(file.size() - kPackTrailerSize), "blobs inside the file");
    Require(index.Find(blob.key) == &blob, "each blob found by its key");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Bytes file = PackOfInput(data, size);
  const bool untouched = file == TruePack();
  MemoryFile source(file);
  PackIndex index;
  std::string error;
  if (!index.Load(source, static_cast<int64_t>(file.size()), error)) {
    Require(!untouched, "the true pack loads");
    Require(!error.empty(), "a refusal says why");
    return 0;
  }
  CheckIndex(index, file);
  std::set<PackBlobKey> all;
  std::map<PackBlobKey, Bytes> sound;
  for (const PackBlob& blob : index.blobs()) {
    all.insert(blob.key);
    Bytes bytes;
    const BlobRead read = ReadPackBlob(source, blob, bytes, error);
    Require(read != BlobRead::kFailed, "every blob of a loaded pack reads");
    Require(static_cast<int64_t>(bytes.size()) == blob.length, "a blob reads whole");
    if (untouched) Require(read == BlobRead::kSound, "the true pack's blobs are sound");
    if (read == BlobRead::kSound) sound.emplace(blob.key, std::move(bytes));
  }
  MemoryPack compacted;
  CompactionReport report;
  Require(CompactInto(source, index, all, compacted.builder, report, error), "a loaded pack compacts");
  Require(report.kept.size() == sound.size() && report.missing.empty(), "the compaction keeps the sound blobs");
  const Bytes result = compacted.Finish();
  MemoryFile again(result);
  PackIndex newIndex;
  Require(newIndex.Load(again, static_cast<int64_t>(result.size()), error), "a compacted pack loads");
  Require(newIndex.blobs().size() == sound.size(), "the compacted pack holds the sound blobs");
  for (const auto& [key, bytes] : sound) {
    const PackBlob* blob = newIndex.Find(key);
    Bytes copied;
    Require(blob != nullptr && ReadPackBlob(again, *blob, copied, error) == BlobRead::kSound && copied == bytes,
            "a sound blob is copied byte for byte");
  }
  return 0;
}
