#include "common/chunk_repair.h"

#include <cstring>

#include "common/console.h"

bool RemainingErrors = false;
int64_t BadBlocksFound = 0;
int64_t BadBlocksLeft = 0;

void ClearRepairOutcome() {
  RemainingErrors = false;
  BadBlocksFound = 0;
  BadBlocksLeft = 0;
}

void BeginTrial(RepairTrials& trials) {
  // Only the first trial sees every block that was damaged in the chunk as read.
  if (trials.TrialCounter == 1) BadBlocksFound += trials.BadCount;
  ++trials.TrialCounter;
  trials.FixedCount = 0;
  trials.BadCount = 0;
}

bool AnotherTrialNeeded(const RepairTrials& trials, uint8_t maxTrials) {
  return trials.BadCount > 0 && trials.FixedCount > 0 && trials.BadCount > trials.FixedCount &&
         trials.TrialCounter < maxTrials;
}

void EndTrials(RepairTrials& trials) {
  if (trials.TrialCounter == 1) BadBlocksFound += trials.BadCount;
  trials.TrialCounter = 0;
  if (trials.BadCount < trials.FixedCount) Fatal("Unknown error!");
  if (trials.BadCount > trials.FixedCount) {
    RemainingErrors = true;
    BadBlocksLeft += trials.BadCount - trials.FixedCount;
  }
}

namespace {

// Writes `value` right-aligned in three characters; larger values keep all their digits.
char* PutRightAligned3(char* out, uint32_t value) {
  if (value > 999) {
    char number[22];
    FormatDecimal(value, number);
    for (const char* digit = number; *digit != '\0'; ++digit) *out++ = *digit;
    return out;
  }
  out[0] = value >= 100 ? static_cast<char>('0' + value / 100) : ' ';
  out[1] = value >= 10 ? static_cast<char>('0' + value / 10 % 10) : ' ';
  out[2] = static_cast<char>('0' + value % 10);
  return out + 3;
}

}  // namespace

void PrintBadBlockStart(uint32_t row, uint32_t column) {
  // A badly damaged file prints this line for every block, so it is built in place.
  static constexpr char kHead[] = "   Block[";
  static constexpr char kTail[] = "] is bad: Try ";
  char text[64];
  std::memcpy(text, kHead, sizeof kHead - 1);
  char* cursor = PutRightAligned3(text + sizeof kHead - 1, row);
  *cursor++ = ',';
  cursor = PutRightAligned3(cursor, column);
  std::memcpy(cursor, kTail, sizeof kTail - 1);
  cursor += sizeof kTail - 1;
  PrintCounted(text, static_cast<size_t>(cursor - text));
}
