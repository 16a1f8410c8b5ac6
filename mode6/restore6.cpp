#include "common/console.h"
#include "common/dialogs.h"
#include "common/driver.h"
#include "common/files.h"
#include "common/little_endian.h"
#include "common/sequence_steps.h"
#include "mode6/container6.h"
#include "mode6/crc32.h"
#include "mode6/repair6.h"
#include "mode6/sequences6.h"
#include "mode6/weftgrid6.h"

namespace {

// The CRC32 of the repaired bytes in V.
uint32_t RepairedCrc = 0;

// Compares the HostFile's CRC32 with the stored one and reports it; true when they match.
bool CheckHostFileBody(const char* hostFileName, uint32_t storedCrc, RepairJob job) {
  OpenReadFile(hostFileName);
  RefuseOversizedHostFile(FileSize(ReadFile), job == RepairJob::Repair ? "repaired" : "verified");
  if (IsBodyCheckLeftOut(job)) {
    ReportHostFileBodyCheck(false, job);
    return false;
  }
  uint32_t crc = 0;
  for (;;) {
    ReadChunk(ReadFile, ChunkBuffer, kChunkSize6);
    if (BytesRead == 0) break;
    Crc32Update(crc, ChunkBuffer, BytesRead);
  }
  // A failed read ends the loop like the end of the file; the CRC32 would be of a part.
  CheckTransfers();
  const bool matches = crc == storedCrc;
  ReportHostFileBodyCheck(matches, job);
  return matches;
}

// " Check Vok File...", " Check HostFileBody..." and the header's identifier and mode;
// leaves the Vok file open in ReadFile at its first chunk record. Returns what they found.
VerifyFindings CheckVokAndHostFile(const char* hostFileName, const char* eccFileName, RepairJob job) {
  Print(" Check Vok File...");
  FlushConsole();
  OpenReadFile(eccFileName);
  const bool vokFileIntact = HasIntactVokCrc(ReadFile);
  ReportVokFileCheck(vokFileIntact, job);

  Print(" Check HostFileBody...");
  FlushConsole();
  uint8_t storedCrc[4];
  Seek(ReadFile, kHostFileCrcOffset6);
  TransferBlock(ReadFile, storedCrc, 4, TransferDirection::Read);
  CloseReadFile();
  const bool hostFileMatches = CheckHostFileBody(hostFileName, Get32(storedCrc), job);
  CloseReadFile();

  OpenReadFile(eccFileName);
  ReadVokHeader(ReadFile);
  ReportVokHeaderChecks(HasValidId(), IsSupportedMode(), job);
  VerifyFindings findings;
  findings.vokFileTrusted = vokFileIntact && HasValidId();
  findings.hostFileMatches = hostFileMatches;
  return findings;
}

// Repairs every chunk of HostReadFile in memory against its chunk record. R appends each
// repaired chunk to the FixedFile; V folds exactly the bytes R would write into RepairedCrc.
void RepairChunks(RepairJob job) {
  ClearRepairOutcome();
  const uint32_t chunkCount = VokHeader.ChunkCount;
  for (uint32_t k = 1; k <= chunkCount; ++k) {
    // The console shows the work chunk by chunk; R also lets a key pressed meanwhile pause it.
    FlushConsole();
    if (job == RepairJob::Repair) PauseOnKey();
    if (k == chunkCount) ZeroFill(ChunkBuffer, kChunkSize6);
    ZeroFill(StoredChecksums, sizeof StoredChecksums);
    ZeroFill(HECC, kParitySize6);
    ZeroFill(VECC, kParitySize6);
    ReadHostFileChunk(ChunkBuffer, kChunkSize6);
    ReadChunkRecord(ReadFile, StoredChecksums, HECC, VECC);
    RepairChunk6(k);
    if (job == RepairJob::Repair) {
      WriteRepairedChunk(ChunkBuffer);
    } else {
      Crc32Update(RepairedCrc, ChunkBuffer, BytesRead);
    }
  }
}

}  // namespace

void RepairVok6() {
  const Str255 hostFileName = Argument(2);
  // The Vok file has no default: without argument 3 the name is empty and cannot be opened.
  const Str255 eccFileName = Argument(3);
  ConfirmMatchingVokFile();
  PrintLine("Go repair");
  CheckVokAndHostFile(hostFileName.c_str(), eccFileName.c_str(), RepairJob::Repair);

  const Str255 fixedFileName = ArgumentCount() >= 4 ? Argument(4) : Str255(kDefaultFixedFile6);
  CreateWriteFile(fixedFileName.c_str(), false);
  CheckHostFileSize(hostFileName.c_str(), VokHeader.HostFileSize, RepairJob::Repair);
  RepairChunks(RepairJob::Repair);
  CloseWriteFile();
  PrintRepairVerdict(VokHeader.OriginalHostFileName.text, VokHeader.OriginalHostFileName.length);
}

int VerifyVok6() {
  const Str255 hostFileName = Argument(2);
  const Str255 eccFileName = Argument(3);
  PrintLine("Go verify");
  VerifyFindings findings = CheckVokAndHostFile(hostFileName.c_str(), eccFileName.c_str(), RepairJob::Verify);
  findings.sizeMatches = CheckHostFileSize(hostFileName.c_str(), VokHeader.HostFileSize, RepairJob::Verify);
  if (!findings.hostFileMatches) {
    RepairedCrc = 0;
    RepairChunks(RepairJob::Verify);
    findings.repairedMatches = RepairedCrc == VokHeader.HostFileCrc;
    ReportRepairedBodyCheck(findings.repairedMatches);
  }
  return PrintVerifyVerdict(findings);
}
