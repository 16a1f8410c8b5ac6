// VELK128: the published vectors, the one-block state, and the rule that the digest
// depends only on the bytes, never on how they were split among calls.

#include "engine/mode12/velk128.h"

#include "engine/content_digest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Gives two lowercase digits per byte with single spaces between bytes, the same form as the
// digests written out in the tests, so a plain string comparison is enough and a failure prints
// both values readably.
std::string Hex(const uint8_t* bytes, size_t count) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) text += ' ';
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

// Feeds the pieces in order and then whatever they leave over, so an empty list means one call
// with all the data. The pieces must not add up to more than data.size(), or the final subtraction
// would wrap.
std::string DigestInPieces(const std::vector<uint8_t>& data, const std::vector<size_t>& pieces) {
  Velk128Context context;
  Velk128Init(context);
  size_t offset = 0;
  for (size_t piece : pieces) {
    Velk128Update(context, data.data() + offset, static_cast<int32_t>(piece));
    offset += piece;
  }
  // When the pieces already cover all the data this is a call with length 0, which must leave the
  // digest as it is.
  Velk128Update(context, data.data() + offset, static_cast<int32_t>(data.size() - offset));
  uint8_t digest[16];
  Velk128Final(context, digest);
  return Hex(digest, 16);
}

// The values wrap after 255, but within a block of 64 they all differ, so bytes taken in the wrong
// order change the digest.
std::vector<uint8_t> Counting(size_t count) {
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(i);
  return bytes;
}

TEST(Velk128, KnownDigests) {
  struct Case {
    const char* boundary;
    std::vector<uint8_t> data;
    const char* digest;
  };
  const std::string digits = "123456789";
  const Case cases[] = {
      {"empty: only length and zero blocks", {}, "d5 03 b6 12 4f 2c 8f 93 16 08 3a 83 05 c0 86 a4"},
      {"short block", {'a', 'b', 'c'}, "d4 25 e7 b9 83 9b 80 85 d5 85 a4 5f ea f1 fc b9"},
      {"check string", {digits.begin(), digits.end()}, "3f 5a 8b 90 74 f2 69 3e b4 c1 2e 1f bd ce 2c 0a"},
      {"zeros that only the length tells apart", std::vector<uint8_t>(56, 0),
       "08 ef 21 9e 05 f0 93 c3 52 0d 59 50 73 bd 19 cc"},
      {"one whole zero block", std::vector<uint8_t>(64, 0), "e7 1a f2 80 9d 7b 05 32 4e 44 63 13 8c 71 eb c8"},
      {"one whole block", Counting(64), "57 8f 4b 9b 1b d4 b0 12 52 55 77 07 95 86 6e b9"},
      {"one block and one byte", Counting(65), "aa 01 03 55 2e 6f e0 ba a1 b6 71 0c 9b db d5 96"},
      {"many blocks and a tail", std::vector<uint8_t>(1000, 'a'), "60 16 e0 f5 a3 d8 6d e1 a5 d8 12 61 79 0a 28 e9"},
  };
  // The empty piece list hashes each vector in one call; splitting is tested separately against
  // this one-shot path.
  for (const Case& c : cases) EXPECT_EQ(DigestInPieces(c.data, {}), c.digest) << c.boundary;
}

// Calls the compression step alone, without the length and padding work of Velk128Final, so a
// failure here points at the rounds or the initial state.
TEST(Velk128, OneZeroBlockIntoInitialState) {
  Velk128Context context;
  Velk128Init(context);
  const uint8_t zeros[64] = {};
  Velk128Compress(context.State, zeros);
  uint8_t bytes[16];
  std::memcpy(bytes, context.State, 16);  // the state words, little-endian
  EXPECT_EQ(Hex(bytes, 16), "03 7a 3a e5 53 e2 40 ae 8c 68 a0 ee d5 9c e7 82");
}

TEST(Velk128, AnySplitGivesTheSameDigest) {
  // The fixed seed makes a failing split repeatable.
  std::mt19937 random(128);
  std::vector<uint8_t> data(3000);
  for (auto& byte : data) byte = static_cast<uint8_t>(random());
  const std::string oneShot = DigestInPieces(data, {});
  // 63 bytes leave a block one short, 1 completes it, and 64 go in as a whole block; the remaining
  // 2872 bytes follow in the last call.
  EXPECT_EQ(DigestInPieces(data, {63, 1, 64}), oneShot);
  // Empty pieces come before the first byte, inside a partly filled block and right after 10 + 54
  // = 64 bytes complete it.
  EXPECT_EQ(DigestInPieces(data, {0, 10, 0, 54, 0}), oneShot);
  EXPECT_EQ(DigestInPieces(data, std::vector<size_t>(data.size(), 1)), oneShot);
  for (int trial = 0; trial < 50; ++trial) {
    std::vector<size_t> pieces;
    size_t used = 0;
    while (used < data.size()) {
      // Pieces run from 0 to 199 bytes, so one may be empty, stay within a block or span several;
      // the minimum makes the last one end exactly at 3000.
      const size_t piece = std::min<size_t>(random() % 200, data.size() - used);
      pieces.push_back(piece);
      used += piece;
    }
    ASSERT_EQ(DigestInPieces(data, pieces), oneShot) << "random split " << trial;
  }
}

TEST(Velk128, FinalClearsTheContextForReuse) {
  Velk128Context context;
  Velk128Init(context);
  const uint8_t abc[3] = {'a', 'b', 'c'};
  Velk128Update(context, abc, 3);
  uint8_t first[16];
  Velk128Final(context, first);
  // The comparison covers the whole object, including any input bytes still buffered, not just the
  // state words.
  static const unsigned char kZero[sizeof context] = {};
  EXPECT_EQ(std::memcmp(&context, kZero, sizeof context), 0);
  Velk128Init(context);
  Velk128Update(context, abc, 3);
  uint8_t second[16];
  Velk128Final(context, second);
  EXPECT_EQ(Hex(first, 16), Hex(second, 16));
}

// The engine's interface gives the same digest, in pieces, and again after a Reset: a wrapper
// that lost its state between calls, or kept the last digest's, would not.
TEST(Velk128, ContentDigestOfTheInterfaceIsVelk128) {
  std::mt19937 random(12);
  std::vector<uint8_t> data(5000);
  for (auto& byte : data) byte = static_cast<uint8_t>(random());
  const std::string direct = DigestInPieces(data, {});
  engine::ContentDigest digest;
  // Round 0 uses the object as constructed, round 1 as Reset left it.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    digest.Update(data.data(), 1);
    digest.Update(data.data() + 1, 0);
    // This brings the total to 3000 bytes, 46 blocks and 56 bytes over, so the next call also
    // starts inside a block.
    digest.Update(data.data() + 1, 2999);
    digest.Update(data.data() + 3000, data.size() - 3000);
    uint8_t bytes[engine::kContentDigestSize];
    digest.Final(bytes);
    EXPECT_EQ(Hex(bytes, sizeof(bytes)), direct);
    digest.Reset();
  }
}

}  // namespace
