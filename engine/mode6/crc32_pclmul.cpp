// CRC32 by folding 64-byte blocks with carry-less multiplication, then a Barrett reduction.
// The constants are powers of x modulo the bit-reflected polynomial 0xEDB88320.

#include "engine/mode6/crc32_variants.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include "engine/core/carryless_fold.h"
#include "engine/mode6/crc32_reduction.h"

// Needs a count of at least 64, because the first four loads are unconditional and the subtraction
// would wrap below that, and a multiple of 16, because a shorter tail would be left out.
// Crc32Update ensures both. A count of 176 loads 64 bytes, runs one four-lane round and then folds
// three single blocks.
__attribute__((target("pclmul,sse4.1"))) uint32_t Crc32UpdateFolded(uint32_t crc, const uint8_t* bytes,
                                                                      size_t count) {
  alignas(16) static const uint64_t kFold512[2] = {0x0154442bd4, 0x01c6e41596};
  alignas(16) static const uint64_t kFold128[2] = {0x01751997d0, 0x00ccaa009e};

  __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
  __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16));
  __m128i x3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 32));
  __m128i x4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 48));
  // XORing the old register into the first four message bytes has the same effect as starting from
  // it, so calls can be chained.
  x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kFold512));
  bytes += 64;
  count -= 64;

  // Four independent lanes, each folded forward by 512 bits per round.
  for (; count >= 64; bytes += 64, count -= 64) {
    // The low-half products must be taken before x1 to x4 are overwritten with the high-half
    // products below.
    const __m128i x5 = _mm_clmulepi64_si128(x1, k, 0x00);
    const __m128i x6 = _mm_clmulepi64_si128(x2, k, 0x00);
    const __m128i x7 = _mm_clmulepi64_si128(x3, k, 0x00);
    const __m128i x8 = _mm_clmulepi64_si128(x4, k, 0x00);
    x1 = _mm_clmulepi64_si128(x1, k, 0x11);
    x2 = _mm_clmulepi64_si128(x2, k, 0x11);
    x3 = _mm_clmulepi64_si128(x3, k, 0x11);
    x4 = _mm_clmulepi64_si128(x4, k, 0x11);
    x1 = _mm_xor_si128(_mm_xor_si128(x1, x5), _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes)));
    x2 = _mm_xor_si128(_mm_xor_si128(x2, x6), _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16)));
    x3 = _mm_xor_si128(_mm_xor_si128(x3, x7), _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 32)));
    x4 = _mm_xor_si128(_mm_xor_si128(x4, x8), _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 48)));
  }

  // The four lanes into one, then the remaining 16-byte blocks.
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(kFold128));
  // The lanes join in stream order, x1 being the earliest, since each fold moves the sum forward
  // by 16 bytes.
  x1 = FoldInto(x1, x2, k);
  x1 = FoldInto(x1, x3, k);
  x1 = FoldInto(x1, x4, k);
  for (; count >= 16; bytes += 16, count -= 16) {
    x1 = FoldInto(x1, _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes)), k);
  }

  // Folding keeps the remainder modulo the polynomial, so these 128 bits reduce to the register
  // the portable loop would reach.
  return ReduceRemainder(x1, kCrc32Reduction);
}

#else

// Keeps the function available on other processors with the same result, here for any count.
uint32_t Crc32UpdateFolded(uint32_t crc, const uint8_t* bytes, size_t count) {
  return Crc32UpdatePortable(crc, bytes, count);
}

#endif
