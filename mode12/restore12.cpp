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

// Compares the HostFile's digest with the stored one.
void CheckHostFileBody(const char* hostFileName, const uint8_t storedDigest[16]) {
  OpenReadFile(hostFileName);
  RefuseOversizedHostFile(FileSize(ReadFile), "repaired");
  static Velk128Context hostDigestContext;
  Velk128Init(hostDigestContext);
  for (;;) {
    ReadChunk(ReadFile, ChunkBuffer, kChunkSize12);
    if (BytesRead == 0) break;
    Velk128Update(hostDigestContext, ChunkBuffer, BytesRead);
  }
  uint8_t computedDigest[16];
  Velk128Final(hostDigestContext, computedDigest);
  ReportHostFileBodyCheck(std::memcmp(computedDigest, storedDigest, 16) == 0);
}

}  // namespace

void RepairVok12() {
  const Str255 hostFileName = Argument(2);
  if (std::strcmp(hostFileName.c_str(), Argument(4).c_str()) == 0) Fatal("HostFile & FixedFile must be different!");
  ConfirmMatchingVokFile();
  PrintLine("Go REPAIR");

  Print(" Check Vok File...");
  FlushConsole();
  const Str255 eccFileName = ArgumentCount() >= 3 ? Argument(3) : Str255(kDefaultEccFile12);
  OpenReadFile(eccFileName.c_str());
  uint8_t storedDigest[16];
  uint8_t computedDigest[16];
  ReadAndComputeVokDigest(ReadFile, storedDigest, computedDigest);
  ReportVokFileCheck(std::memcmp(storedDigest, computedDigest, 16) == 0);

  Print(" Check HostFileBody...");
  FlushConsole();
  uint8_t storedHostDigest[16];
  Seek(ReadFile, kHostFileDigestOffset12);
  TransferBlock(ReadFile, storedHostDigest, 16, TransferDirection::Read);
  CloseReadFile();
  CheckHostFileBody(hostFileName.c_str(), storedHostDigest);
  CloseReadFile();

  OpenReadFile(eccFileName.c_str());
  ReadVokHeader(ReadFile);
  ReportVokHeaderChecks(HasValidId(), IsSupportedMode());

  const Str255 fixedFileName = ArgumentCount() >= 4 ? Argument(4) : Str255(kDefaultFixedFile12);
  CreateWriteFile(fixedFileName.c_str(), false);

  CheckHostFileSize(hostFileName.c_str(), VokHeader.HostFileSize);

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
    WriteRepairedChunk(ChunkBuffer);
  }
  CloseWriteFile();

  PrintRepairVerdict(OriginalHostFileName.c_str());
}
