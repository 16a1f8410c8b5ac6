// Weftgrid-12 encoder: the line formulas, single bytes landing on the right lines, and the
// parity rule that a line XORed with its parity block is zero, against a slow reference.

#include "engine/mode12/weftgrid12.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "engine/core/crc16.h"

namespace {

// Checks the Weftgrid-12 encoder by filling a chunk, encoding it and comparing the checksums and
// three parity arrays with values worked out by the tests. An Encoded starts all zero, so a test
// sets only the chunk bytes it needs and must call Encode before it reads a result. Rows, columns
// and lines count from 1 while the arrays count from 0, which is why offsets subtract 1 before
// multiplying.
struct Encoded {
  std::vector<uint8_t> chunk = std::vector<uint8_t>(kChunkSize12, 0);
  std::vector<uint16_t> checksums = std::vector<uint16_t>(kBlockCount12, 0);
  std::vector<uint8_t> dsw = std::vector<uint8_t>(kParitySize12, 0);
  std::vector<uint8_t> dse = std::vector<uint8_t>(kParitySize12, 0);
  std::vector<uint8_t> ver = std::vector<uint8_t>(kParitySize12, 0);

  void Encode() { EncodeChunk12(chunk.data(), checksums.data(), dsw.data(), dse.data(), ver.data()); }
  const uint8_t* Block(uint32_t r, uint32_t c) const { return &chunk[(r - 1) * kRowSize12 + (c - 1) * kBlockSize12]; }
};

class Weftgrid12Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitCrc16Table(); }
};

TEST_F(Weftgrid12Test, LinesOfSomeBlocks) {
  struct Case {
    uint32_t r, c, dsw, dse;
  };
  // The expected Dsw line is r + c - 1 and the expected Dse line is c - r + 1, both wrapped into
  // 1..64. Block (64, 64) gives 127, which wraps to 63, and 1; block (2, 1) gives 2, and 0, which
  // wraps to 64.
  const Case cases[] = {{1, 1, 1, 1},   {1, 2, 2, 2},     {2, 1, 2, 64},    {1, 64, 64, 64},
                        {64, 1, 64, 2}, {64, 64, 63, 1},  {33, 17, 49, 49}, {5, 60, 64, 56}};
  for (const Case& c : cases) {
    EXPECT_EQ(DswLineOf(c.r, c.c), c.dsw) << c.r << "," << c.c;
    EXPECT_EQ(DseLineOf(c.r, c.c), c.dse) << c.r << "," << c.c;
    // Walking a line row by row comes back to the block.
    EXPECT_EQ(DswColumnAt(c.dsw, c.r), c.c);
    EXPECT_EQ(DseColumnAt(c.dse, c.r), c.c);
  }
  // First and last rows of the first and last diagonals.
  EXPECT_EQ(DswColumnAt(1, 2), 64u);
  EXPECT_EQ(DswColumnAt(64, 64), 1u);
  EXPECT_EQ(DseColumnAt(2, 64), 1u);
  EXPECT_EQ(DseColumnAt(64, 2), 1u);
}

TEST_F(Weftgrid12Test, SingleByteLandsOnItsThreeLines) {
  struct Case {
    uint32_t r, c, dsw, dse;
  };
  const Case cases[] = {{1, 1, 1, 1}, {64, 1, 64, 2}, {64, 64, 63, 1}, {2, 1, 2, 64}};
  for (const Case& c : cases) {
    Encoded e;
    e.chunk[(c.r - 1) * kRowSize12 + (c.c - 1) * kBlockSize12] = 0x01;
    e.Encode();
    for (uint32_t i = 0; i < kParitySize12; ++i) {
      // The set byte is the first of its block, so it must appear at the first byte of its line's
      // parity block. Scanning the whole array also catches a byte that strays onto a second line.
      ASSERT_EQ(e.dsw[i], i == (c.dsw - 1) * kBlockSize12 ? 1 : 0) << "Dsw byte " << i;
      ASSERT_EQ(e.dse[i], i == (c.dse - 1) * kBlockSize12 ? 1 : 0) << "Dse byte " << i;
      ASSERT_EQ(e.ver[i], i == (c.c - 1) * kBlockSize12 ? 1 : 0) << "Ver byte " << i;
    }
    const uint32_t index = (c.r - 1) * kSide12 + (c.c - 1);
    // The changed block has the same content in each case, so its checksum is the same wherever it
    // lies; the zero blocks keep checksum 0.
    for (uint32_t i = 0; i < kBlockCount12; ++i) ASSERT_EQ(e.checksums[i], i == index ? 0xB6C9 : 0) << i;
  }
}

TEST_F(Weftgrid12Test, ZeroChunkEncodesToZeros) {
  Encoded e;
  e.Encode();
  for (uint16_t checksum : e.checksums) ASSERT_EQ(checksum, 0);
  for (uint32_t i = 0; i < kParitySize12; ++i) ASSERT_EQ(e.dsw[i] | e.dse[i] | e.ver[i], 0);
}

TEST_F(Weftgrid12Test, EveryLineXorItsParityIsZero) {
  Encoded e;
  std::mt19937 random(12);
  for (auto& byte : e.chunk) byte = static_cast<uint8_t>(random());
  e.Encode();
  for (uint32_t n = 1; n <= kSide12; ++n) {
    uint8_t dsw[kBlockSize12], dse[kBlockSize12], ver[kBlockSize12];
    std::memcpy(dsw, &e.dsw[(n - 1) * kBlockSize12], kBlockSize12);
    std::memcpy(dse, &e.dse[(n - 1) * kBlockSize12], kBlockSize12);
    std::memcpy(ver, &e.ver[(n - 1) * kBlockSize12], kBlockSize12);
    for (uint32_t i = 1; i <= kSide12; ++i) {
      for (uint32_t k = 0; k < kBlockSize12; ++k) {
        // A Dsw or Dse line takes one block from each row, so i is the row and the column is
        // looked up; a Ver line stays in column n.
        dsw[k] ^= e.Block(i, DswColumnAt(n, i))[k];
        dse[k] ^= e.Block(i, DseColumnAt(n, i))[k];
        ver[k] ^= e.Block(i, n)[k];
      }
    }
    for (uint32_t k = 0; k < kBlockSize12; ++k) ASSERT_EQ(dsw[k] | dse[k] | ver[k], 0) << "line " << n;
  }
  for (uint32_t r = 1; r <= kSide12; ++r) {
    for (uint32_t c = 1; c <= kSide12; ++c) {
      ASSERT_EQ(e.checksums[(r - 1) * kSide12 + (c - 1)], BlockChecksum(e.Block(r, c), kBlockSize12));
    }
  }
}

}  // namespace
