#include "engine/core/sequence_steps.h"

#include <algorithm>

#include "engine/core/bounded_string.h"
#include "engine/core/chunk_repair.h"
#include "engine/core/files.h"

namespace engine {

namespace {

// After a warning R lets the user stop; V never asks and goes on.
void GoOnAfterWarning(RunContext& run, RepairJob job) {
  if (job == RepairJob::Repair) AskContinue(run);
}

// Completes an announced check with its verdict word.
void PrintCheckVerdict(RunContext& run, bool passed) {
  if (passed) {
    PrintOK(run);
  } else {
    PrintFailed(run);
  }
}

}  // namespace

bool IsBodyCheckLeftOut(const RunContext& run, RepairJob job) {
  return job == RepairJob::Repair && run.skipBodyCheckOfRepair;
}

void RefuseOversizedHostFile(RunContext& run, int64_t hostFileSize, const char* job) {
  if (hostFileSize < kFirstUnsupportedFileSize) return;
  Str255 message("HostFileSize >= 2 GiB! Such a file can't be ");
  message.Append(job);
  Fatal(run, ErrorKind::TooLarge, message.c_str());
}

void EnforceSizeRule(RunContext& run, int64_t finalVokFileSize, int64_t hostFileSize) {
  if (finalVokFileSize < hostFileSize) return;
  Fatal(run, ErrorKind::TooSmall, "Vok FileSize >= HostFileSize! Make backup instead!");
}

void ConfirmMatchingVokFile(RunContext& run) {
  PrintLine(run, "Make sure the Vok File specified matches\r\nthe given HostFile before it was damaged");
  AskContinue(run);
}

void ReportVokFileCheck(RunContext& run, bool intact, RepairJob job) {
  if (intact) {
    PrintOK(run);
    return;
  }
  PrintFailed(run);
  PrintLine(run, "  This Vok File is damaged!\r\n  You shouldn't use it for recovery!");
  GoOnAfterWarning(run, job);
}

void ReportHostFileBodyCheck(RunContext& run, bool matches, RepairJob job) {
  if (job == RepairJob::Verify) {
    PrintCheckVerdict(run, matches);
    return;
  }
  if (matches) {
    PrintOK(run);
    PrintLine(run, "  HostFileBody isn't apparently damaged");
    AskContinue(run);
    Print(run, "  Pretending the check is ");
  }
  PrintFailed(run);
}

void ReportVokHeaderChecks(RunContext& run, bool hasValidId, bool isSupportedMode, RepairJob job) {
  if (!hasValidId) {
    PrintLine(run, " This Vok File has invalid ID! (not a Vok File?)");
    GoOnAfterWarning(run, job);
  }
  if (!isSupportedMode) Fatal(run, ErrorKind::VokFileUnusable, " Unsupported mode. This Vok File can't be used");
}

bool CheckHostFileSize(RunContext& run, ByteSource& host, int64_t storedSize, RepairJob job) {
  Print(run, " Check HostFileSize...");
  OpenForReading(run, run.hostReadFile, host, ErrorKind::HostUnreadable);
  run.hostFileBytesToCome = FileSize(run, run.hostReadFile);
  const bool sizeMatches = run.hostFileBytesToCome == storedSize;
  if (!sizeMatches) {
    PrintFailed(run);
    PrintLine(run, "   FileSize isn't correct!\r\n   Probably unable to recover such error");
    GoOnAfterWarning(run, job);
  } else {
    PrintOK(run);
  }
  Seek(run, run.hostReadFile, 0);
  return sizeMatches;
}

void ReadHostFileChunk(RunContext& run, uint8_t* chunk, uint32_t chunkSize) {
  ReadChunk(run, run.hostReadFile, chunk, chunkSize);
  // A short chunk would be repaired from what the buffer held before and reported as sound.
  if (run.bytesRead < std::min<int64_t>(chunkSize, run.hostFileBytesToCome)) FatalBufferError(run, ErrorKind::HostUnreadable);
  run.hostFileBytesToCome = std::max<int64_t>(run.hostFileBytesToCome - run.bytesRead, 0);
}

void WriteRepairedChunk(RunContext& run, const uint8_t* chunk) {
  if (WriteCounted(run, run.writeFile, chunk, run.bytesRead) != run.bytesRead) FatalBufferError(run, ErrorKind::OutputFailed);
}

void PrintRepairVerdict(RunContext& run, const char* originalHostFileName, size_t nameLength) {
  PrintLine(run, " Restore HostFileStuff");
  Str255 nameLine("  The OriginalHostFileName is \"");
  // The name comes from the Vok file, which may be forged: raw control characters could
  // fake lines or steer the terminal. Bytes from 0x80 on stay, for names in UTF-8.
  char shown[256];
  const size_t shownLength = std::min<size_t>(nameLength, 255);
  for (size_t i = 0; i < shownLength; ++i) {
    const auto byte = static_cast<unsigned char>(originalHostFileName[i]);
    shown[i] = byte < 0x20 || byte == 0x7F ? '?' : static_cast<char>(byte);
  }
  nameLine.Append(shown, shownLength);
  nameLine.Append("\"");
  PrintLine(run, nameLine.c_str());
  PrintLine(run, " HostFile:");
  PrintLine(run, run.tally.remainingErrors ? "  still has ERROR(s)!" : "  is FULLY corrected or\r\n  NEVER damaged");
}

void ReportRepairedBodyCheck(RunContext& run, bool matches) {
  Print(run, " Check repaired HostFileBody...");
  PrintCheckVerdict(run, matches);
}

int PrintVerifyVerdict(RunContext& run, const VerifyFindings& findings) {
  // A matching HostFile skips the chunk loop, so the tallies speak only of a loop that ran.
  const int64_t found = findings.hostFileMatches ? 0 : run.tally.found;
  const int64_t rebuilt = findings.hostFileMatches ? 0 : run.tally.found - run.tally.left;
  int exitCode = kExitBeyondRepair;
  if (findings.hostFileMatches) {
    // The verdict stays "intact"; the exit code tells a scheduled check that the
    // protection itself needs renewing.
    exitCode = findings.vokFileTrusted ? kExitIntact : kExitVokFileDamaged;
  } else if (findings.vokFileTrusted && findings.sizeMatches && run.tally.left == 0 && findings.repairedMatches) {
    exitCode = kExitRepairable;
  }
  char number[22];
  Str255 line(" Verify: ");
  line.Append(FormatDecimal(found, number));
  line.Append(found == 1 ? " bad block, " : " bad blocks, ");
  line.Append(FormatDecimal(rebuilt, number));
  line.Append(" would be rebuilt: ");
  line.Append(findings.hostFileMatches ? "intact" : exitCode == kExitRepairable ? "repairable" : "beyond repair");
  PrintLine(run, line.c_str());
  return exitCode;
}

}  // namespace engine
