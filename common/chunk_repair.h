#pragma once
// Bookkeeping shared by the chunk repairs of both tools: trials, bad and fixed counts, the
// remaining-errors flag and the start of a bad block's line.

#include <cstdint>

// Set when some chunk ended its trials with blocks still bad; the repair sequence clears it
// before its chunk loop and reads it for the verdict.
extern bool RemainingErrors;

// Over the chunks repaired since the last ClearRepairOutcome: the blocks found bad in the
// chunks as read (their first trials), and those still bad after their last trials.
extern int64_t BadBlocksFound;
extern int64_t BadBlocksLeft;

// Clears RemainingErrors and both block tallies before a chunk loop.
void ClearRepairOutcome();

// The state of one chunk's trials.
struct RepairTrials {
  uint8_t TrialCounter = 0;  // 0 between chunks, n during trial n
  int32_t BadCount = 0;      // blocks found mismatching in the current trial
  int32_t FixedCount = 0;    // blocks rebuilt in the current trial
};

// Opens the next trial: counts it and clears the bad and fixed counts.
void BeginTrial(RepairTrials& trials);

// True when the last trial rebuilt some but not all of its bad blocks and trials remain.
bool AnotherTrialNeeded(const RepairTrials& trials, uint8_t maxTrials);

// Closes a chunk's trials: "Unknown error!" if more blocks were rebuilt than found bad,
// and the remaining-errors flag if bad blocks stayed; adds the chunk to the block tallies.
void EndTrials(RepairTrials& trials);

// Prints "   Block[", the row and column right-aligned in 3 characters, "] is bad: Try ".
void PrintBadBlockStart(uint32_t row, uint32_t column);
