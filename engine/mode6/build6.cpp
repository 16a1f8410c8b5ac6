/*
 * Builds the Vok file in one pass over the HostFile: the header goes out with a zero CRC, then
 * each chunk is read, added to the running CRC32, encoded and written as a record. The finished
 * HostFile CRC32 is then put into the header. The Vok file's own CRC32 comes last because it has
 * to cover that changed header.
 */
#include <cstring>

#include "engine/core/files.h"
#include "engine/core/sequence_steps.h"
#include "engine/mode6/container6.h"
#include "engine/mode6/crc32.h"
#include "engine/mode6/sequences6.h"

namespace engine {

void BuildVok6(Run6& run, const BuildRequest& request) {
  PrintLine(run, "Go build");
  OpenForReading(run, run.readFile, *request.host, ErrorKind::HostUnreadable);
  const int64_t hostFileSize = FileSize(run, run.readFile);
  RefuseOversizedHostFile(run, hostFileSize, "protected");
  Seek(run, run.readFile, 0);
  const uint32_t hostFileTime = FileDosTime(run.readFile);
  // A size of 0 gives no chunks, so the loop is skipped and the HostFile CRC32 stays 0.
  const uint16_t chunkCount = ChunkCountFor6(hostFileSize);

  CreateWriteFile(run, *request.vokFile);
  WriteVokHeader(run, run.writeFile, static_cast<int32_t>(hostFileSize), hostFileTime, request.storedName.c_str());
  PrintLine(run, " Processing...");
  FlushText(run);

  Chunk6& chunk = run.chunk;
  uint32_t hostFileCrc = 0;
  for (uint32_t k = 1; k <= chunkCount; ++k) {
    // The part of the last chunk beyond the end of the HostFile is encoded as zeros.
    if (k == chunkCount) std::memset(chunk.ChunkBuffer, 0, kChunkSize6);
    ReadChunk(run, run.readFile, chunk.ChunkBuffer, kChunkSize6);
    // The chunk count was derived from the size, so each chunk must bring at least one byte; an
    // empty read is reported as an unreadable HostFile.
    if (run.bytesRead == 0) FatalBufferError(run, ErrorKind::HostUnreadable);
    Crc32Update(hostFileCrc, chunk.ChunkBuffer, run.bytesRead);
    std::memset(chunk.StoredChecksums, 0, sizeof chunk.StoredChecksums);
    std::memset(chunk.HECC, 0, kParitySize6);
    std::memset(chunk.VECC, 0, kParitySize6);
    EncodeChunk6(chunk.ChunkBuffer, chunk.StoredChecksums, chunk.HECC, chunk.VECC);
    WriteChunkRecord(run, run.writeFile, chunk.StoredChecksums, chunk.HECC, chunk.VECC);
  }
  run.outcome.hostCrc = hostFileCrc;

  // The 4 bytes of the Vok file's own CRC32 are still to come.
  EnforceSizeRule(run, FileSize(run, run.writeFile) + 4, hostFileSize);
  StoreHostFileCrc(run, run.writeFile, hostFileCrc);
  PrintLine(run, " Add CRC32 to Vok");
  AppendVokCrc(run, run.writeFile);
  CloseWriteFile(run);
}

}  // namespace engine
