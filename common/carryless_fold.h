#pragma once
// The step that carry-less-multiply CRC kernels share (x86-64 with PCLMULQDQ only).

#if defined(__x86_64__)

#include <immintrin.h>

// Moves a 128-bit remainder forward by 128 bits (its low half times the low constant of
// `k`, its high half times the high one) and adds the next 16 bytes of the message.
__attribute__((target("pclmul,sse4.1"))) inline __m128i FoldInto(__m128i folded, __m128i next, __m128i k) {
  const __m128i low = _mm_clmulepi64_si128(folded, k, 0x00);
  const __m128i high = _mm_clmulepi64_si128(folded, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(high, low), next);
}

#endif
