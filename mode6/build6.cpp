/*
 * Builds a Vok file in a single pass over the HostFile, writing the header first and then one
 * record per chunk. The HostFile's CRC32 is known only after the last chunk, so it is put into the
 * header afterwards, and the Vok file's own CRC32 is appended last.
 */
#include "common/console.h"
#include "common/driver.h"
#include "common/files.h"
#include "common/sequence_steps.h"
#include "mode6/container6.h"
#include "mode6/crc32.h"
#include "mode6/sequences6.h"
#include "mode6/weftgrid6.h"

void BuildVok6() {
  PrintLine("Go build");
  const Str255 storedName = GetHostFileName();
  const Str255 hostFileName = Argument(2);
  OpenForReading(ReadFile, hostFileName.c_str());
  const int64_t hostFileSize = FileSize(ReadFile);
  // Comes before the size is narrowed to 32 bits for the header and the chunk count to 16 bits.
  RefuseOversizedHostFile(hostFileSize, "protected");
  Seek(ReadFile, 0);
  const uint32_t hostFileTime = FileDosTime(ReadFile);
  const uint16_t chunkCount = ChunkCountFor(hostFileSize);

  const Str255 eccFileName = ArgumentCount() >= 3 ? Argument(3) : Str255(kDefaultEccFile6);
  CreateWriteFile(eccFileName.c_str(), true);
  WriteVokHeader(WriteFile, static_cast<int32_t>(hostFileSize), hostFileTime, storedName.c_str());
  PrintLine(" Processing...");
  FlushConsole();

  uint32_t hostFileCrc = 0;
  for (uint32_t k = 1; k <= chunkCount; ++k) {
    // The part of the last chunk beyond the end of the HostFile is encoded as zeros.
    if (k == chunkCount) ZeroFill(ChunkBuffer, kChunkSize6);
    ReadChunk(ReadFile, ChunkBuffer, kChunkSize6);
    // The count came from the file size, so every chunk should yield at least one byte.
    if (BytesRead == 0) FatalBufferError();
    // Covers only the bytes read, not the zero padding of the last chunk.
    Crc32Update(hostFileCrc, ChunkBuffer, BytesRead);
    ZeroFill(StoredChecksums, sizeof StoredChecksums);
    ZeroFill(HECC, kParitySize6);
    ZeroFill(VECC, kParitySize6);
    EncodeChunk6(ChunkBuffer, StoredChecksums, HECC, VECC);
    WriteChunkRecord(WriteFile, StoredChecksums, HECC, VECC);
  }

  // The 4 bytes of the Vok file's own CRC32 are still to come.
  EnforceSizeRule(FileSize(WriteFile) + 4, hostFileSize);
  // Must precede AppendVokCrc, whose CRC32 also covers this header field.
  StoreHostFileCrc(WriteFile, hostFileCrc);
  PrintLine(" Add CRC32 to Vok");
  AppendVokCrc(WriteFile);
  CloseWriteFile();
}
