#include <cstring>

#include "engine/core/files.h"
#include "engine/core/little_endian.h"
#include "engine/core/sequence_steps.h"
#include "engine/mode6/container6.h"
#include "engine/mode6/crc32.h"
#include "engine/mode6/repair6.h"
#include "engine/mode6/sequences6.h"

namespace engine {

namespace {

// Compares the HostFile's CRC32 with the stored one and reports it; true when they match.
bool CheckHostFileBody(Run6& run, ByteSource& host, uint32_t storedCrc, RepairJob job) {
  OpenReadFile(run, host, ErrorKind::HostUnreadable);
  RefuseOversizedHostFile(run, FileSize(run, run.readFile), job == RepairJob::Repair ? "repaired" : "verified");
  if (IsBodyCheckLeftOut(run, job)) {
    ReportHostFileBodyCheck(run, false, job);
    return false;
  }
  uint32_t crc = 0;
  for (;;) {
    ReadChunk(run, run.readFile, run.chunk.ChunkBuffer, kChunkSize6);
    if (run.bytesRead == 0) break;
    Crc32Update(crc, run.chunk.ChunkBuffer, run.bytesRead);
  }
  // A failed read ends the loop like the end of the file; the CRC32 would be of a part.
  CheckTransfers(run);
  const bool matches = crc == storedCrc;
  ReportHostFileBodyCheck(run, matches, job);
  return matches;
}

// " Check Vok File...", " Check HostFileBody..." and the header's identifier and mode;
// leaves the Vok file open in readFile at its first chunk record. Returns what they found.
VerifyFindings CheckVokAndHostFile(Run6& run, const CheckRequest& request, RepairJob job) {
  Print(run, " Check Vok File...");
  FlushText(run);
  OpenReadFile(run, *request.vokFile, ErrorKind::VokFileUnusable);
  const bool vokFileIntact = HasIntactVokCrc(run, run.readFile);
  run.outcome.vokFileIntact = vokFileIntact;
  ReportVokFileCheck(run, vokFileIntact, job);

  Print(run, " Check HostFileBody...");
  FlushText(run);
  uint8_t storedCrc[4];
  Seek(run, run.readFile, kHostFileCrcOffset6);
  TransferBlock(run, run.readFile, storedCrc, 4, TransferDirection::Read);
  run.outcome.hostCrc = Get32(storedCrc);
  CloseSlot(run, run.readFile);
  const bool hostFileMatches = CheckHostFileBody(run, *request.host, Get32(storedCrc), job);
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
// repaired chunk to the output; V folds exactly the bytes R would write into repairedCrc.
void RepairChunks(Run6& run, RepairJob job) {
  ClearRepairOutcome(run);
  Chunk6& chunk = run.chunk;
  const uint32_t chunkCount = run.header.ChunkCount;
  for (uint32_t k = 1; k <= chunkCount; ++k) {
    // The text shows the work chunk by chunk; R also lets the user pause it.
    FlushText(run);
    if (job == RepairJob::Repair) run.asker.PauseIfAsked();
    if (k == chunkCount) std::memset(chunk.ChunkBuffer, 0, kChunkSize6);
    std::memset(chunk.StoredChecksums, 0, sizeof chunk.StoredChecksums);
    std::memset(chunk.HECC, 0, kParitySize6);
    std::memset(chunk.VECC, 0, kParitySize6);
    ReadHostFileChunk(run, chunk.ChunkBuffer, kChunkSize6);
    ReadChunkRecord(run, run.readFile, chunk.StoredChecksums, chunk.HECC, chunk.VECC);
    RepairChunk6(run, k);
    if (job == RepairJob::Repair) {
      WriteRepairedChunk(run, chunk.ChunkBuffer);
    } else {
      Crc32Update(run.repairedCrc, chunk.ChunkBuffer, run.bytesRead);
    }
  }
}

}  // namespace

void RepairVok6(Run6& run, const CheckRequest& request) {
  run.skipBodyCheckOfRepair = request.skipBodyCheckOfRepair;
  run.maxBlockReports = request.maxBlockReports;
  ConfirmMatchingVokFile(run);
  PrintLine(run, "Go repair");
  CheckVokAndHostFile(run, request, RepairJob::Repair);

  CreateWriteFile(run, *request.output);
  CheckHostFileSize(run, *request.host, run.header.HostFileSize, RepairJob::Repair);
  RepairChunks(run, RepairJob::Repair);
  CloseWriteFile(run);
  PrintRepairVerdict(run, run.header.OriginalHostFileName.text, run.header.OriginalHostFileName.length);
}

int VerifyVok6(Run6& run, const CheckRequest& request) {
  run.maxBlockReports = request.maxBlockReports;
  PrintLine(run, "Go verify");
  VerifyFindings findings = CheckVokAndHostFile(run, request, RepairJob::Verify);
  findings.sizeMatches = CheckHostFileSize(run, *request.host, run.header.HostFileSize, RepairJob::Verify);
  if (!findings.hostFileMatches && request.stopAtDamage) {
    run.stoppedAtDamage = true;
    return kExitRepairable;
  }
  if (!findings.hostFileMatches) {
    run.repairedCrc = 0;
    RepairChunks(run, RepairJob::Verify);
    findings.repairedMatches = run.repairedCrc == run.header.HostFileCrc;
    ReportRepairedBodyCheck(run, findings.repairedMatches);
  }
  return PrintVerifyVerdict(run, findings);
}

}  // namespace engine
