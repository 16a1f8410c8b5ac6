#include "common/chunk_repair.h"

#include "common/console.h"

bool RemainingErrors = false;

void BeginTrial(RepairTrials& trials) {
  ++trials.TrialCounter;
  trials.FixedCount = 0;
  trials.BadCount = 0;
}

bool AnotherTrialNeeded(const RepairTrials& trials, uint8_t maxTrials) {
  return trials.BadCount > 0 && trials.FixedCount > 0 && trials.BadCount > trials.FixedCount &&
         trials.TrialCounter < maxTrials;
}

void EndTrials(RepairTrials& trials) {
  trials.TrialCounter = 0;
  if (trials.BadCount < trials.FixedCount) Fatal("Unknown error!");
  if (trials.BadCount > trials.FixedCount) RemainingErrors = true;
}

void PrintBadBlockStart(uint32_t row, uint32_t column) {
  char rowText[22];
  char columnText[22];
  Print("   Block[");
  Print(FormatRightAligned(row, 3, rowText));
  Print(",");
  Print(FormatRightAligned(column, 3, columnText));
  Print("] is bad: Try ");
}
