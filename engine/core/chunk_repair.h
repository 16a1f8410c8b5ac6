#pragma once
// Bookkeeping shared by the chunk repairs of both modes: trials, bad and fixed counts, the
// run's tallies, the report of every damaged block and the start of a bad block's line.

#include <cstdint>

#include "engine/core/run.h"

namespace engine {

// The state of one chunk's trials.
struct RepairTrials {
  uint8_t TrialCounter = 0;  // 0 between chunks, n during trial n
  int32_t BadCount = 0;      // blocks found mismatching in the current trial
  int32_t FixedCount = 0;    // blocks rebuilt in the current trial
  size_t firstReport = 0;    // the chunk's first entry in the outcome's block reports
  size_t reportCursor = 0;   // where the current trial looks for the next block's entry
  bool listed = false;       // the chunk's blocks go into the reports (the limit leaves room)
  int32_t chunkFound = 0;    // blocks found bad in the chunk's first trial
};

// Where a chunk's blocks lie in the file, for the block reports.
struct ChunkGeometry {
  uint32_t chunkNumber;  // from 1
  uint32_t chunkSize;
  uint32_t side;
  uint32_t blockSize;
};

// Clears the tallies before a chunk loop.
void ClearRepairOutcome(RunContext& run);

// Opens the next trial: counts it and clears the bad and fixed counts; the first trial of a
// chunk of `blockCount` blocks decides whether its blocks are listed.
void BeginTrial(RunContext& run, RepairTrials& trials, uint32_t blockCount);

// True when the last trial rebuilt some but not all of its bad blocks and trials remain.
bool AnotherTrialNeeded(const RepairTrials& trials, uint8_t maxTrials);

// Closes a chunk's trials: "Unknown error!" if more blocks were rebuilt than found bad,
// and the remaining-errors flag if bad blocks stayed; adds the chunk to the tallies.
void EndTrials(RunContext& run, RepairTrials& trials);

// Counts Block[row, column] bad in the current trial, reports it (in the chunk's first trial)
// and prints "   Block[", the row and column right-aligned in 3 characters, "] is bad: Try ".
void StartBadBlock(RunContext& run, RepairTrials& trials, const ChunkGeometry& chunk, uint32_t row, uint32_t column);

// Counts the block last started as rebuilt by the parity family `family`, and prints "OK".
void RebuiltBadBlock(RunContext& run, RepairTrials& trials, const char* family);

}  // namespace engine
