#include "mode12/velk128.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

constexpr uint32_t kInitialState[4] = {0x243F6A88, 0x85A308D3, 0x13198A2E, 0x03707344};

inline uint32_t LoadWord(const uint8_t* bytes) {
  uint32_t word;
  std::memcpy(&word, bytes, 4);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap32(word);
  return word;
}

inline void StoreWord(uint8_t* bytes, uint32_t word) {
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap32(word);
  std::memcpy(bytes, &word, 4);
}

// One add-rotate-XOR step of the compression function.
inline void Step(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, uint32_t pa, uint32_t pb, uint32_t pc,
                 uint32_t pd, uint32_t k) {
  a += pa;
  b += pb;
  c += pc;
  d += pd + k;
  a = std::rotr(a + d, 17);
  b ^= a;
  c = std::rotr(c + b, 11);
  d ^= c;
  a = std::rotr(a + d, 7);
  b ^= a;
  c = std::rotr(c + b, 23);
  d ^= c;
}

}  // namespace

void Velk128Compress(uint32_t state[4], const uint8_t block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = LoadWord(block + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  Step(a, b, c, d, x[0], x[4], x[8], x[12], 0xA4093822);
  Step(a, b, c, d, x[1], x[5], x[9], x[13], 0x299F31D0);
  Step(a, b, c, d, x[2], x[6], x[10], x[14], 0x082EFA98);
  Step(a, b, c, d, x[3], x[7], x[11], x[15], 0xEC4E6C89);
  Step(a, b, c, d, x[0], x[9], x[6], x[15], 0x452821E6);
  Step(a, b, c, d, x[1], x[11], x[4], x[14], 0x38D01377);
  Step(a, b, c, d, x[2], x[8], x[7], x[13], 0xBE5466CF);
  Step(a, b, c, d, x[3], x[10], x[5], x[12], 0x34E90C6C);
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

void Velk128Init(Velk128Context& context) {
  std::memset(&context, 0, sizeof context);
  std::memcpy(context.State, kInitialState, sizeof kInitialState);
}

void Velk128Update(Velk128Context& context, const uint8_t* data, int32_t count) {
  if (count <= 0) return;
  context.ByteCount += static_cast<uint32_t>(count);
  size_t remaining = static_cast<size_t>(count);
  // Complete a partly filled block first; whole blocks then go straight from the data.
  if (context.BufferFill > 0) {
    const size_t take = std::min<size_t>(remaining, static_cast<size_t>(64 - context.BufferFill));
    std::memcpy(context.BlockBuffer + context.BufferFill, data, take);
    context.BufferFill += static_cast<int32_t>(take);
    data += take;
    remaining -= take;
    if (context.BufferFill < 64) return;
    context.BufferFill = 0;
    Velk128Compress(context.State, context.BlockBuffer);
  }
  for (; remaining >= 64; remaining -= 64, data += 64) Velk128Compress(context.State, data);
  std::memcpy(context.BlockBuffer, data, remaining);
  context.BufferFill = static_cast<int32_t>(remaining);
}

void Velk128Final(Velk128Context& context, uint8_t digest[16]) {
  if (context.BufferFill > 0) {
    std::memset(context.BlockBuffer + context.BufferFill, 0, static_cast<size_t>(64 - context.BufferFill));
    Velk128Compress(context.State, context.BlockBuffer);
  }
  uint8_t block[64] = {};
  uint64_t length = context.ByteCount;
  for (int i = 0; i < 8; ++i, length >>= 8) block[i] = static_cast<uint8_t>(length);
  Velk128Compress(context.State, block);
  std::memset(block, 0, 8);
  Velk128Compress(context.State, block);
  for (int i = 0; i < 4; ++i) StoreWord(digest + 4 * i, context.State[i]);
  std::memset(&context, 0, sizeof context);
}
