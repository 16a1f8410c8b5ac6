#pragma once
// The block checksum of one block, as inline pieces for kernels that interleave it with
// other work. Internal linkage on purpose: a kernel compiled for a wider instruction set
// keeps its copy to itself.

#include <bit>
#include <cstdint>
#include <cstring>

#include "engine/core/crc16_variants.h"

namespace {

inline uint64_t Crc16LoadWord64(const uint8_t* bytes) {
  uint64_t word;
  std::memcpy(&word, bytes, 8);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

// Folds eight message bytes, given as one little-endian word, into the register.
inline uint16_t Crc16FoldWord(uint16_t crc, uint64_t word) {
  word ^= crc;
  return static_cast<uint16_t>(
      Crc16Slices[7][word & 0xFF] ^ Crc16Slices[6][(word >> 8) & 0xFF] ^ Crc16Slices[5][(word >> 16) & 0xFF] ^
      Crc16Slices[4][(word >> 24) & 0xFF] ^ Crc16Slices[3][(word >> 32) & 0xFF] ^
      Crc16Slices[2][(word >> 40) & 0xFF] ^ Crc16Slices[1][(word >> 48) & 0xFF] ^ Crc16Slices[0][word >> 56]);
}

// The checksum of `count` bytes from register 0, eight bytes per lookup round.
inline uint16_t Crc16OfBlockByTables(const uint8_t* bytes, uint32_t count) {
  uint16_t crc = 0;
  for (; count >= 8; count -= 8, bytes += 8) crc = Crc16FoldWord(crc, Crc16LoadWord64(bytes));
  for (; count > 0; --count, ++bytes) crc = static_cast<uint16_t>((crc >> 8) ^ Crc16Slices[0][(crc ^ *bytes) & 0xFF]);
  return crc;
}

}  // namespace

#if defined(__x86_64__)

#include <immintrin.h>

#include "engine/core/carryless_fold.h"

namespace {

// x^160 and x^96 modulo the polynomial x^16 (x^16 + x^12 + x^5 + 1), bit-reflected: moves a
// 128-bit remainder forward by 128 bits. The 16-bit register never leaves the low half of
// the 32-bit one, so the 32-bit folding constants serve the 16-bit checksum.
__attribute__((target("pclmul,sse4.1"))) inline __m128i Crc16FoldConstant() { return _mm_set_epi64x(0x189ae, 0x8e10); }

// x^96 and x^64 modulo x^16 (x^16 + x^12 + x^5 + 1), the polynomial and floor(x^64 / it),
// bit-reflected.
constexpr RemainderReduction kCrc16Reduction = {0x189ae, 0x114aa, 0x10811, 0x11c581911};

// The checksum of a 16-byte remainder, from register 0.
__attribute__((target("pclmul,sse4.1"))) inline uint16_t Crc16OfRemainder(__m128i remainder) {
  return static_cast<uint16_t>(ReduceRemainder(remainder, kCrc16Reduction));
}

// The checksum of one block whose size is a multiple of 16 bytes, at least 16, from
// register 0: every 16 bytes are folded into one remainder.
__attribute__((target("pclmul,sse4.1"))) inline uint16_t Crc16OfAlignedBlockFolded(const uint8_t* block,
                                                                                   uint32_t blockSize) {
  const __m128i fold = Crc16FoldConstant();
  __m128i folded = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
  for (uint32_t offset = 16; offset < blockSize; offset += 16) {
    folded = FoldInto(folded, _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + offset)), fold);
  }
  return Crc16OfRemainder(folded);
}

// The byte shuffle that moves a block's first 16 bytes up by `pad` bytes, zeros in front:
// leading zero bytes leave a register of 0 unchanged, so a block padded in front to a
// whole number of 16-byte vectors has the block's own checksum.
__attribute__((target("pclmul,sse4.1"))) inline __m128i Crc16HeadShuffle(uint32_t pad) {
  alignas(16) int8_t shift[16];
  for (uint32_t i = 0; i < 16; ++i) shift[i] = static_cast<int8_t>(i < pad ? -1 : static_cast<int>(i - pad));
  return _mm_load_si128(reinterpret_cast<const __m128i*>(shift));
}

// The checksum of one block of at least 16 bytes from register 0, the block padded in front
// by `pad` = (16 - blockSize mod 16) mod 16 bytes; `headShuffle` is Crc16HeadShuffle(pad).
__attribute__((target("pclmul,ssse3,sse4.1"))) inline uint16_t Crc16OfBlockFolded(const uint8_t* block,
                                                                                  uint32_t blockSize, uint32_t pad,
                                                                                  __m128i headShuffle) {
  const __m128i fold = Crc16FoldConstant();
  __m128i folded = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block)), headShuffle);
  for (uint32_t offset = 16 - pad; offset < blockSize; offset += 16) {
    folded = FoldInto(folded, _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + offset)), fold);
  }
  return Crc16OfRemainder(folded);
}

}  // namespace

#endif
