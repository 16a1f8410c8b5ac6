// Weftgrid-6 chunk repair: the damage patterns whose trials, printed lines and outcome are
// known, run on the tool's own chunk buffer and arrays.

#include "engine/mode6/repair6.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/crc16.h"
#include "engine/mode6/weftgrid6.h"
#include "engine/mode6/run6.h"
#include "engine_run.h"

namespace {

using Block = std::pair<uint32_t, uint32_t>;

// Indexes kTails in BlockLine, so the order of the values and of the tails must stay the same.
enum Outcome { kRow, kColumn, kFailed };

std::string BlockLine(uint32_t r, uint32_t c, Outcome outcome) {
  char head[64];
  std::snprintf(head, sizeof head, "   Block[%3u,%3u] is bad: Try HECC...", r, c);
  static const char* const kTails[] = {"OK", "Failed, VECC...OK", "Failed, VECC...Failed"};
  return std::string(head) + kTails[outcome] + "\r\n";
}

// Unlike Weftgrid-12, the heading carries no trial number: a further trial repeats the same line,
// and counting these lines counts the trials.
std::string ChunkLine(uint32_t chunk) { return "  Chunk " + std::to_string(chunk) + "\r\n"; }

class Repair6Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitCrc16Table(); }

  // The order matters here: fill the chunk from a fixed seed, encode it, then keep a copy for
  // Restored. Tests damage the chunk only after this, so the stored checksums and parity describe
  // the good bytes.
  void SetUp() override {
    std::mt19937 random(66);
    for (auto& byte : chunk().ChunkBuffer) byte = static_cast<uint8_t>(random());
    std::memset(chunk().StoredChecksums, 0, sizeof chunk().StoredChecksums);
    std::memset(chunk().HECC, 0, sizeof chunk().HECC);
    std::memset(chunk().VECC, 0, sizeof chunk().VECC);
    EncodeChunk6(chunk().ChunkBuffer, chunk().StoredChecksums, chunk().HECC, chunk().VECC);
    original_.assign(chunk().ChunkBuffer, chunk().ChunkBuffer + kChunkSize6);
  }

  void Damage(const std::vector<Block>& blocks) {
    // Flips two bits of one byte in each block, with rows and columns counted from 1. Listing a
    // block twice would restore it.
    for (auto [r, c] : blocks) chunk().ChunkBuffer[(r - 1) * kRowSize6 + (c - 1) * kBlockSize6 + 76] ^= 0x81;
  }

  std::string Repair(uint32_t chunkNumber) {
    engine::RepairChunk6(*test_.run, chunkNumber);
    return test_.TakeText();
  }

  Chunk6& chunk() { return test_.run->chunk; }
  const Chunk6& chunk() const { return test_.run->chunk; }

  bool Restored() const { return std::memcmp(chunk().ChunkBuffer, original_.data(), kChunkSize6) == 0; }

  std::vector<uint8_t> original_;
  TestRun<engine::Run6> test_;
};

TEST_F(Repair6Test, UndamagedChunkTakesOneTrial) {
  EXPECT_EQ(Repair(2), ChunkLine(2));
  EXPECT_FALSE(test_.run->tally.remainingErrors);
}

TEST_F(Repair6Test, OneBlockFromItsRow) {
  Damage({{5, 17}});
  EXPECT_EQ(Repair(1), ChunkLine(1) + "   Block[  5, 17] is bad: Try HECC...OK\r\n");
  EXPECT_TRUE(Restored());
}

TEST_F(Repair6Test, SharedRowFallsBackToTheColumns) {
  // Row 3 has two bad blocks, so its parity can rebuild neither, while columns 10 and 40 have one
  // each. The second block also reports the row as failed, because the first, though rebuilt by
  // then, counts as bad until the next trial.
  Damage({{3, 10}, {3, 40}});
  EXPECT_EQ(Repair(1), ChunkLine(1) + BlockLine(3, 10, kColumn) + BlockLine(3, 40, kColumn));
  EXPECT_TRUE(Restored());
}

TEST_F(Repair6Test, SecondTrialRepeatsTheChunkLine) {
  // Block[1, 1] shares its row with Block[1, 2] and its column with Block[2, 1], so it fails in
  // trial 1. The other two are rebuilt there, by column 2 and by row 2, and trial 2 then finds row
  // 1 with a single bad block.
  Damage({{1, 1}, {1, 2}, {2, 1}});
  EXPECT_EQ(Repair(2), ChunkLine(2) + BlockLine(1, 1, kFailed) + BlockLine(1, 2, kColumn) + BlockLine(2, 1, kRow) +
                           ChunkLine(2) + BlockLine(1, 1, kRow));
  EXPECT_TRUE(Restored());
  EXPECT_FALSE(test_.run->tally.remainingErrors);
}

TEST_F(Repair6Test, RectangleCannotBeRebuilt) {
  // Each corner has another corner in its row and another in its column. Trial 1 rebuilds nothing,
  // so there is no second trial and the heading appears once.
  Damage({{1, 1}, {1, 5}, {7, 1}, {7, 5}});
  EXPECT_EQ(Repair(1), ChunkLine(1) + BlockLine(1, 1, kFailed) + BlockLine(1, 5, kFailed) + BlockLine(7, 1, kFailed) +
                           BlockLine(7, 5, kFailed));
  EXPECT_TRUE(test_.run->tally.remainingErrors);
}

// Block[2, 3] is alone in row 2 and goes in trial 1; that frees column 3 for Block[5, 3] in trial
// 2, then row 5 for Block[5, 8] in trial 3, and so on. Block[29, 26] is the tenth. Block[29, 32]
// would need an eleventh trial and Block[35, 32] a twelfth.
TEST_F(Repair6Test, StaircaseStopsAfterTenTrials) {
  // Each block shares a column or a row with the next; the last one's row is held by a
  // rectangle, so every trial frees exactly one more block.
  Damage({{2, 3}, {5, 3}, {5, 8}, {11, 8}, {11, 14}, {17, 14}, {17, 20}, {23, 20}, {23, 26}, {29, 26}, {29, 32}, {35, 32}});
  Damage({{35, 60}, {35, 70}, {50, 60}, {50, 70}});
  const std::string output = Repair(3);
  size_t chunkLines = 0;
  // Stepping one character past each match keeps find from returning the same heading again.
  for (size_t at = 0; (at = output.find(ChunkLine(3), at)) != std::string::npos; at += 1) ++chunkLines;
  EXPECT_EQ(chunkLines, 10u);
  EXPECT_TRUE(test_.run->tally.remainingErrors);
  const std::string lastTrial = output.substr(output.rfind(ChunkLine(3)));
  EXPECT_NE(lastTrial.find(BlockLine(29, 26, kColumn)), std::string::npos) << "trial 10 rebuilt the tenth block";
  EXPECT_NE(lastTrial.find(BlockLine(29, 32, kFailed)), std::string::npos) << "an 11th trial would still help";
}

}  // namespace
