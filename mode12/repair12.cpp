/*
 * Rebuilds damaged blocks of the chunk in ChunkBuffer by XOR, using checksum mismatches to tell
 * which blocks are bad. RepairChunk12 repeats trials; in each, RepairPass12 walks the matrix row
 * by row and tries the Dsw, Dse and Ver lines through a bad block until one is usable. The caller
 * must have filled ChunkBuffer, StoredChecksums and the parity arrays. The counts in Trials decide
 * whether another trial follows.
 */
#include "mode12/repair12.h"

#include <cstring>

#include "common/chunk_repair.h"
#include "common/console.h"
#include "common/crc16.h"
#include "mode12/weftgrid12.h"

namespace {

constexpr uint8_t kMaxTrials12 = 12;

RepairTrials Trials;
uint8_t ScratchBlock[kBlockSize12];

enum class Family { Dsw, Dse, Ver };

uint32_t LineOf(Family family, uint32_t r, uint32_t c) {
  switch (family) {
    case Family::Dsw: return DswLineOf(r, c);
    case Family::Dse: return DseLineOf(r, c);
    case Family::Ver: return c;
  }
  return c;
}

// Must be the inverse of LineOf: the block in row i at the returned column has to lie on line n,
// or the XOR would mix blocks of different lines. A Ver line has the same column in every row.
uint32_t ColumnAt(Family family, uint32_t n, uint32_t i) {
  switch (family) {
    case Family::Dsw: return DswColumnAt(n, i);
    case Family::Dse: return DseColumnAt(n, i);
    case Family::Ver: return n;
  }
  return n;
}

const uint8_t* ParityOf(Family family) {
  switch (family) {
    case Family::Dsw: return DswECC;
    case Family::Dse: return DseECC;
    case Family::Ver: return VerECC;
  }
  return VerECC;
}

uint8_t* BlockAt(uint32_t r, uint32_t c) { return ChunkBuffer + (r - 1) * kRowSize12 + (c - 1) * kBlockSize12; }

// Judged on the checksums computed at the start of the trial, so a block rebuilt earlier in
// the same pass still counts as mismatching.
bool IsMismatching(uint32_t r, uint32_t c) {
  const uint32_t index = (r - 1) * kSide12 + (c - 1);
  return StoredChecksums[index] != ComputedChecksums[index];
}

// A line is usable when the block to rebuild is its only mismatching block.
bool IsLineUsable(Family family, uint32_t n) {
  int mismatches = 0;
  for (uint32_t i = 1; i <= kSide12; ++i) {
    if (IsMismatching(i, ColumnAt(family, n, i)) && ++mismatches > 1) return false;
  }
  return true;
}

// Rebuilds Block[r, c] as the XOR of the line's parity block and its other 63 blocks.
void RebuildBlock(Family family, uint32_t n, uint32_t r, uint32_t c) {
  uint8_t* target = BlockAt(r, c);
  // With the parity block put in the target's place, the loop can XOR all 64 blocks without
  // skipping one. The sum is gathered in ScratchBlock because the target is itself read as one of
  // the inputs.
  std::memcpy(target, ParityOf(family) + (n - 1) * kBlockSize12, kBlockSize12);
  std::memset(ScratchBlock, 0, kBlockSize12);
  for (uint32_t i = 1; i <= kSide12; ++i) {
    const uint8_t* block = BlockAt(i, ColumnAt(family, n, i));
    for (uint32_t k = 0; k < kBlockSize12; ++k) ScratchBlock[k] ^= block[k];
  }
  std::memcpy(target, ScratchBlock, kBlockSize12);
  PrintOK();
  ++Trials.FixedCount;
}

void RepairPass12() {
  static constexpr Family kFamilies[3] = {Family::Dsw, Family::Dse, Family::Ver};
  static constexpr const char* kAttemptTexts[3] = {"DswECC..", "DseECC..", "VerECC.."};
  for (uint32_t r = 1; r <= kSide12; ++r) {
    for (uint32_t c = 1; c <= kSide12; ++c) {
      if (!IsMismatching(r, c)) continue;
      ++Trials.BadCount;
      PrintBadBlockStart(r, c);
      bool rebuilt = false;
      for (int attempt = 0; attempt < 3 && !rebuilt; ++attempt) {
        Print(kAttemptTexts[attempt]);
        const uint32_t n = LineOf(kFamilies[attempt], r, c);
        if (IsLineUsable(kFamilies[attempt], n)) {
          RebuildBlock(kFamilies[attempt], n, r, c);
          rebuilt = true;
        }
      }
      if (!rebuilt) PrintFailed();
    }
  }
}

}  // namespace

void RepairChunk12(uint32_t chunkNumber) {
  do {
    BeginTrial(Trials);
    char chunkText[22];
    char trialText[22];
    Print("  Chunk ");
    Print(FormatDecimal(chunkNumber, chunkText));
    Print(" (trial ");
    Print(FormatDecimal(Trials.TrialCounter, trialText));
    PrintLine(")");
    ZeroFill(ComputedChecksums, sizeof ComputedChecksums);
    // Recomputed in each trial, so blocks rebuilt in the last one now count as good and may free
    // other lines. If a line held two bad blocks and one was rebuilt through another family, the
    // line has one left and becomes usable here.
    ComputeChunkChecksums(ChunkBuffer, kBlockSize12, kBlockCount12, ComputedChecksums);
    RepairPass12();
  } while (AnotherTrialNeeded(Trials, kMaxTrials12));
  EndTrials(Trials);
}
