/*
 * Sends a run's text to its observer, puts its question to the asker and ends the run early. Fatal
 * prints and records the message, then EndRun notes the error kind and throws RunStop, which
 * unwinds to the handler in RunJob.
 */
#include "engine/core/run.h"

#include <cstring>

namespace engine {

void Print(RunContext& run, const char* text) { run.observer.Text(text, std::strlen(text)); }

void PrintCounted(RunContext& run, const char* text, size_t count) { run.observer.Text(text, count); }

void PrintLine(RunContext& run, const char* text) {
  run.observer.Text(text, std::strlen(text));
  run.observer.Text("\r\n", 2);
}

void PrintOK(RunContext& run) { PrintLine(run, "OK"); }

void PrintFailed(RunContext& run) { PrintLine(run, "Failed"); }

void FlushText(RunContext& run) { run.observer.Flush(); }

void EndRun(RunContext& run, int exitCode, ErrorKind kind) {
  run.outcome.error = exitCode == 0 ? ErrorKind::None : kind;
  throw RunStop{exitCode};
}

void Fatal(RunContext& run, ErrorKind kind, const char* text) {
  PrintLine(run, text);
  run.outcome.errorText = text;
  EndRun(run, 1, kind);
}

void FatalBufferError(RunContext& run, ErrorKind kind) { Fatal(run, kind, "Buffer R/W error!"); }

void AskContinue(RunContext& run) {
  if (!run.asker.ContinueAnyway()) Fatal(run, ErrorKind::Refused, "Recovery aborted");
}

char* FormatDecimal(int64_t value, char* out) {
  char digits[21];
  int count = 0;
  // Work on the magnitude as unsigned so that the most negative value formats too.
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  // Digits come out lowest first and are copied back in reverse: -120 gathers 0, 2, 1 and yields
  // "-120". Testing after the first pass gives zero its one digit.
  do {
    digits[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  // The largest magnitude, 2^63, has 19 digits, so sign and terminator bring the output to 21
  // bytes at most.
  char* cursor = out;
  if (value < 0) *cursor++ = '-';
  while (count > 0) *cursor++ = digits[--count];
  *cursor = '\0';
  return out;
}

}  // namespace engine
