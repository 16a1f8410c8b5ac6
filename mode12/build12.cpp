/*
 * Writes a Mode-12 Vok file in one pass over the HostFile: the header goes out first with both
 * digests zero, then one record per chunk while the HostFile's digest is gathered alongside. Both
 * digests are patched in at the end, when the bytes they cover are final. The chunk buffer and the
 * checksum and parity arrays are shared globals, refilled for each chunk.
 */
#include "common/console.h"
#include "common/driver.h"
#include "common/files.h"
#include "common/sequence_steps.h"
#include "mode12/container12.h"
#include "mode12/encode_digest12.h"
#include "mode12/sequences12.h"
#include "mode12/velk128.h"
#include "mode12/weftgrid12.h"

void BuildVok12() {
  PrintLine("Go BUILD");
  const Str255 hostFileName = Argument(2);
  OpenForReading(ReadFile, hostFileName.c_str());
  const int64_t hostFileSize = FileSize(ReadFile);
  RefuseOversizedHostFile(hostFileSize, "protected");
  Seek(ReadFile, 0);
  const Str255 storedName = GetHostFileName();
  const uint32_t chunkCount = ChunkCountFor(hostFileSize);

  const Str255 eccFileName = ArgumentCount() >= 3 ? Argument(3) : Str255(kDefaultEccFile12);
  CreateWriteFile(eccFileName.c_str(), true);
  WriteVokHeader(WriteFile, static_cast<int32_t>(hostFileSize), storedName);

  static Velk128Context hostDigestContext;
  Velk128Init(hostDigestContext);
  PrintLine(" Processing...");
  FlushConsole();
  for (uint32_t k = 1; k <= chunkCount; ++k) {
    // The part of the last chunk beyond the end of the HostFile is encoded as zeros.
    if (k == chunkCount) ZeroFill(ChunkBuffer, kChunkSize12);
    ReadChunk(ReadFile, ChunkBuffer, kChunkSize12);
    // The chunk count comes from the size taken earlier, so an empty read here means the HostFile
    // no longer yields the bytes that size promised.
    if (BytesRead == 0) FatalBufferError();
    ZeroFill(StoredChecksums, sizeof StoredChecksums);
    ZeroFill(DswECC, kParitySize12);
    ZeroFill(DseECC, kParitySize12);
    ZeroFill(VerECC, kParitySize12);
    EncodeAndDigestChunk12(ChunkBuffer, BytesRead, hostDigestContext, StoredChecksums, DswECC, DseECC, VerECC);
    WriteChunkRecord(WriteFile, StoredChecksums, DswECC, DseECC, VerECC);
  }
  uint8_t hostFileDigest[16];
  Velk128Final(hostDigestContext, hostFileDigest);

  EnforceSizeRule(FileSize(WriteFile), hostFileSize);
  StoreHostFileDigest(WriteFile, hostFileDigest);
  PrintLine(" Add VELK128 to Vok");
  // Has to come last: this digest also covers the HostFile digest stored just before.
  StoreVokDigest(WriteFile);
  CloseWriteFile();
}
