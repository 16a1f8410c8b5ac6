#pragma once
// The steps that carry-less-multiply CRC kernels share (x86-64 with PCLMULQDQ only).
// Internal linkage on purpose: kernels compiled for wider instruction sets get their own
// copies and never lend them to code that runs on every processor.

#if defined(__x86_64__)

#include <immintrin.h>

#include <cstdint>

namespace {

// Moves a 128-bit remainder forward by 128 bits (its low half times the low constant of
// `k`, its high half times the high one) and adds the next 16 bytes of the message.
__attribute__((target("pclmul,sse4.1"))) inline __m128i FoldInto(__m128i folded, __m128i next, __m128i k) {
  const __m128i low = _mm_clmulepi64_si128(folded, k, 0x00);
  const __m128i high = _mm_clmulepi64_si128(folded, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(high, low), next);
}

// The constants that bring a 128-bit remainder down to a 32-bit reflected CRC register:
// x^96 and x^64 modulo the polynomial P, then P itself and floor(x^64 / P) for the Barrett
// step; all bit-reflected and shifted as the folds expect.
struct RemainderReduction {
  uint64_t x96;
  uint64_t x64;
  uint64_t polynomial;
  uint64_t quotient;
};

// The CRC register of a 128-bit remainder: 128 bits to 96, 96 to 64, then Barrett
// reduction to 32. The register sits in bits 32..63 of the last product.
__attribute__((target("pclmul,sse4.1"))) inline uint32_t ReduceRemainder(__m128i x1, const RemainderReduction& r) {
  const __m128i lowWords = _mm_setr_epi32(~0, 0, ~0, 0);
  __m128i k = _mm_set_epi64x(static_cast<int64_t>(r.x96), 0);
  __m128i x2 = _mm_clmulepi64_si128(x1, k, 0x10);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2);
  k = _mm_set_epi64x(0, static_cast<int64_t>(r.x64));
  x2 = _mm_srli_si128(x1, 4);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, lowWords), k, 0x00), x2);
  k = _mm_set_epi64x(static_cast<int64_t>(r.quotient), static_cast<int64_t>(r.polynomial));
  x2 = _mm_clmulepi64_si128(_mm_and_si128(x1, lowWords), k, 0x10);
  x2 = _mm_clmulepi64_si128(_mm_and_si128(x2, lowWords), k, 0x00);
  x1 = _mm_xor_si128(x1, x2);
  return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

}  // namespace

#endif
