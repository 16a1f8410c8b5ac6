#include "engine/core/chunk_repair.h"

#include <cstring>

namespace engine {

void ClearRepairOutcome(RunContext& run) { run.tally = RepairTally(); }

void BeginTrial(RunContext& run, RepairTrials& trials, uint32_t blockCount) {
  // Only the first trial sees every block that was damaged in the chunk as read.
  if (trials.TrialCounter == 1) {
    run.tally.found += trials.BadCount;
    trials.chunkFound = trials.BadCount;
  }
  if (trials.TrialCounter == 0) {
    trials.firstReport = run.outcome.blocks.size();
    // A chunk is listed whole or not at all, so that what is listed of it stays true.
    trials.listed = trials.firstReport + blockCount <= run.maxBlockReports;
  }
  trials.reportCursor = trials.firstReport;
  ++trials.TrialCounter;
  trials.FixedCount = 0;
  trials.BadCount = 0;
}

bool AnotherTrialNeeded(const RepairTrials& trials, uint8_t maxTrials) {
  return trials.BadCount > 0 && trials.FixedCount > 0 && trials.BadCount > trials.FixedCount &&
         trials.TrialCounter < maxTrials;
}

void EndTrials(RunContext& run, RepairTrials& trials) {
  if (trials.TrialCounter == 1) {
    run.tally.found += trials.BadCount;
    trials.chunkFound = trials.BadCount;
  }
  if (!trials.listed) run.outcome.blocksUnlisted += trials.chunkFound;
  trials.TrialCounter = 0;
  if (trials.BadCount < trials.FixedCount) Fatal(run, ErrorKind::Internal, "Unknown error!");
  if (trials.BadCount > trials.FixedCount) {
    run.tally.remainingErrors = true;
    run.tally.left += trials.BadCount - trials.FixedCount;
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

void StartBadBlock(RunContext& run, RepairTrials& trials, const ChunkGeometry& chunk, uint32_t row, uint32_t column) {
  ++trials.BadCount;
  auto& reports = run.outcome.blocks;
  if (!trials.listed) {
    trials.reportCursor = reports.size();
  } else if (trials.TrialCounter == 1) {
    BlockReport report;
    report.offset = int64_t{chunk.chunkNumber - 1} * chunk.chunkSize +
                    int64_t{(row - 1) * chunk.side + (column - 1)} * chunk.blockSize;
    report.length = chunk.blockSize;
    report.chunk = chunk.chunkNumber;
    report.row = row;
    report.column = column;
    reports.push_back(report);
    trials.reportCursor = reports.size() - 1;
  } else {
    // Later trials see a subset of the first trial's blocks, in the same order.
    while (trials.reportCursor < reports.size() &&
           (reports[trials.reportCursor].row != row || reports[trials.reportCursor].column != column)) {
      ++trials.reportCursor;
    }
  }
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
  PrintCounted(run, text, static_cast<size_t>(cursor - text));
}

void RebuiltBadBlock(RunContext& run, RepairTrials& trials, const char* family) {
  PrintOK(run);
  ++trials.FixedCount;
  auto& reports = run.outcome.blocks;
  if (trials.reportCursor < reports.size()) reports[trials.reportCursor].rebuiltBy = family;
}

}  // namespace engine
