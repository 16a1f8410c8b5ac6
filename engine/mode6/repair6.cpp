#include "engine/mode6/repair6.h"

#include <cstring>

#include "engine/core/crc16.h"
#include "engine/mode6/weftgrid6.h"

namespace engine {

namespace {

constexpr uint8_t kMaxTrials6 = 10;

// A row (HECC) or a column (VECC) of the matrix.
struct Line {
  uint32_t firstRow, firstColumn;  // its first block
  uint32_t rowStep, columnStep;    // from one block of the line to the next
  const uint8_t* parity;           // its parity block
  const char* family;              // the parity family's name
};

Line RowLine(const Chunk6& chunk, uint32_t r) { return {r, 1, 0, 1, chunk.HECC + (r - 1) * kBlockSize6, "HECC"}; }
Line ColumnLine(const Chunk6& chunk, uint32_t c) { return {1, c, 1, 0, chunk.VECC + (c - 1) * kBlockSize6, "VECC"}; }

uint8_t* BlockAt(Chunk6& chunk, uint32_t r, uint32_t c) {
  return chunk.ChunkBuffer + (r - 1) * kRowSize6 + (c - 1) * kBlockSize6;
}

// Judged on the checksums computed at the start of the trial, so a block rebuilt earlier in
// the same pass still counts as mismatching.
bool IsMismatching(const Chunk6& chunk, uint32_t r, uint32_t c) {
  const uint32_t index = (r - 1) * kSide6 + (c - 1);
  return chunk.StoredChecksums[index] != chunk.ComputedChecksums[index];
}

// A line is usable when the block to rebuild is its only mismatching block.
bool IsLineUsable(const Chunk6& chunk, const Line& line) {
  int mismatches = 0;
  for (uint32_t i = 0; i < kSide6; ++i) {
    if (IsMismatching(chunk, line.firstRow + i * line.rowStep, line.firstColumn + i * line.columnStep) && ++mismatches > 1) {
      return false;
    }
  }
  return true;
}

// Rebuilds Block[r, c] as the XOR of the line's parity block and its other 76 blocks.
void RebuildBlock(Run6& run, const Line& line, uint32_t r, uint32_t c) {
  uint8_t* target = BlockAt(run.chunk, r, c);
  std::memcpy(target, line.parity, kBlockSize6);
  std::memset(run.scratchBlock, 0, kBlockSize6);
  for (uint32_t i = 0; i < kSide6; ++i) {
    const uint8_t* block = BlockAt(run.chunk, line.firstRow + i * line.rowStep, line.firstColumn + i * line.columnStep);
    for (uint32_t k = 0; k < kBlockSize6; ++k) run.scratchBlock[k] ^= block[k];
  }
  std::memcpy(target, run.scratchBlock, kBlockSize6);
  RebuiltBadBlock(run, run.trials, line.family);
}

void RepairPass6(Run6& run, const ChunkGeometry& geometry) {
  for (uint32_t r = 1; r <= kSide6; ++r) {
    for (uint32_t c = 1; c <= kSide6; ++c) {
      if (!IsMismatching(run.chunk, r, c)) continue;
      StartBadBlock(run, run.trials, geometry, r, c);
      Print(run, "HECC...");
      if (IsLineUsable(run.chunk, RowLine(run.chunk, r))) {
        RebuildBlock(run, RowLine(run.chunk, r), r, c);
        continue;
      }
      Print(run, "Failed, VECC...");
      if (IsLineUsable(run.chunk, ColumnLine(run.chunk, c))) {
        RebuildBlock(run, ColumnLine(run.chunk, c), r, c);
        continue;
      }
      PrintFailed(run);
    }
  }
}

}  // namespace

void RepairChunk6(Run6& run, uint32_t chunkNumber) {
  const ChunkGeometry geometry{chunkNumber, kChunkSize6, kSide6, kBlockSize6};
  do {
    BeginTrial(run, run.trials, kBlockCount6);
    char chunkText[22];
    Print(run, "  Chunk ");
    PrintLine(run, FormatDecimal(chunkNumber, chunkText));
    std::memset(run.chunk.ComputedChecksums, 0, sizeof run.chunk.ComputedChecksums);
    ComputeChunkChecksums(run.chunk.ChunkBuffer, kBlockSize6, kBlockCount6, run.chunk.ComputedChecksums);
    RepairPass6(run, geometry);
  } while (AnotherTrialNeeded(run.trials, kMaxTrials6));
  EndTrials(run, run.trials);
}

}  // namespace engine
