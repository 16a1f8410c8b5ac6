#include "common/chunk_repair.h"

#include "common/bounded_string.h"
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
  // One write per piece of text would cost a badly damaged file millions of system calls.
  char number[22];
  BoundedString<40> text("   Block[");
  text.Append(FormatRightAligned(row, 3, number));
  text.Append(",");
  text.Append(FormatRightAligned(column, 3, number));
  text.Append("] is bad: Try ");
  Print(text.c_str());
}
