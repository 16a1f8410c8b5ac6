#include "common/sequence_steps.h"

#include <algorithm>

#include "common/bounded_string.h"
#include "common/chunk_repair.h"
#include "common/console.h"
#include "common/dialogs.h"
#include "common/files.h"

namespace {

// After a warning R lets the user stop; V never asks and goes on.
void GoOnAfterWarning(RepairJob job) {
  if (job == RepairJob::Repair) AskContinue();
}

// Completes an announced check with its verdict word.
void PrintCheckVerdict(bool passed) {
  if (passed) {
    PrintOK();
  } else {
    PrintFailed();
  }
}

// What is left of the HostFile to read, by the size CheckHostFileSize measured.
int64_t HostFileBytesToCome = 0;

bool BodyCheckOfRepairLeftOut = false;

}  // namespace

void LeaveOutBodyCheckOfRepair(bool leaveOut) { BodyCheckOfRepairLeftOut = leaveOut; }

bool IsBodyCheckLeftOut(RepairJob job) { return job == RepairJob::Repair && BodyCheckOfRepairLeftOut; }

void RefuseOversizedHostFile(int64_t hostFileSize, const char* job) {
  if (hostFileSize < kFirstUnsupportedFileSize) return;
  Str255 message("HostFileSize >= 2 GiB! Such a file can't be ");
  message.Append(job);
  Fatal(message.c_str());
}

void EnforceSizeRule(int64_t finalVokFileSize, int64_t hostFileSize) {
  if (finalVokFileSize < hostFileSize) return;
  Fatal("Vok FileSize >= HostFileSize! Make backup instead!");
}

void ConfirmMatchingVokFile() {
  PrintLine("Make sure the Vok File specified matches\r\nthe given HostFile before it was damaged");
  AskContinue();
}

void ReportVokFileCheck(bool intact, RepairJob job) {
  if (intact) {
    PrintOK();
    return;
  }
  PrintFailed();
  PrintLine("  This Vok File is damaged!\r\n  You shouldn't use it for recovery!");
  GoOnAfterWarning(job);
}

void ReportHostFileBodyCheck(bool matches, RepairJob job) {
  if (job == RepairJob::Verify) {
    PrintCheckVerdict(matches);
    return;
  }
  if (matches) {
    PrintOK();
    PrintLine("  HostFileBody isn't apparently damaged");
    AskContinue();
    Print("  Pretending the check is ");
  }
  PrintFailed();
}

void ReportVokHeaderChecks(bool hasValidId, bool isSupportedMode, RepairJob job) {
  if (!hasValidId) {
    PrintLine(" This Vok File has invalid ID! (not a Vok File?)");
    GoOnAfterWarning(job);
  }
  if (!isSupportedMode) Fatal(" Unsupported mode. This Vok File can't be used");
}

bool CheckHostFileSize(const char* hostFileName, int64_t storedSize, RepairJob job) {
  Print(" Check HostFileSize...");
  OpenForReading(HostReadFile, hostFileName);
  HostFileBytesToCome = FileSize(HostReadFile);
  const bool sizeMatches = HostFileBytesToCome == storedSize;
  if (!sizeMatches) {
    PrintFailed();
    PrintLine("   FileSize isn't correct!\r\n   Probably unable to recover such error");
    GoOnAfterWarning(job);
  } else {
    PrintOK();
  }
  Seek(HostReadFile, 0);
  return sizeMatches;
}

void ReadHostFileChunk(uint8_t* chunk, uint32_t chunkSize) {
  ReadChunk(HostReadFile, chunk, chunkSize);
  // A short chunk would be repaired from what the buffer held before and reported as sound.
  if (BytesRead < std::min<int64_t>(chunkSize, HostFileBytesToCome)) FatalBufferError();
  HostFileBytesToCome = std::max<int64_t>(HostFileBytesToCome - BytesRead, 0);
}

void WriteRepairedChunk(const uint8_t* chunk) {
  if (WriteCounted(WriteFile, chunk, BytesRead) != BytesRead) FatalBufferError();
}

void PrintRepairVerdict(const char* originalHostFileName, size_t nameLength) {
  PrintLine(" Restore HostFileStuff");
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
  PrintLine(nameLine.c_str());
  PrintLine(" HostFile:");
  PrintLine(RemainingErrors ? "  still has ERROR(s)!" : "  is FULLY corrected or\r\n  NEVER damaged");
}

void ReportRepairedBodyCheck(bool matches) {
  Print(" Check repaired HostFileBody...");
  PrintCheckVerdict(matches);
}

int PrintVerifyVerdict(const VerifyFindings& findings) {
  // A matching HostFile skips the chunk loop, so the tallies speak only of a loop that ran.
  const int64_t found = findings.hostFileMatches ? 0 : BadBlocksFound;
  const int64_t rebuilt = findings.hostFileMatches ? 0 : BadBlocksFound - BadBlocksLeft;
  int exitCode = kExitBeyondRepair;
  if (findings.hostFileMatches) {
    // The verdict stays "intact"; the exit code tells a scheduled check that the
    // protection itself needs renewing.
    exitCode = findings.vokFileTrusted ? kExitIntact : kExitVokFileDamaged;
  } else if (findings.vokFileTrusted && findings.sizeMatches && BadBlocksLeft == 0 && findings.repairedMatches) {
    exitCode = kExitRepairable;
  }
  char number[22];
  Str255 line(" Verify: ");
  line.Append(FormatDecimal(found, number));
  line.Append(found == 1 ? " bad block, " : " bad blocks, ");
  line.Append(FormatDecimal(rebuilt, number));
  line.Append(" would be rebuilt: ");
  line.Append(findings.hostFileMatches ? "intact" : exitCode == kExitRepairable ? "repairable" : "beyond repair");
  PrintLine(line.c_str());
  return exitCode;
}
