#pragma once
// The VELK128 compression loop, for the digest itself and for kernels that run the digest
// chain interleaved with other work. Internal linkage on purpose: kernels compiled for
// wider instruction sets get their own copy and never lend it to portable code.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// The round constants, in step order.
constexpr uint32_t kVelkRoundConstants[8] = {0xA4093822, 0x299F31D0, 0x082EFA98, 0xEC4E6C89,
                                             0x452821E6, 0x38D01377, 0xBE5466CF, 0x34E90C6C};

// Which message words each step adds to a, b, c and d.
constexpr int kVelkWordOrder[8][4] = {{0, 4, 8, 12}, {1, 5, 9, 13}, {2, 6, 10, 14}, {3, 7, 11, 15},
                                      {0, 9, 6, 15}, {1, 11, 4, 14}, {2, 8, 7, 13}, {3, 10, 5, 12}};

inline uint32_t VelkLoadWord(const uint8_t* bytes) {
  uint32_t word;
  std::memcpy(&word, bytes, 4);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap32(word);
  return word;
}

// One add-rotate-XOR step. The serial chain runs d -> a -> b -> c -> d; the message word
// and round constant of d are added to a and to d off that chain, so that the chain
// itself is four add-rotates and four XORs.
inline void VelkStep(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, uint32_t pa, uint32_t pb, uint32_t pc,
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

// The chaining state held in four registers while blocks are folded in.
struct VelkState {
  uint32_t s0, s1, s2, s3;

  static VelkState Load(const uint32_t state[4]) { return {state[0], state[1], state[2], state[3]}; }

  void Store(uint32_t state[4]) const {
    state[0] = s0;
    state[1] = s1;
    state[2] = s2;
    state[3] = s3;
  }

  // Folds one 64-byte block into the state.
  inline void Compress(const uint8_t* block) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = VelkLoadWord(block + 4 * i);
    uint32_t a = s0, b = s1, c = s2, d = s3;
    for (int step = 0; step < 8; ++step) {
      const int* words = kVelkWordOrder[step];
      VelkStep(a, b, c, d, x[words[0]], x[words[1]], x[words[2]], x[words[3]] + kVelkRoundConstants[step]);
    }
    s0 += a;
    s1 += b;
    s2 += c;
    s3 += d;
  }
};

}  // namespace
