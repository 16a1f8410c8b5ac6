#include "mode6/repair6.h"

#include <cstring>

#include "common/chunk_repair.h"
#include "common/console.h"
#include "common/crc16.h"
#include "mode6/weftgrid6.h"

namespace {

constexpr uint8_t kMaxTrials6 = 10;

RepairTrials Trials;
uint8_t ScratchBlock[kBlockSize6];

// A row (HECC) or a column (VECC) of the matrix.
struct Line {
  uint32_t firstRow, firstColumn;  // its first block
  uint32_t rowStep, columnStep;    // from one block of the line to the next
  const uint8_t* parity;           // its parity block
};

Line RowLine(uint32_t r) { return {r, 1, 0, 1, HECC + (r - 1) * kBlockSize6}; }
Line ColumnLine(uint32_t c) { return {1, c, 1, 0, VECC + (c - 1) * kBlockSize6}; }

uint8_t* BlockAt(uint32_t r, uint32_t c) { return ChunkBuffer + (r - 1) * kRowSize6 + (c - 1) * kBlockSize6; }

// Judged on the checksums computed at the start of the trial, so a block rebuilt earlier in
// the same pass still counts as mismatching.
bool IsMismatching(uint32_t r, uint32_t c) {
  const uint32_t index = (r - 1) * kSide6 + (c - 1);
  return StoredChecksums[index] != ComputedChecksums[index];
}

// A line is usable when the block to rebuild is its only mismatching block.
bool IsLineUsable(const Line& line) {
  int mismatches = 0;
  for (uint32_t i = 0; i < kSide6; ++i) {
    if (IsMismatching(line.firstRow + i * line.rowStep, line.firstColumn + i * line.columnStep) && ++mismatches > 1) {
      return false;
    }
  }
  return true;
}

// Rebuilds Block[r, c] as the XOR of the line's parity block and its other 76 blocks.
void RebuildBlock(const Line& line, uint32_t r, uint32_t c) {
  uint8_t* target = BlockAt(r, c);
  std::memcpy(target, line.parity, kBlockSize6);
  std::memset(ScratchBlock, 0, kBlockSize6);
  for (uint32_t i = 0; i < kSide6; ++i) {
    const uint8_t* block = BlockAt(line.firstRow + i * line.rowStep, line.firstColumn + i * line.columnStep);
    for (uint32_t k = 0; k < kBlockSize6; ++k) ScratchBlock[k] ^= block[k];
  }
  std::memcpy(target, ScratchBlock, kBlockSize6);
  PrintOK();
  ++Trials.FixedCount;
}

void RepairPass6() {
  for (uint32_t r = 1; r <= kSide6; ++r) {
    for (uint32_t c = 1; c <= kSide6; ++c) {
      if (!IsMismatching(r, c)) continue;
      ++Trials.BadCount;
      PrintBadBlockStart(r, c);
      Print("HECC...");
      if (IsLineUsable(RowLine(r))) {
        RebuildBlock(RowLine(r), r, c);
        continue;
      }
      Print("Failed, VECC...");
      if (IsLineUsable(ColumnLine(c))) {
        RebuildBlock(ColumnLine(c), r, c);
        continue;
      }
      PrintFailed();
    }
  }
}

}  // namespace

void RepairChunk6(uint32_t chunkNumber) {
  do {
    BeginTrial(Trials);
    char chunkText[22];
    Print("  Chunk ");
    PrintLine(FormatDecimal(chunkNumber, chunkText));
    ZeroFill(ComputedChecksums, sizeof ComputedChecksums);
    ComputeChunkChecksums(ChunkBuffer, kBlockSize6, kBlockCount6, ComputedChecksums);
    RepairPass6();
  } while (AnotherTrialNeeded(Trials, kMaxTrials6));
  EndTrials(Trials);
}
