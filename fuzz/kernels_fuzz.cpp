// Every checksum and digest kernel against the portable one and against the one-step
// definition, on fuzzed bytes, block geometry, starting registers and split points: the
// CRC-16 block checksums, the CRC32 update and the VELK128 digest fed in pieces. The
// Mode-12 build pass, a chunk at a time, has a target of its own (build_pass12_fuzz).

#include <algorithm>
#include <cstring>

#include "platform/cpu_features.h"
#include "engine/core/crc16.h"
#include "engine/core/crc16_variants.h"
#include "fuzz/fuzz_support.h"
#include "engine/mode12/velk128.h"
#include "engine/mode6/crc32.h"
#include "engine/mode6/crc32_variants.h"

namespace {

bool Folding = false;
bool Folding512 = false;

uint16_t Crc16ByStep(uint16_t crc, const uint8_t* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) crc = Crc16Step(bytes[i], crc);
  return crc;
}

uint32_t Crc32ByBit(uint32_t crc, const uint8_t* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return crc;
}

void CheckBlockChecksums(const uint8_t* bytes, size_t count, uint8_t shape, uint16_t seed) {
  static uint16_t expected[512];
  static uint16_t portable[512];
  static uint16_t folded[512];
  const uint32_t blockSize = 1 + shape % 160;
  const auto blockCount = static_cast<uint32_t>(std::min<size_t>(count / blockSize, 512));
  // Mostly zero registers, as the repair gives them; now and then a running one.
  const bool running = (shape & 0x80) != 0 && (seed & 1) != 0;
  for (uint32_t block = 0; block < blockCount; ++block) {
    const uint16_t start = running ? static_cast<uint16_t>(seed * (block + 1)) : 0;
    expected[block] = Crc16ByStep(start, bytes + block * blockSize, blockSize);
    portable[block] = folded[block] = start;
  }
  ComputeChunkChecksumsPortable(bytes, blockSize, blockCount, portable);
  Require(std::equal(expected, expected + blockCount, portable), "portable block checksums");
  // The folded kernel takes blocks of 16 bytes or more, as ComputeChunkChecksums gives it.
  if (Folding && blockSize >= 16) {
    ComputeChunkChecksumsFolded(bytes, blockSize, blockCount, folded);
    Require(std::equal(expected, expected + blockCount, folded), "folded block checksums");
  }
  if (Folding512 && blockSize >= 16) {
    for (uint32_t block = 0; block < blockCount; ++block) {
      folded[block] = running ? static_cast<uint16_t>(seed * (block + 1)) : 0;
    }
    ComputeChunkChecksumsFolded512(bytes, blockSize, blockCount, folded);
    Require(std::equal(expected, expected + blockCount, folded), "512-bit folded block checksums");
  }
  Require(Crc16FoldBytes(seed, bytes, static_cast<uint32_t>(count)) == Crc16ByStep(seed, bytes, count),
          "CRC-16 over the whole input");
  Require(BlockChecksum(bytes, count) == Crc16ByStep(0, bytes, count), "block checksum from 0");
}

void CheckCrc32(const uint8_t* bytes, size_t count, size_t split, uint32_t seed) {
  const uint32_t expected = Crc32ByBit(seed, bytes, count);
  Require(Crc32UpdatePortable(seed, bytes, count) == expected, "portable CRC32");
  if (Folding && count >= 64) {
    const size_t folded = count & ~size_t{15};
    Require(Crc32UpdatePortable(Crc32UpdateFolded(seed, bytes, folded), bytes + folded, count - folded) == expected,
            "folded CRC32");
  }
  if (Folding512 && count >= 256) {
    const size_t folded = count & ~size_t{15};
    Require(Crc32UpdatePortable(Crc32UpdateFolded512(seed, bytes, folded), bytes + folded, count - folded) == expected,
            "512-bit folded CRC32");
  }
  uint32_t pieces = seed;
  Crc32Update(pieces, bytes, static_cast<int32_t>(split));
  Crc32Update(pieces, bytes + split, static_cast<int32_t>(count - split));
  Require(pieces == expected, "CRC32 in two pieces");
}

void CheckVelk128(const uint8_t* bytes, size_t count, size_t split, size_t secondSplit) {
  Velk128Context context;
  uint8_t whole[16];
  Velk128Init(context);
  Velk128Update(context, bytes, static_cast<int32_t>(count));
  Velk128Final(context, whole);

  uint8_t pieces[16];
  Velk128Init(context);
  Velk128Update(context, bytes, static_cast<int32_t>(split));
  Velk128Update(context, bytes + split, static_cast<int32_t>(secondSplit - split));
  Velk128Update(context, bytes + secondSplit, static_cast<int32_t>(count - secondSplit));
  Velk128Final(context, pieces);
  Require(std::memcmp(whole, pieces, 16) == 0, "VELK128 in three pieces");

  // Byte by byte: every fill of the block buffer.
  uint8_t bytewise[16];
  Velk128Init(context);
  for (size_t i = 0; i < count; ++i) Velk128Update(context, bytes + i, 1);
  Velk128Final(context, bytewise);
  Require(std::memcmp(whole, bytewise, 16) == 0, "VELK128 byte by byte");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  InitCrc16Table();
  InitCrc32Table();
  Folding = HasCarrylessMultiply();
  Folding512 = HasCarrylessMultiply512();
  return 0;
}

// Input: one byte of block shape, two of split points, four of starting register, then
// the bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 7) return 0;
  const uint8_t shape = data[0];
  const uint8_t splitByte = data[1];
  const uint8_t secondSplitByte = data[2];
  uint32_t seed;
  std::memcpy(&seed, data + 3, 4);
  const uint8_t* bytes = data + 7;
  const size_t count = size - 7;
  const size_t split = count * splitByte / 255;
  const size_t secondSplit = split + (count - split) * secondSplitByte / 255;
  CheckBlockChecksums(bytes, count, shape, static_cast<uint16_t>(seed));
  CheckCrc32(bytes, count, split, seed);
  CheckVelk128(bytes, count, split, secondSplit);
  return 0;
}
