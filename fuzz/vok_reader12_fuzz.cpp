// The Mode-12 Vok file reader on any bytes: the digest pass, the header with its name
// field and the chunk records, in the order a repair reads them. Besides memory errors it
// checks that the digest pass and the header agree with the bytes themselves.

#include <cstring>

#include "tools/console.h"
#include "engine/core/crc16.h"
#include "engine/core/files.h"
#include "engine/core/little_endian.h"
#include "fuzz/fuzz_support.h"
#include "engine/mode12/container12.h"
#include "engine/mode12/velk128.h"
#include "engine/mode12/weftgrid12.h"

namespace {

// The digest a Vok file of these bytes should carry: every byte but the 16 at offset 44.
void ExpectedVokDigest(const uint8_t* data, size_t size, uint8_t digest[16]) {
  Velk128Context context;
  Velk128Init(context);
  Velk128Update(context, data, static_cast<int32_t>(size < kHeaderSize12 ? size : kHeaderSize12));
  if (size > kNameFieldOffset12) Velk128Update(context, data + kNameFieldOffset12, static_cast<int32_t>(size - kNameFieldOffset12));
  Velk128Final(context, digest);
}

void ReadVokFile(const uint8_t* data, size_t size) {
  OpenReadFile("in.vok");
  uint8_t stored[16];
  uint8_t computed[16];
  ReadAndComputeVokDigest(ReadFile, stored, computed);
  uint8_t expected[16];
  ExpectedVokDigest(data, size, expected);
  Require(std::memcmp(computed, expected, 16) == 0, "the digest pass covers every byte but the stored digest");
  Require(std::memcmp(stored, data + kVokDigestOffset12, 16) == 0, "the stored digest is read from offset 44");

  OpenReadFile("in.vok");
  ReadVokHeader(ReadFile);
  Require(VokHeader.ChunkCount == Get32(data + 12), "ChunkCount from offset 12");
  Require(OriginalHostFileName.length == data[kNameFieldOffset12], "the name is as long as its length byte says");
  if (!IsSupportedMode()) return;
  // Zeroed once, not before every record as a repair does: what a record reads into them
  // does not change how the next one is read, and a file of many empty records would
  // otherwise spend its time clearing arrays.
  ZeroFill(StoredChecksums, sizeof StoredChecksums);
  ZeroFill(DswECC, kParitySize12);
  ZeroFill(DseECC, kParitySize12);
  ZeroFill(VerECC, kParitySize12);
  for (uint32_t k = 1; k <= VokHeader.ChunkCount && k != 0; ++k) {
    ReadChunkRecord(ReadFile, StoredChecksums, DswECC, DseECC, VerECC);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  EnterScratchFolder();
  InitCrc16Table();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ResetRunState();
  StoreFile("in.vok", data, size);
  const int exitCode = RunToEnd([&] { ReadVokFile(data, size); });
  Require(exitCode == -1 || exitCode == 1, "a reader returns or ends the run with exit code 1");
  // A file too short for the fields checked above ends the run before they are read.
  return 0;
}
