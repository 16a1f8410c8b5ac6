#pragma once
// The context of one run of the engine: where its text and questions go, its three file
// slots, its pending file error, its repair tallies and the buffers its records pass
// through. Every step of a run takes it; nothing of a run lives anywhere else.

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/core/bounded_string.h"
#include "engine/engine.h"

namespace engine {

// One file of the run, seen through a source (read) or a sink (written).
struct FileSlot {
  ByteSource* source = nullptr;
  ByteSink* sink = nullptr;
  bool open = false;
  int64_t position = 0;
  ErrorKind kind = ErrorKind::None;  // what a failure of its transfers is
};

// Thrown by the steps of a run where it ends early; caught where the run began, never
// outside the engine.
struct RunStop {
  int exitCode;
};

// The tallies of the chunk repairs of one run.
struct RepairTally {
  bool remainingErrors = false;  // some chunk ended its trials with blocks still bad
  int64_t found = 0;             // blocks found bad in the chunks as read
  int64_t left = 0;              // blocks still bad after the last trials
};

// The record that a build gathers before writing it in one step: the largest of either
// mode, 4096 checksums and three 8192-byte arrays, with counts.
inline constexpr uint32_t kGatherCapacity = 2 + 2 * 4096 + 3 * (2 + 8192);

class RunContext {
 public:
  RunContext(const RunIo& io, RunOutcome& runOutcome) : observer(*io.observer), asker(*io.asker), outcome(runOutcome) {}
  RunContext(const RunContext&) = delete;
  RunContext& operator=(const RunContext&) = delete;

  Observer& observer;
  Asker& asker;
  RunOutcome& outcome;

  // The file being read: the HostFile of a build, the Vok file of a repair.
  FileSlot readFile;
  // The file being written: the Vok file of a build, the FixedFile of a repair.
  FileSlot writeFile;
  // The HostFile during the chunk loop of a repair.
  FileSlot hostReadFile;
  // The count that the last ReadChunk delivered.
  int32_t bytesRead = 0;
  // Whether a failure waits for the next check, and of which kind it is.
  bool errorPending = false;
  ErrorKind pendingKind = ErrorKind::None;  // of the first failure since the last check
  // The output created and not yet completed, which an early end discards.
  bool outputIncomplete = false;

  // What is left of the HostFile to read, by the size the size check measured.
  int64_t hostFileBytesToCome = 0;
  bool skipBodyCheckOfRepair = false;
  size_t maxBlockReports = 65536;
  // V stopped once the HostFile was found not to match, as its caller asked.
  bool stoppedAtDamage = false;
  RepairTally tally;

  // The record being gathered by a build.
  uint8_t gathered[kGatherCapacity];
  uint32_t gatheredSize = 0;
  // The read-ahead of record reads, for the slot it serves.
  uint8_t readAhead[64 * 1024];
  uint32_t aheadStart = 0;
  uint32_t aheadEnd = 0;
  const FileSlot* aheadSlot = nullptr;
};

// Writes the text at the cursor without a line end.
void Print(RunContext& run, const char* text);

// Writes `count` bytes of text.
void PrintCounted(RunContext& run, const char* text, size_t count);

// Writes the text followed by CR LF.
void PrintLine(RunContext& run, const char* text);

// Writes the verdict line "OK".
void PrintOK(RunContext& run);

// Writes the verdict line "Failed".
void PrintFailed(RunContext& run);

// A point where the text so far should be visible.
void FlushText(RunContext& run);

// Ends the run with the exit code: its output, unless completed, is discarded.
[[noreturn]] void EndRun(RunContext& run, int exitCode, ErrorKind kind);

// Writes the text as a line and ends the run with exit code 1.
[[noreturn]] void Fatal(RunContext& run, ErrorKind kind, const char* text);

// Fatal stop for a transfer that moved the wrong number of bytes: of the kind of the failure
// that caused it, or `kind` when no file failed.
[[noreturn]] void FatalBufferError(RunContext& run, ErrorKind kind);

// Asks whether to go on after a warning; returns on "Yes", ends the run after "No".
void AskContinue(RunContext& run);

// Formats a number in plain decimal into `out` (at least 21 bytes) and returns `out`.
char* FormatDecimal(int64_t value, char* out);

}  // namespace engine
