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

// Compares the HostFile's CRC32 with the stored one.
void CheckHostFileBody(const char* hostFileName, uint32_t storedCrc) {
  OpenReadFile(hostFileName);
  RefuseOversizedHostFile(FileSize(ReadFile), "repaired");
  uint32_t crc = 0;
  for (;;) {
    ReadChunk(ReadFile, ChunkBuffer, kChunkSize6);
    if (BytesRead == 0) break;
    Crc32Update(crc, ChunkBuffer, BytesRead);
  }
  ReportHostFileBodyCheck(crc == storedCrc);
}

}  // namespace

void RepairVok6() {
  const Str255 hostFileName = Argument(2);
  // The Vok file has no default: without argument 3 the name is empty and cannot be opened.
  const Str255 eccFileName = Argument(3);
  ConfirmMatchingVokFile();
  PrintLine("Go repair");

  Print(" Check Vok File...");
  FlushConsole();
  OpenReadFile(eccFileName.c_str());
  ReportVokFileCheck(HasIntactVokCrc(ReadFile));

  Print(" Check HostFileBody...");
  FlushConsole();
  uint8_t storedCrc[4];
  Seek(ReadFile, kHostFileCrcOffset6);
  TransferBlock(ReadFile, storedCrc, 4, TransferDirection::Read);
  CloseReadFile();
  CheckHostFileBody(hostFileName.c_str(), Get32(storedCrc));
  CloseReadFile();

  OpenReadFile(eccFileName.c_str());
  ReadVokHeader(ReadFile);
  ReportVokHeaderChecks(HasValidId(), IsSupportedMode());

  const Str255 fixedFileName = ArgumentCount() >= 4 ? Argument(4) : Str255(kDefaultFixedFile6);
  CreateWriteFile(fixedFileName.c_str(), false);
  CheckHostFileSize(hostFileName.c_str(), VokHeader.HostFileSize);

  RemainingErrors = false;
  const uint32_t chunkCount = VokHeader.ChunkCount;
  for (uint32_t k = 1; k <= chunkCount; ++k) {
    PauseOnKey();
    if (k == chunkCount) ZeroFill(ChunkBuffer, kChunkSize6);
    ZeroFill(StoredChecksums, sizeof StoredChecksums);
    ZeroFill(HECC, kParitySize6);
    ZeroFill(VECC, kParitySize6);
    ReadChunk(HostReadFile, ChunkBuffer, kChunkSize6);
    ReadChunkRecord(ReadFile, StoredChecksums, HECC, VECC);
    RepairChunk6(k);
    WriteRepairedChunk(ChunkBuffer);
  }
  CloseWriteFile();
  PrintRepairVerdict(VokHeader.OriginalHostFileName.c_str());
}
