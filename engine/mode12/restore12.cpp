#include <cstring>

#include "engine/core/files.h"
#include "engine/core/sequence_steps.h"
#include "engine/mode12/container12.h"
#include "engine/mode12/repair12.h"
#include "engine/mode12/sequences12.h"

namespace engine {

namespace {

// Compares the HostFile's digest with the stored one and reports it; true when they match.
bool CheckHostFileBody(Run12& run, ByteSource& host, const uint8_t storedDigest[16], RepairJob job) {
  OpenReadFile(run, host, ErrorKind::HostUnreadable);
  RefuseOversizedHostFile(run, FileSize(run, run.readFile), job == RepairJob::Repair ? "repaired" : "verified");
  if (IsBodyCheckLeftOut(run, job)) {
    ReportHostFileBodyCheck(run, false, job);
    return false;
  }
  Velk128Init(run.digest);
  for (;;) {
    ReadChunk(run, run.readFile, run.chunk.ChunkBuffer, kChunkSize12);
    if (run.bytesRead == 0) break;
    Velk128Update(run.digest, run.chunk.ChunkBuffer, run.bytesRead);
  }
  // A failed read ends the loop like the end of the file; the digest would be of a part.
  CheckTransfers(run);
  uint8_t computedDigest[16];
  Velk128Final(run.digest, computedDigest);
  const bool matches = std::memcmp(computedDigest, storedDigest, 16) == 0;
  ReportHostFileBodyCheck(run, matches, job);
  return matches;
}

// " Check Vok File...", " Check HostFileBody..." and the header's identifier and mode;
// leaves the Vok file open in readFile at its first chunk record. Returns what they found.
VerifyFindings CheckVokAndHostFile(Run12& run, const CheckRequest& request, RepairJob job) {
  Print(run, " Check Vok File...");
  FlushText(run);
  OpenReadFile(run, *request.vokFile, ErrorKind::VokFileUnusable);
  uint8_t storedDigest[16];
  uint8_t computedDigest[16];
  ReadAndComputeVokDigest(run, run.readFile, storedDigest, computedDigest);
  const bool vokFileIntact = std::memcmp(storedDigest, computedDigest, 16) == 0;
  run.outcome.vokFileIntact = vokFileIntact;
  ReportVokFileCheck(run, vokFileIntact, job);

  Print(run, " Check HostFileBody...");
  FlushText(run);
  uint8_t storedHostDigest[16];
  Seek(run, run.readFile, kHostFileDigestOffset12);
  TransferBlock(run, run.readFile, storedHostDigest, 16, TransferDirection::Read);
  std::memcpy(run.outcome.hostDigest, storedHostDigest, 16);
  CloseSlot(run, run.readFile);
  const bool hostFileMatches = CheckHostFileBody(run, *request.host, storedHostDigest, job);
  run.outcome.hostFileMatched = hostFileMatches;
  CloseSlot(run, run.readFile);

  OpenReadFile(run, *request.vokFile, ErrorKind::VokFileUnusable);
  ReadVokHeader(run, run.readFile);
  ReportVokHeaderChecks(run, HasValidId(run), IsSupportedMode(run), job);
  VerifyFindings findings;
  findings.vokFileTrusted = vokFileIntact && HasValidId(run);
  findings.hostFileMatches = hostFileMatches;
  return findings;
}

// Repairs every chunk of the HostFile in memory against its chunk record. R appends each
// repaired chunk to the output; V feeds exactly the bytes R would write to the run's digest.
void RepairChunks(Run12& run, RepairJob job) {
  ClearRepairOutcome(run);
  Chunk12& chunk = run.chunk;
  const uint32_t chunkCount = run.header.ChunkCount;
  for (uint32_t k = 1; k <= chunkCount && k != 0; ++k) {
    // The text shows the work chunk by chunk; R also lets the user pause it.
    FlushText(run);
    if (job == RepairJob::Repair) run.asker.PauseIfAsked();
    if (k == chunkCount) std::memset(chunk.ChunkBuffer, 0, kChunkSize12);
    std::memset(chunk.StoredChecksums, 0, sizeof chunk.StoredChecksums);
    std::memset(chunk.DswECC, 0, kParitySize12);
    std::memset(chunk.DseECC, 0, kParitySize12);
    std::memset(chunk.VerECC, 0, kParitySize12);
    ReadHostFileChunk(run, chunk.ChunkBuffer, kChunkSize12);
    ReadChunkRecord(run, run.readFile, chunk.StoredChecksums, chunk.DswECC, chunk.DseECC, chunk.VerECC);
    RepairChunk12(run, k);
    if (job == RepairJob::Repair) {
      WriteRepairedChunk(run, chunk.ChunkBuffer);
    } else {
      Velk128Update(run.digest, chunk.ChunkBuffer, run.bytesRead);
    }
  }
}

}  // namespace

void RepairVok12(Run12& run, const CheckRequest& request) {
  run.skipBodyCheckOfRepair = request.skipBodyCheckOfRepair;
  run.maxBlockReports = request.maxBlockReports;
  ConfirmMatchingVokFile(run);
  PrintLine(run, "Go REPAIR");
  CheckVokAndHostFile(run, request, RepairJob::Repair);

  CreateWriteFile(run, *request.output);
  CheckHostFileSize(run, *request.host, run.header.HostFileSize, RepairJob::Repair);
  RepairChunks(run, RepairJob::Repair);
  CloseWriteFile(run);

  PrintRepairVerdict(run, run.originalHostFileName.text, run.originalHostFileName.length);
}

int VerifyVok12(Run12& run, const CheckRequest& request) {
  run.maxBlockReports = request.maxBlockReports;
  PrintLine(run, "Go VERIFY");
  VerifyFindings findings = CheckVokAndHostFile(run, request, RepairJob::Verify);
  findings.sizeMatches = CheckHostFileSize(run, *request.host, run.header.HostFileSize, RepairJob::Verify);
  if (!findings.hostFileMatches && request.stopAtDamage) {
    run.stoppedAtDamage = true;
    return kExitRepairable;
  }
  if (!findings.hostFileMatches) {
    Velk128Init(run.digest);
    RepairChunks(run, RepairJob::Verify);
    uint8_t repairedDigest[16];
    Velk128Final(run.digest, repairedDigest);
    findings.repairedMatches = std::memcmp(repairedDigest, run.header.HostFileDigest, 16) == 0;
    ReportRepairedBodyCheck(run, findings.repairedMatches);
  }
  return PrintVerifyVerdict(run, findings);
}

}  // namespace engine
