// Block checksums with 512-bit carry-less multiplication: four blocks side by side in one
// register, one block per 128-bit lane, folded and reduced together. Compiled for
// AVX-512 and VPCLMULQDQ; reached only on processors that have them.

#include "engine/core/crc16_variants.h"

#if defined(__x86_64__) && defined(VOK_WIDE_KERNELS)

#include <immintrin.h>

#include "engine/core/carryless_fold.h"
#include "engine/core/crc16_block.h"

namespace {

constexpr uint32_t kBlocksPerRegister = 4;

// The 16 bytes at `offset` of four consecutive blocks, one block per lane.
inline __m512i LoadFourBlocks(const uint8_t* first, uint32_t blockSize, uint32_t offset) {
  const auto at = [&](uint32_t lane) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(first + lane * blockSize + offset));
  };
  __m512i lanes = _mm512_castsi128_si512(at(0));
  lanes = _mm512_inserti32x4(lanes, at(1), 1);
  lanes = _mm512_inserti32x4(lanes, at(2), 2);
  return _mm512_inserti32x4(lanes, at(3), 3);
}

inline __m512i Fold(__m512i folded, __m512i next, __m512i k) {
  return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(folded, k, 0x00), _mm512_clmulepi64_epi128(folded, k, 0x11),
                                   next, 0x96);
}

// ReduceRemainder on every lane at once; the four registers land in `out`.
inline void ReduceFour(__m512i x1, uint16_t* out) {
  const RemainderReduction& r = kCrc16Reduction;
  const __m512i lowWords = _mm512_set4_epi32(0, ~0, 0, ~0);
  __m512i k = _mm512_set4_epi64(static_cast<int64_t>(r.x96), 0, static_cast<int64_t>(r.x96), 0);
  __m512i x2 = _mm512_clmulepi64_epi128(x1, k, 0x10);
  x1 = _mm512_xor_si512(_mm512_bsrli_epi128(x1, 8), x2);
  k = _mm512_set4_epi64(0, static_cast<int64_t>(r.x64), 0, static_cast<int64_t>(r.x64));
  x2 = _mm512_bsrli_epi128(x1, 4);
  x1 = _mm512_xor_si512(_mm512_clmulepi64_epi128(_mm512_and_si512(x1, lowWords), k, 0x00), x2);
  k = _mm512_set4_epi64(static_cast<int64_t>(r.quotient), static_cast<int64_t>(r.polynomial),
                        static_cast<int64_t>(r.quotient), static_cast<int64_t>(r.polynomial));
  x2 = _mm512_clmulepi64_epi128(_mm512_and_si512(x1, lowWords), k, 0x10);
  x2 = _mm512_clmulepi64_epi128(_mm512_and_si512(x2, lowWords), k, 0x00);
  x1 = _mm512_xor_si512(x1, x2);
  alignas(64) uint32_t words[16];
  _mm512_store_si512(words, x1);
  for (uint32_t lane = 0; lane < kBlocksPerRegister; ++lane) out[lane] = static_cast<uint16_t>(words[4 * lane + 1]);
}

}  // namespace

void ComputeChunkChecksumsFolded512(const uint8_t* chunk, uint32_t blockSize, uint32_t blockCount,
                                    uint16_t* registers) {
  if (blockSize < 16) {
    ComputeChunkChecksumsPortable(chunk, blockSize, blockCount, registers);
    return;
  }
  const uint32_t pad = (16 - blockSize % 16) % 16;
  const uint32_t vectors = (blockSize + pad) / 16;
  alignas(64) int8_t shift[64];
  for (uint32_t i = 0; i < 64; ++i) {
    const uint32_t inLane = i % 16;
    shift[i] = static_cast<int8_t>(inLane < pad ? -1 : static_cast<int>(inLane - pad));
  }
  const __m512i headShuffle = _mm512_load_si512(shift);
  // x^96 and x^160, as Crc16FoldConstant, in every lane.
  const __m512i fold = _mm512_set4_epi64(0x189ae, 0x8e10, 0x189ae, 0x8e10);
  constexpr uint32_t kGroup = 2 * kBlocksPerRegister;

  uint32_t block = 0;
  // Two registers of four blocks each, so that one's folds fill the other's latency.
  for (; block + kGroup <= blockCount; block += kGroup) {
    uint64_t anyRegister = 0;
    for (uint32_t i = 0; i < kGroup; ++i) anyRegister |= registers[block + i];
    const uint8_t* first = chunk + static_cast<size_t>(block) * blockSize;
    if (anyRegister != 0) {
      // Only a zero register may be padded with zeros; the narrower kernel sorts these out.
      ComputeChunkChecksumsFolded(first, blockSize, kGroup, registers + block);
      continue;
    }
    const uint8_t* second = first + kBlocksPerRegister * blockSize;
    __m512i a = _mm512_shuffle_epi8(LoadFourBlocks(first, blockSize, 0), headShuffle);
    __m512i b = _mm512_shuffle_epi8(LoadFourBlocks(second, blockSize, 0), headShuffle);
    for (uint32_t v = 1; v < vectors; ++v) {
      const uint32_t offset = 16 * v - pad;
      a = Fold(a, LoadFourBlocks(first, blockSize, offset), fold);
      b = Fold(b, LoadFourBlocks(second, blockSize, offset), fold);
    }
    ReduceFour(a, registers + block);
    ReduceFour(b, registers + block + kBlocksPerRegister);
  }
  if (block < blockCount) {
    ComputeChunkChecksumsFolded(chunk + static_cast<size_t>(block) * blockSize, blockSize, blockCount - block,
                                registers + block);
  }
}

#else

void ComputeChunkChecksumsFolded512(const uint8_t* chunk, uint32_t blockSize, uint32_t blockCount,
                                    uint16_t* registers) {
  ComputeChunkChecksumsFolded(chunk, blockSize, blockCount, registers);
}

#endif
