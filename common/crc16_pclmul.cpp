// Block checksums by folding each block with carry-less multiplication. The 16-bit CRC is
// the 32-bit reflected CRC of the polynomial x^16 (x^16 + x^12 + x^5 + 1), whose register
// never leaves the low half; folding keeps a block congruent to a 16-byte remainder, whose
// checksum the tables then finish.

#include "common/crc16_variants.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include "common/carryless_fold.h"

namespace {

constexpr uint32_t kLanes = 4;

// The checksum of a 16-byte remainder, from register 0: two rounds of eight lookups.
inline uint16_t FinishRemainder(__m128i remainder) {
  uint16_t crc = 0;
  for (int half = 0; half < 2; ++half) {
    const uint64_t word = static_cast<uint64_t>(half == 0 ? _mm_cvtsi128_si64(remainder)
                                                          : _mm_cvtsi128_si64(_mm_unpackhi_epi64(remainder, remainder))) ^
                          crc;
    crc = static_cast<uint16_t>(Crc16Slices[7][word & 0xFF] ^ Crc16Slices[6][(word >> 8) & 0xFF] ^
                                Crc16Slices[5][(word >> 16) & 0xFF] ^ Crc16Slices[4][(word >> 24) & 0xFF] ^
                                Crc16Slices[3][(word >> 32) & 0xFF] ^ Crc16Slices[2][(word >> 40) & 0xFF] ^
                                Crc16Slices[1][(word >> 48) & 0xFF] ^ Crc16Slices[0][word >> 56]);
  }
  return crc;
}

}  // namespace

__attribute__((target("pclmul,ssse3,sse4.1"))) void ComputeChunkChecksumsFolded(const uint8_t* chunk, uint32_t blockSize,
                                                                           uint32_t blockCount, uint16_t* registers) {
  // x^160 and x^96 modulo the polynomial, bit-reflected: move 128 bits forward.
  const __m128i fold128 = _mm_set_epi64x(0x189ae, 0x8e10);
  // Leading zero bytes leave a register of 0 unchanged, so each block is padded in front
  // to a whole number of 16-byte vectors: the first vector is the block's first 16 bytes
  // moved up by `pad` bytes.
  const uint32_t pad = (16 - blockSize % 16) % 16;
  const uint32_t vectors = (blockSize + pad) / 16;
  alignas(16) int8_t shift[16];
  for (uint32_t i = 0; i < 16; ++i) shift[i] = static_cast<int8_t>(i < pad ? -1 : static_cast<int>(i - pad));
  const __m128i headShuffle = _mm_load_si128(reinterpret_cast<const __m128i*>(shift));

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
    for (uint32_t lane = 0; lane < kLanes; ++lane) registers[block + lane] = FinishRemainder(folded[lane]);
  }
  for (; block < blockCount; ++block) {
    registers[block] = Crc16FoldBytes(registers[block], chunk + static_cast<size_t>(block) * blockSize, blockSize);
  }
}

#else

void ComputeChunkChecksumsFolded(const uint8_t* chunk, uint32_t blockSize, uint32_t blockCount,
                                 uint16_t* registers) {
  ComputeChunkChecksumsPortable(chunk, blockSize, blockCount, registers);
}

#endif
