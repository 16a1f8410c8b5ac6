#include <cstring>

#include "common/console.h"
#include "common/dialogs.h"
#include "common/driver.h"
#include "common/files.h"
#include "common/sequence_steps.h"
#include "mode12/container12.h"
#include "mode12/repair12.h"
#include "mode12/sequences12.h"
#include "mode12/velk128.h"
#include "mode12/weftgrid12.h"

namespace {

// The HostFile's digest during its body check, then in V the digest of the repaired bytes.
Velk128Context DigestContext;

// Compares the HostFile's digest with the stored one and reports it; true when they match.
bool CheckHostFileBody(const char* hostFileName, const uint8_t storedDigest[16], RepairJob job) {
  OpenReadFile(hostFileName);
  RefuseOversizedHostFile(FileSize(ReadFile), job == RepairJob::Repair ? "repaired" : "verified");
  if (IsBodyCheckLeftOut(job)) {
    ReportHostFileBodyCheck(false, job);
    return false;
  }
  Velk128Init(DigestContext);
  for (;;) {
    ReadChunk(ReadFile, ChunkBuffer, kChunkSize12);
    if (BytesRead == 0) break;
    Velk128Update(DigestContext, ChunkBuffer, BytesRead);
  }
  // A failed read ends the loop like the end of the file; the digest would be of a part.
  CheckTransfers();
  uint8_t computedDigest[16];
  Velk128Final(DigestContext, computedDigest);
  const bool matches = std::memcmp(computedDigest, storedDigest, 16) == 0;
  ReportHostFileBodyCheck(matches, job);
  return matches;
}

// " Check Vok File...", " Check HostFileBody..." and the header's identifier and mode;
// leaves the Vok file open in ReadFile at its first chunk record. Returns what they found.
VerifyFindings CheckVokAndHostFile(const char* hostFileName, RepairJob job) {
  Print(" Check Vok File...");
  FlushConsole();
  const Str255 eccFileName = ArgumentCount() >= 3 ? Argument(3) : Str255(kDefaultEccFile12);
  OpenReadFile(eccFileName.c_str());
  uint8_t storedDigest[16];
  uint8_t computedDigest[16];
  ReadAndComputeVokDigest(ReadFile, storedDigest, computedDigest);
  const bool vokFileIntact = std::memcmp(storedDigest, computedDigest, 16) == 0;
  ReportVokFileCheck(vokFileIntact, job);

  Print(" Check HostFileBody...");
  FlushConsole();
  uint8_t storedHostDigest[16];
  Seek(ReadFile, kHostFileDigestOffset12);
  TransferBlock(ReadFile, storedHostDigest, 16, TransferDirection::Read);
  CloseReadFile();
  const bool hostFileMatches = CheckHostFileBody(hostFileName, storedHostDigest, job);
  CloseReadFile();

  OpenReadFile(eccFileName.c_str());
  ReadVokHeader(ReadFile);
  ReportVokHeaderChecks(HasValidId(), IsSupportedMode(), job);
  VerifyFindings findings;
  findings.vokFileTrusted = vokFileIntact && HasValidId();
  findings.hostFileMatches = hostFileMatches;
  return findings;
}

// Repairs every chunk of HostReadFile in memory against its chunk record. R appends each
// repaired chunk to the FixedFile; V feeds exactly the bytes R would write to DigestContext.
void RepairChunks(RepairJob job) {
  ClearRepairOutcome();
  const uint32_t chunkCount = VokHeader.ChunkCount;
  for (uint32_t k = 1; k <= chunkCount && k != 0; ++k) {
    // The console shows the work chunk by chunk; R also lets a key pressed meanwhile pause it.
    FlushConsole();
    if (job == RepairJob::Repair) PauseOnKey();
    if (k == chunkCount) ZeroFill(ChunkBuffer, kChunkSize12);
    ZeroFill(StoredChecksums, sizeof StoredChecksums);
    ZeroFill(DswECC, kParitySize12);
    ZeroFill(DseECC, kParitySize12);
    ZeroFill(VerECC, kParitySize12);
    ReadHostFileChunk(ChunkBuffer, kChunkSize12);
    ReadChunkRecord(ReadFile, StoredChecksums, DswECC, DseECC, VerECC);
    RepairChunk12(k);
    if (job == RepairJob::Repair) {
      WriteRepairedChunk(ChunkBuffer);
    } else {
      Velk128Update(DigestContext, ChunkBuffer, BytesRead);
    }
  }
}

}  // namespace

void RepairVok12() {
  const Str255 hostFileName = Argument(2);
  if (std::strcmp(hostFileName.c_str(), Argument(4).c_str()) == 0) Fatal("HostFile & FixedFile must be different!");
  ConfirmMatchingVokFile();
  PrintLine("Go REPAIR");
  CheckVokAndHostFile(hostFileName.c_str(), RepairJob::Repair);

  const Str255 fixedFileName = ArgumentCount() >= 4 ? Argument(4) : Str255(kDefaultFixedFile12);
  CreateWriteFile(fixedFileName.c_str(), false);
  CheckHostFileSize(hostFileName.c_str(), VokHeader.HostFileSize, RepairJob::Repair);
  RepairChunks(RepairJob::Repair);
  CloseWriteFile();

  PrintRepairVerdict(OriginalHostFileName.text, OriginalHostFileName.length);
}

int VerifyVok12() {
  const Str255 hostFileName = Argument(2);
  PrintLine("Go VERIFY");
  VerifyFindings findings = CheckVokAndHostFile(hostFileName.c_str(), RepairJob::Verify);
  findings.sizeMatches = CheckHostFileSize(hostFileName.c_str(), VokHeader.HostFileSize, RepairJob::Verify);
  if (!findings.hostFileMatches) {
    Velk128Init(DigestContext);
    RepairChunks(RepairJob::Verify);
    uint8_t repairedDigest[16];
    Velk128Final(DigestContext, repairedDigest);
    findings.repairedMatches = std::memcmp(repairedDigest, VokHeader.HostFileDigest, 16) == 0;
    ReportRepairedBodyCheck(findings.repairedMatches);
  }
  return PrintVerifyVerdict(findings);
}
