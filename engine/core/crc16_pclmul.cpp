// Block checksums by folding each block with carry-less multiplication. The 16-bit CRC is
// the 32-bit reflected CRC of the polynomial x^16 (x^16 + x^12 + x^5 + 1), whose register
// never leaves the low half; folding keeps a block congruent to a 16-byte remainder, whose
// checksum the tables then finish.

#include "engine/core/crc16_variants.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include "engine/core/carryless_fold.h"
#include "engine/core/crc16_block.h"

namespace {

constexpr uint32_t kLanes = 4;

}  // namespace

__attribute__((target("pclmul,ssse3,sse4.1"))) void ComputeChunkChecksumsFolded(const uint8_t* chunk, uint32_t blockSize,
                                                                           uint32_t blockCount, uint16_t* registers) {
  const __m128i fold128 = Crc16FoldConstant();
  // Leading zero bytes leave a register of 0 unchanged, so each block is padded in front
  // to a whole number of 16-byte vectors: the first vector is the block's first 16 bytes
  // moved up by `pad` bytes.
  const uint32_t pad = (16 - blockSize % 16) % 16;
  const uint32_t vectors = (blockSize + pad) / 16;
  const __m128i headShuffle = Crc16HeadShuffle(pad);

  uint32_t block = 0;
  // Four blocks at a time, so that the latency of one block's folds hides behind the others'.
  for (; block + kLanes <= blockCount; block += kLanes) {
    if ((registers[block] | registers[block + 1] | registers[block + 2] | registers[block + 3]) != 0) {
      // Only a zero register may be padded with zeros; others take the table path.
      for (uint32_t lane = 0; lane < kLanes; ++lane) {
        const uint8_t* bytes = chunk + static_cast<size_t>(block + lane) * blockSize;
        registers[block + lane] = Crc16FoldBytes(registers[block + lane], bytes, blockSize);
      }
      continue;
    }
    const uint8_t* bytes = chunk + static_cast<size_t>(block) * blockSize;
    __m128i folded[kLanes];
    for (uint32_t lane = 0; lane < kLanes; ++lane) {
      const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + lane * blockSize));
      folded[lane] = _mm_shuffle_epi8(head, headShuffle);
    }
    for (uint32_t v = 1; v < vectors; ++v) {
      for (uint32_t lane = 0; lane < kLanes; ++lane) {
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + lane * blockSize + 16 * v - pad));
        folded[lane] = FoldInto(folded[lane], next, fold128);
      }
    }
    for (uint32_t lane = 0; lane < kLanes; ++lane) registers[block + lane] = Crc16OfRemainder(folded[lane]);
  }
  // The blocks left over from the lanes, such as the last of a Mode-6 row, fold one by one.
  for (; block < blockCount; ++block) {
    const uint8_t* bytes = chunk + static_cast<size_t>(block) * blockSize;
    registers[block] = registers[block] == 0 ? Crc16OfBlockFolded(bytes, blockSize, pad, headShuffle)
                                             : Crc16FoldBytes(registers[block], bytes, blockSize);
  }
}

#else

void ComputeChunkChecksumsFolded(const uint8_t* chunk, uint32_t blockSize, uint32_t blockCount,
                                 uint16_t* registers) {
  ComputeChunkChecksumsPortable(chunk, blockSize, blockCount, registers);
}

#endif
