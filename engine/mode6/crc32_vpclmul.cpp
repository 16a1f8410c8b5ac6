// CRC32 with 512-bit carry-less multiplication: four registers of four 128-bit lanes fold
// 256 bytes per round, then the lanes are brought together and the 128-bit kernel's
// reduction finishes. Compiled for AVX-512 and VPCLMULQDQ; reached only on processors
// that have them. The constants are x^(d+32) and x^(d-32) modulo the bit-reflected
// polynomial 0xEDB88320, for a fold over d bits.

#include "engine/mode6/crc32_variants.h"

#if defined(__x86_64__) && defined(VOK_WIDE_KERNELS)

#include <immintrin.h>

#include "engine/core/carryless_fold.h"
#include "engine/mode6/crc32_reduction.h"

namespace {

inline __m512i Load512(const uint8_t* bytes) { return _mm512_loadu_si512(bytes); }

// Moves every lane forward by the distance of `k` and adds `next`.
inline __m512i Fold(__m512i folded, __m512i next, __m512i k) {
  return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(folded, k, 0x00), _mm512_clmulepi64_epi128(folded, k, 0x11),
                                   next, 0x96);
}

}  // namespace

uint32_t Crc32UpdateFolded512(uint32_t crc, const uint8_t* bytes, size_t count) {
  const __m512i fold2048 = _mm512_set4_epi64(0x1322d1430, 0x11542778a, 0x1322d1430, 0x11542778a);
  const __m512i fold512 = _mm512_set4_epi64(0x1c6e41596, 0x154442bd4, 0x1c6e41596, 0x154442bd4);
  __m512i x0 = _mm512_xor_si512(Load512(bytes), _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(crc))));
  __m512i x1 = Load512(bytes + 64);
  __m512i x2 = Load512(bytes + 128);
  __m512i x3 = Load512(bytes + 192);
  bytes += 256;
  count -= 256;
  for (; count >= 256; bytes += 256, count -= 256) {
    x0 = Fold(x0, Load512(bytes), fold2048);
    x1 = Fold(x1, Load512(bytes + 64), fold2048);
    x2 = Fold(x2, Load512(bytes + 128), fold2048);
    x3 = Fold(x3, Load512(bytes + 192), fold2048);
  }
  x1 = Fold(x0, x1, fold512);
  x2 = Fold(x1, x2, fold512);
  x3 = Fold(x2, x3, fold512);
  for (; count >= 64; bytes += 64, count -= 64) x3 = Fold(x3, Load512(bytes), fold512);

  // Lane i moves forward over the 3 - i lanes after it; the last lane stays as it is.
  const __m512i toLastLane = _mm512_set_epi64(0, 0, 0x00ccaa009e, 0x01751997d0, 0x015a546366, 0x00f1da05aa,
                                              0x0174359406, 0x003db1ecdc);
  const __m512i moved = _mm512_xor_si512(_mm512_clmulepi64_epi128(x3, toLastLane, 0x00),
                                         _mm512_clmulepi64_epi128(x3, toLastLane, 0x11));
  // Through memory: the lane-extract intrinsics trip false uninitialized-value warnings in
  // some compilers, and this runs once per call.
  alignas(64) __m128i movedLanes[4];
  alignas(64) __m128i lastLanes[4];
  _mm512_store_si512(movedLanes, moved);
  _mm512_store_si512(lastLanes, x3);
  __m128i folded = _mm_xor_si128(_mm_xor_si128(movedLanes[0], movedLanes[1]), _mm_xor_si128(movedLanes[2], lastLanes[3]));

  const __m128i fold128 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
  for (; count >= 16; bytes += 16, count -= 16) {
    folded = FoldInto(folded, _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes)), fold128);
  }
  return ReduceRemainder(folded, kCrc32Reduction);
}

#else

uint32_t Crc32UpdateFolded512(uint32_t crc, const uint8_t* bytes, size_t count) {
  return Crc32UpdateFolded(crc, bytes, count);
}

#endif
