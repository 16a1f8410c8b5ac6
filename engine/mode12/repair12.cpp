/*
 * Repairs the chunk in the run's buffer in repeated trials. Each trial recomputes the block
 * checksums, then walks the grid in file order and tries the Dsw, Dse and Ver line of every
 * mismatching block. A line can rebuild a block only when its other blocks all match, so a block
 * rebuilt in one trial can free a line for another block in the next. The chunk's data, stored
 * checksums and parity must be loaded beforehand.
 */
#include "engine/mode12/repair12.h"

#include <cstring>

#include "engine/core/crc16.h"
#include "engine/mode12/weftgrid12.h"

namespace engine {

namespace {

constexpr uint8_t kMaxTrials12 = 12;

enum class Family { Dsw, Dse, Ver };

// Must agree with ColumnAt: for n = LineOf(family, r, c), ColumnAt(family, n, r) has to give c
// again, or RebuildBlock would leave its target out of the line.
uint32_t LineOf(Family family, uint32_t r, uint32_t c) {
  switch (family) {
    case Family::Dsw: return DswLineOf(r, c);
    case Family::Dse: return DseLineOf(r, c);
    case Family::Ver: return c;
  }
  return c;
}

uint32_t ColumnAt(Family family, uint32_t n, uint32_t i) {
  switch (family) {
    case Family::Dsw: return DswColumnAt(n, i);
    case Family::Dse: return DseColumnAt(n, i);
    case Family::Ver: return n;
  }
  return n;
}

const uint8_t* ParityOf(const Chunk12& chunk, Family family) {
  switch (family) {
    case Family::Dsw: return chunk.DswECC;
    case Family::Dse: return chunk.DseECC;
    case Family::Ver: return chunk.VerECC;
  }
  return chunk.VerECC;
}

uint8_t* BlockAt(Chunk12& chunk, uint32_t r, uint32_t c) {
  // Rows and columns count from 1: r = 2, c = 3 gives 8192 + 256 = 8448 bytes into the chunk.
  return chunk.ChunkBuffer + (r - 1) * kRowSize12 + (c - 1) * kBlockSize12;
}

// Judged on the checksums computed at the start of the trial, so a block rebuilt earlier in
// the same pass still counts as mismatching.
bool IsMismatching(const Chunk12& chunk, uint32_t r, uint32_t c) {
  const uint32_t index = (r - 1) * kSide12 + (c - 1);
  return chunk.StoredChecksums[index] != chunk.ComputedChecksums[index];
}

// A line is usable when the block to rebuild is its only mismatching block.
bool IsLineUsable(const Chunk12& chunk, Family family, uint32_t n) {
  int mismatches = 0;
  for (uint32_t i = 1; i <= kSide12; ++i) {
    // The block to rebuild is itself the first mismatch, so the second one rules the line out.
    if (IsMismatching(chunk, i, ColumnAt(family, n, i)) && ++mismatches > 1) return false;
  }
  return true;
}

// Rebuilds Block[r, c] as the XOR of the line's parity block and its other 63 blocks.
void RebuildBlock(Run12& run, Family family, uint32_t n, uint32_t r, uint32_t c) {
  static constexpr const char* kFamilyNames[3] = {"Dsw", "Dse", "Ver"};
  uint8_t* target = BlockAt(run.chunk, r, c);
  // The parity block takes the damaged block's place first, so the loop can XOR all 64 blocks of
  // the line without skipping row r.
  std::memcpy(target, ParityOf(run.chunk, family) + (n - 1) * kBlockSize12, kBlockSize12);
  std::memset(run.scratchBlock, 0, kBlockSize12);
  for (uint32_t i = 1; i <= kSide12; ++i) {
    const uint8_t* block = BlockAt(run.chunk, i, ColumnAt(family, n, i));
    for (uint32_t k = 0; k < kBlockSize12; ++k) run.scratchBlock[k] ^= block[k];
  }
  // The sum is built in the scratch block because the target is among the blocks read. Whether the
  // result is right shows only when a later trial recomputes the checksums.
  std::memcpy(target, run.scratchBlock, kBlockSize12);
  RebuiltBadBlock(run, run.trials, kFamilyNames[static_cast<int>(family)]);
}

void RepairPass12(Run12& run, const ChunkGeometry& geometry) {
  static constexpr Family kFamilies[3] = {Family::Dsw, Family::Dse, Family::Ver};
  static constexpr const char* kAttemptTexts[3] = {"DswECC..", "DseECC..", "VerECC.."};
  for (uint32_t r = 1; r <= kSide12; ++r) {
    for (uint32_t c = 1; c <= kSide12; ++c) {
      if (!IsMismatching(run.chunk, r, c)) continue;
      StartBadBlock(run, run.trials, geometry, r, c);
      bool rebuilt = false;
      // The first usable family wins, and its name goes into the report. If two bad blocks share a
      // Ver line and Dsw rebuilds one, Ver can serve the other only in the next trial, as
      // mismatches are not updated within a pass.
      for (int attempt = 0; attempt < 3 && !rebuilt; ++attempt) {
        Print(run, kAttemptTexts[attempt]);
        const uint32_t n = LineOf(kFamilies[attempt], r, c);
        if (IsLineUsable(run.chunk, kFamilies[attempt], n)) {
          RebuildBlock(run, kFamilies[attempt], n, r, c);
          rebuilt = true;
        }
      }
      if (!rebuilt) PrintFailed(run);
    }
  }
}

}  // namespace

void RepairChunk12(Run12& run, uint32_t chunkNumber) {
  const ChunkGeometry geometry{chunkNumber, kChunkSize12, kSide12, kBlockSize12};
  // At least one trial runs, even for an intact chunk, since only the trial computes the checksums
  // that tell.
  do {
    BeginTrial(run, run.trials, kBlockCount12);
    char chunkText[22];
    char trialText[22];
    Print(run, "  Chunk ");
    Print(run, FormatDecimal(chunkNumber, chunkText));
    Print(run, " (trial ");
    Print(run, FormatDecimal(run.trials.TrialCounter, trialText));
    PrintLine(run, ")");
    std::memset(run.chunk.ComputedChecksums, 0, sizeof run.chunk.ComputedChecksums);
    ComputeChunkChecksums(run.chunk.ChunkBuffer, kBlockSize12, kBlockCount12, run.chunk.ComputedChecksums);
    RepairPass12(run, geometry);
  } while (AnotherTrialNeeded(run.trials, kMaxTrials12));
  EndTrials(run, run.trials);
}

}  // namespace engine
