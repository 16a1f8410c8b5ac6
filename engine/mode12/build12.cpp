/*
 * Encodes a HostFile into a Mode-12 Vok file, one chunk record after another, while the HostFile's
 * digest runs along over the same buffer. The header goes out first with zero digests, and both
 * are filled in at the end. Everything passes through the one chunk of the run's context, so each
 * record is written before the next chunk is read.
 */
#include <cstring>

#include "engine/core/files.h"
#include "engine/core/sequence_steps.h"
#include "engine/mode12/container12.h"
#include "engine/mode12/encode_digest12.h"
#include "engine/mode12/sequences12.h"

namespace engine {

void BuildVok12(Run12& run, const BuildRequest& request) {
  PrintLine(run, "Go BUILD");
  OpenForReading(run, run.readFile, *request.host, ErrorKind::HostUnreadable);
  const int64_t hostFileSize = FileSize(run, run.readFile);
  RefuseOversizedHostFile(run, hostFileSize, "protected");
  Seek(run, run.readFile, 0);
  const Str255 storedName(request.storedName.c_str());
  const uint32_t chunkCount = ChunkCountFor12(hostFileSize);

  CreateWriteFile(run, *request.vokFile);
  // The cast to 32 bits relies on the size check above, which has to come first.
  WriteVokHeader(run, run.writeFile, static_cast<int32_t>(hostFileSize), storedName);

  Velk128Init(run.digest);
  PrintLine(run, " Processing...");
  FlushText(run);
  Chunk12& chunk = run.chunk;
  for (uint32_t k = 1; k <= chunkCount; ++k) {
    // The part of the last chunk beyond the end of the HostFile is encoded as zeros.
    if (k == chunkCount) std::memset(chunk.ChunkBuffer, 0, kChunkSize12);
    ReadChunk(run, run.readFile, chunk.ChunkBuffer, kChunkSize12);
    // The chunk count came from the size, so each chunk should have at least one byte; reading
    // none means the HostFile got shorter meanwhile.
    if (run.bytesRead == 0) FatalBufferError(run, ErrorKind::HostUnreadable);
    // The encoder XORs into the parity arrays, so what the previous chunk left there would corrupt
    // this record.
    std::memset(chunk.StoredChecksums, 0, sizeof chunk.StoredChecksums);
    std::memset(chunk.DswECC, 0, kParitySize12);
    std::memset(chunk.DseECC, 0, kParitySize12);
    std::memset(chunk.VerECC, 0, kParitySize12);
    // Only bytes really read enter the digest: a HostFile of 524388 bytes digests 100 bytes of
    // chunk 2 but encodes all 524288.
    EncodeAndDigestChunk12(chunk.ChunkBuffer, run.bytesRead, run.digest, chunk.StoredChecksums, chunk.DswECC,
                           chunk.DseECC, chunk.VerECC);
    WriteChunkRecord(run, run.writeFile, chunk.StoredChecksums, chunk.DswECC, chunk.DseECC, chunk.VerECC);
  }
  uint8_t hostFileDigest[16];
  Velk128Final(run.digest, hostFileDigest);
  std::memcpy(run.outcome.hostDigest, hostFileDigest, 16);

  // The size is already final here, as both digests overwrite places the header reserved.
  EnforceSizeRule(run, FileSize(run, run.writeFile), hostFileSize);
  // Must precede StoreVokDigest, whose digest covers these header bytes.
  StoreHostFileDigest(run, run.writeFile, hostFileDigest);
  PrintLine(run, " Add VELK128 to Vok");
  StoreVokDigest(run, run.writeFile);
  CloseWriteFile(run);
}

}  // namespace engine
