#include <cstring>

#include "common/console.h"
#include "common/dialogs.h"
#include "common/driver.h"
#include "common/files.h"
#include "mode12/container12.h"
#include "mode12/repair12.h"
#include "mode12/sequences12.h"
#include "mode12/velk128.h"
#include "mode12/weftgrid12.h"

namespace {

// Compares the HostFile's digest with the stored one. A match is still reported as a
// failed check once the user has agreed to go on, so that the repair runs in full either way.
void CheckHostFileBody(const char* hostFileName, const uint8_t storedDigest[16]) {
  OpenReadFile(hostFileName);
  if (FileSize(ReadFile) >= kFirstUnsupportedFileSize) Fatal("HostFileSize >= 2 GiB! Such a file can't be repaired");
  static Velk128Context hostDigestContext;
  Velk128Init(hostDigestContext);
  for (;;) {
    ReadChunk(ReadFile, ChunkBuffer, kChunkSize12);
    if (BytesRead == 0) break;
    Velk128Update(hostDigestContext, ChunkBuffer, BytesRead);
  }
  uint8_t computedDigest[16];
  Velk128Final(hostDigestContext, computedDigest);
  if (std::memcmp(computedDigest, storedDigest, 16) == 0) {
    PrintOK();
    PrintLine("  HostFileBody isn't apparently damaged");
    AskContinue();
    Print("  Pretending the check is ");
  }
  PrintFailed();
}

}  // namespace

void RepairVok12() {
  const Str255 hostFileName = Argument(2);
  if (std::strcmp(hostFileName.c_str(), Argument(4).c_str()) == 0) Fatal("HostFile & FixedFile must be different!");
  PrintLine("Make sure the Vok File specified matches\r\nthe given HostFile before it was damaged");
  AskContinue();
  PrintLine("Go REPAIR");

  Print(" Check Vok File...");
  const Str255 eccFileName = ArgumentCount() >= 3 ? Argument(3) : Str255(kDefaultEccFile12);
  OpenReadFile(eccFileName.c_str());
  uint8_t storedDigest[16];
  uint8_t computedDigest[16];
  ReadAndComputeVokDigest(ReadFile, storedDigest, computedDigest);
  if (std::memcmp(storedDigest, computedDigest, 16) == 0) {
    PrintOK();
  } else {
    PrintFailed();
    PrintLine("  This Vok File is damaged!\r\n  You shouldn't use it for recovery!");
    AskContinue();
  }

  Print(" Check HostFileBody...");
  uint8_t storedHostDigest[16];
  Seek(ReadFile, kHostFileDigestOffset12);
  TransferBlock(ReadFile, storedHostDigest, 16, TransferDirection::Read);
  CloseReadFile();
  CheckHostFileBody(hostFileName.c_str(), storedHostDigest);
  CloseReadFile();

  OpenReadFile(eccFileName.c_str());
  ReadVokHeader(ReadFile);
  if (!HasValidId()) {
    PrintLine(" This Vok File has invalid ID! (not a Vok File?)");
    AskContinue();
  }
  if (!IsSupportedMode()) Fatal(" Unsupported mode. This Vok File can't be used");

  const Str255 fixedFileName = ArgumentCount() >= 4 ? Argument(4) : Str255(kDefaultFixedFile12);
  CreateWriteFile(fixedFileName.c_str(), false);

  Print(" Check HostFileSize...");
  OpenForReading(HostReadFile, hostFileName.c_str());
  if (FileSize(HostReadFile) != VokHeader.HostFileSize) {
    PrintFailed();
    PrintLine("   FileSize isn't correct!\r\n   Probably unable to recover such error");
    AskContinue();
  } else {
    PrintOK();
  }
  Seek(HostReadFile, 0);

  RemainingErrors = false;
  const uint32_t chunkCount = VokHeader.ChunkCount;
  for (uint32_t k = 1; k <= chunkCount && k != 0; ++k) {
    PauseOnKey();
    if (k == chunkCount) ZeroFill(ChunkBuffer, kChunkSize12);
    ZeroFill(StoredChecksums, sizeof StoredChecksums);
    ZeroFill(DswECC, kParitySize12);
    ZeroFill(DseECC, kParitySize12);
    ZeroFill(VerECC, kParitySize12);
    ReadChunk(HostReadFile, ChunkBuffer, kChunkSize12);
    ReadChunkRecord(ReadFile, StoredChecksums, DswECC, DseECC, VerECC);
    RepairChunk12(k);
    if (WriteCounted(WriteFile, ChunkBuffer, BytesRead) != BytesRead) FatalBufferError();
  }
  CloseWriteFile();

  PrintLine(" Restore HostFileStuff");
  Str255 nameLine("  The OriginalHostFileName is \"");
  nameLine.Append(OriginalHostFileName.c_str());
  nameLine.Append("\"");
  PrintLine(nameLine.c_str());
  PrintLine(" HostFile:");
  PrintLine(RemainingErrors ? "  still has ERROR(s)!" : "  is FULLY corrected or\r\n  NEVER damaged");
}
