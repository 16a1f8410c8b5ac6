// The Mode-6 Vok file reader on any bytes: the CRC32 test of the whole file, the header
// and the chunk records, in the order a repair reads them. Besides memory errors it checks
// that the CRC32 test and the header agree with the bytes themselves.

#include "tools/console.h"
#include "engine/core/crc16.h"
#include "engine/core/files.h"
#include "engine/core/little_endian.h"
#include "fuzz/fuzz_support.h"
#include "engine/mode6/container6.h"
#include "engine/mode6/crc32.h"
#include "engine/mode6/crc32_variants.h"
#include "engine/mode6/weftgrid6.h"

namespace {

void ReadVokFile(const uint8_t* data, size_t size) {
  OpenReadFile("in.vok");
  const bool intact = HasIntactVokCrc(ReadFile);
  Require(intact == (size >= 4 && Crc32UpdatePortable(0, data, size - 4) == Get32(data + size - 4)),
          "the CRC32 test covers every byte but the last 4");

  OpenReadFile("in.vok");
  ReadVokHeader(ReadFile);
  Require(VokHeader.ChunkCount == Get16(data + 40), "ChunkCount from offset 40");
  Require(VokHeader.OriginalHostFileName.length == (data[4] < kStoredNameLimit6 ? data[4] : kStoredNameLimit6),
          "the name is as long as its length byte says, at most 12");
  if (!IsSupportedMode()) return;
  // Zeroed once, not before every record as a repair does: what a record reads into them
  // does not change how the next one is read, and a file of many empty records would
  // otherwise spend its time clearing arrays.
  ZeroFill(StoredChecksums, sizeof StoredChecksums);
  ZeroFill(HECC, kParitySize6);
  ZeroFill(VECC, kParitySize6);
  for (uint32_t k = 1; k <= VokHeader.ChunkCount; ++k) {
    ReadChunkRecord(ReadFile, StoredChecksums, HECC, VECC);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  EnterScratchFolder();
  InitCrc16Table();
  InitCrc32Table();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ResetRunState();
  StoreFile("in.vok", data, size);
  const int exitCode = RunToEnd([&] { ReadVokFile(data, size); });
  Require(exitCode == -1 || exitCode == 1, "a reader returns or ends the run with exit code 1");
  return 0;
}
