// Weftgrid-6 encoder: single bytes on their row and column lines, block boundaries that
// are not powers of two, and the rule that a line XORed with its parity is zero.

#include "engine/mode6/weftgrid6.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "engine/core/crc16.h"

namespace {

// Checks the Weftgrid-6 encoder by encoding a chunk of 77 by 77 blocks and comparing its checksums
// and two parity arrays with values worked out by the tests. An Encoded starts all zero; a test
// changes chunk, calls Encode, then reads the results. Block takes a row and column counted from 1
// and returns a pointer into chunk, valid as long as the Encoded lives.
struct Encoded {
  std::vector<uint8_t> chunk = std::vector<uint8_t>(kChunkSize6, 0);
  std::vector<uint16_t> checksums = std::vector<uint16_t>(kBlockCount6, 0);
  std::vector<uint8_t> hecc = std::vector<uint8_t>(kParitySize6, 0);
  std::vector<uint8_t> vecc = std::vector<uint8_t>(kParitySize6, 0);

  void Encode() { EncodeChunk6(chunk.data(), checksums.data(), hecc.data(), vecc.data()); }
  const uint8_t* Block(uint32_t r, uint32_t c) const { return &chunk[(r - 1) * kRowSize6 + (c - 1) * kBlockSize6]; }
};

class Weftgrid6Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitCrc16Table(); }
};

TEST_F(Weftgrid6Test, SingleByteLandsOnItsRowAndColumn) {
  struct Case {
    const char* boundary;
    uint32_t offset;  // of the byte in the chunk
    uint32_t r, c, k;
  };
  // Each offset equals (r - 1) * 5929 + (c - 1) * 77 + (k - 1). The last byte of Block[1, 77] is
  // 5928, one before Block[2, 1]; it belongs at HECC byte 76 and VECC byte 5928.
  const Case cases[] = {
      {"first byte", 0, 1, 1, 1},
      {"Block[1, 2] starts at 77", 77, 1, 2, 1},
      {"Block[2, 1] starts at 5929", 5929, 2, 1, 1},
      {"last byte of Block[1, 77]", 76 * 77 + 76, 1, 77, 77},
      {"Block[77, 1]", 76 * 5929, 77, 1, 1},
  };
  for (const Case& c : cases) {
    Encoded e;
    e.chunk[c.offset] = 0x01;
    e.Encode();
    for (uint32_t i = 0; i < kParitySize6; ++i) {
      ASSERT_EQ(e.hecc[i], i == (c.r - 1) * 77 + (c.k - 1) ? 1 : 0) << c.boundary << ", HECC byte " << i;
      ASSERT_EQ(e.vecc[i], i == (c.c - 1) * 77 + (c.k - 1) ? 1 : 0) << c.boundary << ", VECC byte " << i;
    }
    const uint32_t index = (c.r - 1) * kSide6 + (c.c - 1);
    // The checksum depends on where in the block the byte sits, so this only asks that the touched
    // block alone is nonzero; the exact value is compared for k = 1.
    for (uint32_t i = 0; i < kBlockCount6; ++i) ASSERT_EQ(e.checksums[i] != 0, i == index) << c.boundary;
    if (c.k == 1) {
      EXPECT_EQ(e.checksums[index], 0x3272) << c.boundary;
    }
  }
}

TEST_F(Weftgrid6Test, ZeroChunkEncodesToZeros) {
  Encoded e;
  e.Encode();
  for (uint16_t checksum : e.checksums) ASSERT_EQ(checksum, 0);
  for (uint32_t i = 0; i < kParitySize6; ++i) ASSERT_EQ(e.hecc[i] | e.vecc[i], 0);
}

TEST_F(Weftgrid6Test, EveryLineXorItsParityIsZero) {
  Encoded e;
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 random(6);
  for (auto& byte : e.chunk) byte = static_cast<uint8_t>(random());
  e.Encode();
  for (uint32_t n = 1; n <= kSide6; ++n) {
    uint8_t row[kBlockSize6], column[kBlockSize6];
    std::memcpy(row, &e.hecc[(n - 1) * kBlockSize6], kBlockSize6);
    std::memcpy(column, &e.vecc[(n - 1) * kBlockSize6], kBlockSize6);
    for (uint32_t i = 1; i <= kSide6; ++i) {
      for (uint32_t k = 0; k < kBlockSize6; ++k) {
        // Line n is row n for HECC and column n for VECC, so one pass over i covers both by
        // swapping the indices.
        row[k] ^= e.Block(n, i)[k];
        column[k] ^= e.Block(i, n)[k];
      }
    }
    for (uint32_t k = 0; k < kBlockSize6; ++k) ASSERT_EQ(row[k] | column[k], 0) << "line " << n;
  }
  for (uint32_t r = 1; r <= kSide6; ++r) {
    for (uint32_t c = 1; c <= kSide6; ++c) {
      ASSERT_EQ(e.checksums[(r - 1) * kSide6 + (c - 1)], BlockChecksum(e.Block(r, c), kBlockSize6));
    }
  }
}

}  // namespace
