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

// The round constants, in step order.
constexpr uint32_t kRoundConstants[8] = {0xA4093822, 0x299F31D0, 0x082EFA98, 0xEC4E6C89,
                                         0x452821E6, 0x38D01377, 0xBE5466CF, 0x34E90C6C};

// Which message words each step adds to a, b, c and d.
constexpr int kWordOrder[8][4] = {{0, 4, 8, 12}, {1, 5, 9, 13}, {2, 6, 10, 14}, {3, 7, 11, 15},
                                  {0, 9, 6, 15}, {1, 11, 4, 14}, {2, 8, 7, 13}, {3, 10, 5, 12}};

// One add-rotate-XOR step. The serial chain runs d -> a -> b -> c -> d; the message word
// and round constant of d are added to a and to d off that chain, so that the chain
// itself is four add-rotates and four XORs.
inline void Step(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, uint32_t pa, uint32_t pb, uint32_t pc,
                 uint32_t pdk) {
  const uint32_t dAdded = d + pdk;
  a = std::rotr((a + pa + pdk) + d, 17);
  b = (b + pb) ^ a;
  c = std::rotr((c + pc) + b, 11);
  d = dAdded ^ c;
  a = std::rotr(a + d, 7);
  b ^= a;
  c = std::rotr(c + b, 23);
  d ^= c;
}

// Folds `blockCount` consecutive 64-byte blocks into the state, which stays in registers
// from the first block to the last.
inline void CompressBlocks(uint32_t state[4], const uint8_t* data, size_t blockCount) {
  uint32_t s0 = state[0], s1 = state[1], s2 = state[2], s3 = state[3];
  for (; blockCount > 0; --blockCount, data += 64) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = LoadWord(data + 4 * i);
    uint32_t a = s0, b = s1, c = s2, d = s3;
    for (int step = 0; step < 8; ++step) {
      const int* words = kWordOrder[step];
      Step(a, b, c, d, x[words[0]], x[words[1]], x[words[2]], x[words[3]] + kRoundConstants[step]);
    }
    s0 += a;
    s1 += b;
    s2 += c;
    s3 += d;
  }
  state[0] = s0;
  state[1] = s1;
  state[2] = s2;
  state[3] = s3;
}

}  // namespace

void Velk128Compress(uint32_t state[4], const uint8_t block[64]) { CompressBlocks(state, block, 1); }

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
  const size_t wholeBlocks = remaining / 64;
  CompressBlocks(context.State, data, wholeBlocks);
  data += 64 * wholeBlocks;
  remaining -= 64 * wholeBlocks;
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
