#include "common/sequence_steps.h"

#include "common/bounded_string.h"
#include "common/chunk_repair.h"
#include "common/console.h"
#include "common/dialogs.h"
#include "common/files.h"

void RefuseOversizedHostFile(int64_t hostFileSize, const char* job) {
  if (hostFileSize < kFirstUnsupportedFileSize) return;
  Str255 message("HostFileSize >= 2 GiB! Such a file can't be ");
  message.Append(job);
  Fatal(message.c_str());
}

void EnforceSizeRule(int64_t finalVokFileSize, int64_t hostFileSize) {
  if (finalVokFileSize < hostFileSize) return;
  CloseWriteFile();
  EraseFile(WriteFile);
  Fatal("Vok FileSize >= HostFileSize! Make backup instead!");
}

void ConfirmMatchingVokFile() {
  PrintLine("Make sure the Vok File specified matches\r\nthe given HostFile before it was damaged");
  AskContinue();
}

void ReportVokFileCheck(bool intact) {
  if (intact) {
    PrintOK();
    return;
  }
  PrintFailed();
  PrintLine("  This Vok File is damaged!\r\n  You shouldn't use it for recovery!");
  AskContinue();
}

void ReportHostFileBodyCheck(bool matches) {
  if (matches) {
    PrintOK();
    PrintLine("  HostFileBody isn't apparently damaged");
    AskContinue();
    Print("  Pretending the check is ");
  }
  PrintFailed();
}

void ReportVokHeaderChecks(bool hasValidId, bool isSupportedMode) {
  if (!hasValidId) {
    PrintLine(" This Vok File has invalid ID! (not a Vok File?)");
    AskContinue();
  }
  if (!isSupportedMode) Fatal(" Unsupported mode. This Vok File can't be used");
}

void CheckHostFileSize(const char* hostFileName, int64_t storedSize) {
  Print(" Check HostFileSize...");
  OpenForReading(HostReadFile, hostFileName);
  if (FileSize(HostReadFile) != storedSize) {
    PrintFailed();
    PrintLine("   FileSize isn't correct!\r\n   Probably unable to recover such error");
    AskContinue();
  } else {
    PrintOK();
  }
  Seek(HostReadFile, 0);
}

void WriteRepairedChunk(const uint8_t* chunk) {
  if (WriteCounted(WriteFile, chunk, BytesRead) != BytesRead) FatalBufferError();
}

void PrintRepairVerdict(const char* originalHostFileName) {
  PrintLine(" Restore HostFileStuff");
  Str255 nameLine("  The OriginalHostFileName is \"");
  nameLine.Append(originalHostFileName);
  nameLine.Append("\"");
  PrintLine(nameLine.c_str());
  PrintLine(" HostFile:");
  PrintLine(RemainingErrors ? "  still has ERROR(s)!" : "  is FULLY corrected or\r\n  NEVER damaged");
}
