// Weftgrid-12 chunk repair: the damage patterns whose trials, printed lines and outcome
// are known, run on the tool's own chunk buffer and arrays.

#include "engine/mode12/repair12.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/crc16.h"
#include "engine/mode12/weftgrid12.h"
#include "engine/mode12/run12.h"
#include "engine_run.h"

namespace {

using Block = std::pair<uint32_t, uint32_t>;

// The values index kTails in BlockLine, so their order has to match the order of the tails there.
enum Outcome { kDsw, kDse, kVer, kFailed };

// Builds the line a repair prints for one bad block. The fields are padded to three places, so row
// 5, column 17 prints as "[  5, 17]".
std::string BlockLine(uint32_t r, uint32_t c, Outcome outcome) {
  char head[64];
  std::snprintf(head, sizeof head, "   Block[%3u,%3u] is bad: Try ", r, c);
  static const char* const kTails[] = {"DswECC..OK", "DswECC..DseECC..OK", "DswECC..DseECC..VerECC..OK",
                                       "DswECC..DseECC..VerECC..Failed"};
  return std::string(head) + kTails[outcome] + "\r\n";
}

std::string ChunkLine(uint32_t chunk, uint32_t trial) {
  return "  Chunk " + std::to_string(chunk) + " (trial " + std::to_string(trial) + ")\r\n";
}

class Repair12Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitCrc16Table(); }

  // Each test starts from the same pseudo-random chunk (fixed seed) with checksums and parity that
  // belong to it. Encoding has to come before Damage, or the checksums would describe the damaged
  // bytes; original_ is copied here as the reference for Restored.
  void SetUp() override {
    std::mt19937 random(2024);
    for (auto& byte : chunk().ChunkBuffer) byte = static_cast<uint8_t>(random());
    std::memset(chunk().StoredChecksums, 0, sizeof chunk().StoredChecksums);
    std::memset(chunk().DswECC, 0, sizeof chunk().DswECC);
    std::memset(chunk().DseECC, 0, sizeof chunk().DseECC);
    std::memset(chunk().VerECC, 0, sizeof chunk().VerECC);
    EncodeChunk12(chunk().ChunkBuffer, chunk().StoredChecksums, chunk().DswECC, chunk().DseECC, chunk().VerECC);
    original_.assign(chunk().ChunkBuffer, chunk().ChunkBuffer + kChunkSize12);
  }

  void Damage(const std::vector<Block>& blocks) {
    // Rows and columns count from 1. XOR with a nonzero value is certain to change the byte, but
    // damaging the same block twice would undo it. With rows of 8192 and blocks of 128 bytes,
    // Block[5, 17] changes byte 4 * 8192 + 16 * 128 + 5 = 34821.
    for (auto [r, c] : blocks) chunk().ChunkBuffer[(r - 1) * kRowSize12 + (c - 1) * kBlockSize12 + 5] ^= 0x5A;
  }

  std::string Repair(uint32_t chunkNumber) {
    engine::RepairChunk12(*test_.run, chunkNumber);
    return test_.TakeText();
  }

  Chunk12& chunk() { return test_.run->chunk; }
  const Chunk12& chunk() const { return test_.run->chunk; }

  bool Restored() const { return std::memcmp(chunk().ChunkBuffer, original_.data(), kChunkSize12) == 0; }

  std::vector<uint8_t> original_;
  TestRun<engine::Run12> test_;
};

// A trial that finds no bad block ends the chunk, so the heading is all that gets printed.
TEST_F(Repair12Test, UndamagedChunkTakesOneTrial) {
  EXPECT_EQ(Repair(3), ChunkLine(3, 1));
  EXPECT_FALSE(test_.run->tally.remainingErrors);
  EXPECT_TRUE(Restored());
}

TEST_F(Repair12Test, OneBlockFromItsDiagonal) {
  Damage({{5, 17}});
  EXPECT_EQ(Repair(1), ChunkLine(1, 1) + "   Block[  5, 17] is bad: Try DswECC..OK\r\n");
  EXPECT_TRUE(Restored());
  EXPECT_FALSE(test_.run->tally.remainingErrors);
}

TEST_F(Repair12Test, SharedDiagonalFallsBackToTheOther) {
  // Both blocks have r + c = 3 and share a Dsw line, which can rebuild only one missing block; c -
  // r is 1 and -1, so each has a Dse line to itself. Block[2, 1] falls back too, although Block[1,
  // 2] was rebuilt just before it: within a trial, a rebuilt block still counts as bad.
  Damage({{1, 2}, {2, 1}});
  EXPECT_EQ(Repair(1), ChunkLine(1, 1) + BlockLine(1, 2, kDse) + BlockLine(2, 1, kDse));
  EXPECT_TRUE(Restored());
}

TEST_F(Repair12Test, SecondTrialRebuildsWhatTheFirstFreed) {
  // Block[10, 10] fails at first on all three lines: Block[12, 8] shares r + c = 20, Block[11, 11]
  // shares c - r = 0 and Block[20, 10] shares column 10. Those three are rebuilt in trial 1, so
  // trial 2 finds it alone on its Dsw line.
  Damage({{10, 10}, {11, 11}, {12, 8}, {20, 10}});
  EXPECT_EQ(Repair(2), ChunkLine(2, 1) + BlockLine(10, 10, kFailed) + BlockLine(11, 11, kDsw) +
                           BlockLine(12, 8, kDse) + BlockLine(20, 10, kDsw) + ChunkLine(2, 2) +
                           BlockLine(10, 10, kDsw));
  EXPECT_TRUE(Restored());
  EXPECT_FALSE(test_.run->tally.remainingErrors);
}

// Every damaged block is reported once, where it lies in the file and by which line it was
// rebuilt, however many trials it took; the blocks no line could rebuild say so.
TEST_F(Repair12Test, ReportsEveryDamagedBlockAndWhatRebuiltIt) {
  // The last four blocks form a square that no line can solve: r + c is 9, 41, 41 and 73, and 73
  // wraps by 64 to 9. The first four are the two-trial pattern of the test above.
  Damage({{10, 10}, {11, 11}, {12, 8}, {20, 10}, {8, 1}, {8, 33}, {40, 1}, {40, 33}});
  Repair(2);
  struct Expected {
    uint32_t row, column;
    std::string rebuiltBy;
  };
  const Expected expected[] = {{8, 1, ""},       {8, 33, ""},     {10, 10, "Dsw"}, {11, 11, "Dsw"},
                               {12, 8, "Dse"},   {20, 10, "Dsw"}, {40, 1, ""},     {40, 33, ""}};
  const auto& blocks = test_.outcome.blocks;
  ASSERT_EQ(blocks.size(), std::size(expected));
  for (size_t i = 0; i < blocks.size(); ++i) {
    const Expected& e = expected[i];
    EXPECT_EQ(blocks[i].chunk, 2u);
    EXPECT_EQ(blocks[i].row, e.row);
    EXPECT_EQ(blocks[i].column, e.column);
    // Offsets count from the start of the file, so chunk 2 adds one whole chunk. Block[10, 10]
    // lies at 524288 + (9 * 64 + 9) * 128 = 599168.
    EXPECT_EQ(blocks[i].offset, int64_t{kChunkSize12} + ((e.row - 1) * kSide12 + e.column - 1) * kBlockSize12);
    EXPECT_EQ(blocks[i].length, kBlockSize12);
    EXPECT_EQ(blocks[i].rebuiltBy, e.rebuiltBy) << e.row << "," << e.column;
  }
  // Block[10, 10] is met in two trials but counted once; only the four corners of the square are
  // left.
  EXPECT_EQ(test_.run->tally.found, 8);
  EXPECT_EQ(test_.run->tally.left, 4);
}

TEST_F(Repair12Test, SquareCannotBeRebuilt) {
  Damage({{1, 1}, {1, 33}, {33, 1}, {33, 33}});
  const std::string damaged(reinterpret_cast<const char*>(chunk().ChunkBuffer), kChunkSize12);
  EXPECT_EQ(Repair(1), ChunkLine(1, 1) + BlockLine(1, 1, kFailed) + BlockLine(1, 33, kFailed) +
                           BlockLine(33, 1, kFailed) + BlockLine(33, 33, kFailed));
  EXPECT_TRUE(test_.run->tally.remainingErrors);
  EXPECT_EQ(std::memcmp(chunk().ChunkBuffer, damaged.data(), kChunkSize12), 0) << "failed blocks stay as read";
}

TEST_F(Repair12Test, StaircaseStopsAfterTwelveTrials) {
  // Five squares hold back a chain in which every block is freed only by its predecessor's
  // rebuild: one block per trial, more blocks than trials.
  const std::vector<Block> squares = {{15, 14}, {15, 46}, {47, 14}, {47, 46}, {16, 19}, {16, 51}, {48, 19},
                                      {48, 51}, {18, 9},  {18, 41}, {50, 9},  {50, 41}, {26, 23}, {26, 55},
                                      {58, 23}, {58, 55}, {27, 8},  {27, 40}, {59, 8},  {59, 40}};
  // The chain is listed in reverse: Block[2, 51] goes first, as no other bad block has r + c = 53.
  // It shares its Dse line with Block[24, 9] (c - r is 49 and -15, equal modulo 64), which is
  // therefore freed for trial 2. Trial 12 reaches Block[23, 22], leaving the first two entries
  // bad.
  const std::vector<Block> chain = {{21, 24}, {25, 24}, {23, 22}, {45, 22}, {25, 2},  {32, 2},  {64, 34},
                                    {53, 34}, {9, 14},  {4, 9},   {59, 18}, {15, 18}, {24, 9},  {2, 51}};
  Damage(squares);
  Damage(chain);
  const std::string output = Repair(4);
  EXPECT_NE(output.find(ChunkLine(4, 12)), std::string::npos);
  EXPECT_EQ(output.find(ChunkLine(4, 13)), std::string::npos);
  EXPECT_TRUE(test_.run->tally.remainingErrors);
  // Trial 12 still rebuilt the twelfth chain block; two chain blocks stay damaged.
  const size_t lastTrial = output.find(ChunkLine(4, 12));
  EXPECT_NE(output.find("OK\r\n", lastTrial), std::string::npos);
  // The next chunk numbers its trials from 1 again.
  EXPECT_EQ(Repair(5).substr(0, ChunkLine(5, 1).size()), ChunkLine(5, 1));
}

TEST_F(Repair12Test, RemainingErrorsFlagOutlivesLaterCleanChunks) {
  Damage({{1, 1}, {1, 33}, {33, 1}, {33, 33}});
  Repair(1);
  // The good bytes return while checksums and parity still match them, so the second repair finds
  // nothing bad. The flag speaks for the whole run and must not be reset by a later chunk.
  std::memcpy(chunk().ChunkBuffer, original_.data(), kChunkSize12);
  Repair(2);
  EXPECT_TRUE(test_.run->tally.remainingErrors);
}

}  // namespace
