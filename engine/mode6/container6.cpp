/*
 * Converts the Mode-6 header between the run's fields and its 42 little-endian bytes, and moves
 * the chunk records and both CRC32 values. A writer calls WriteVokHeader, then WriteChunkRecord
 * per chunk, then StoreHostFileCrc and finally AppendVokCrc. A reader calls ReadVokHeader before
 * the first ReadChunkRecord, because it also starts the record reads. Both CRC passes over the Vok
 * file use the run's ChunkBuffer as their read buffer, so a chunk held there is lost.
 */
#include "engine/mode6/container6.h"

#include <algorithm>
#include <cstring>

#include "engine/core/little_endian.h"
#include "engine/core/trimmed_array.h"
#include "engine/mode6/crc32.h"
#include "engine/mode6/weftgrid6.h"

namespace engine {

namespace {

constexpr uint8_t kId6[4] = {'V', 'o', 'k', ' '};

}  // namespace

// Rounds up: 456533 bytes give 1 chunk, 456534 give 2 and 0 give 0. The largest size the signed
// 32-bit header field can hold gives 4704, well within 16 bits.
uint16_t ChunkCountFor6(int64_t hostFileSize) {
  return static_cast<uint16_t>(hostFileSize / kChunkSize6 + (hostFileSize % kChunkSize6 > 0 ? 1 : 0));
}

void WriteVokHeader(Run6& run, FileSlot& file, int32_t hostFileSize, uint32_t hostFileTime, const char* hostFileName) {
  std::memcpy(run.header.Id, kId6, sizeof kId6);
  run.header.OriginalHostFileName.Assign(hostFileName);
  run.header.Mode = 6;
  run.header.Reserved = 0;
  run.header.HostFileSize = hostFileSize;
  run.header.HostFileTime = hostFileTime;
  run.header.HostFileCrc = 0;
  run.header.ChunkSize = kChunkSize6;
  run.header.MatrixSide = kSide6;
  run.header.BlockSize = kBlockSize6;
  run.header.ChunkCount = ChunkCountFor6(hostFileSize);

  // Starting from zeros leaves the reserved bytes 18 and 19, the CRC at 28 to 31 and the unused
  // end of the name field at zero without separate writes.
  uint8_t header[kHeaderSize6] = {};
  std::memcpy(header, run.header.Id, 4);
  header[4] = static_cast<uint8_t>(run.header.OriginalHostFileName.length);
  // The name has to fit in bytes 5 to 16, since byte 17 holds the mode.
  std::memcpy(header + 5, run.header.OriginalHostFileName.text, run.header.OriginalHostFileName.length);
  header[17] = run.header.Mode;
  Put32(header + 20, static_cast<uint32_t>(run.header.HostFileSize));
  Put32(header + 24, run.header.HostFileTime);
  Put32(header + 32, run.header.ChunkSize);
  Put16(header + 36, run.header.MatrixSide);
  Put16(header + 38, run.header.BlockSize);
  Put16(header + 40, run.header.ChunkCount);
  TransferBlock(run, file, header, kHeaderSize6, TransferDirection::Write);
}

// Gathers the three trimmed arrays in the run and writes them together. Their order must stay the
// one ReadChunkRecord uses.
void WriteChunkRecord(Run6& run, FileSlot& file, uint16_t* checksums, uint8_t* hecc, uint8_t* vecc) {
  AppendTrimmedChecksums(run, checksums, kBlockCount6);
  AppendTrimmedBytes(run, hecc, kParitySize6);
  AppendTrimmedBytes(run, vecc, kParitySize6);
  WriteGatheredRecord(run, file);
}

// Leaves the file just behind the CRC field, inside the header, so whoever appends next must seek
// first.
void StoreHostFileCrc(Run6& run, FileSlot& file, uint32_t hostFileCrc) {
  run.header.HostFileCrc = hostFileCrc;
  uint8_t bytes[4];
  Put32(bytes, hostFileCrc);
  Seek(run, file, kHostFileCrcOffset6);
  TransferBlock(run, file, bytes, 4, TransferDirection::Write);
}

// Reading up to the end also leaves the file positioned where the 4 new bytes belong. The slot
// must therefore allow reading as well as writing.
void AppendVokCrc(Run6& run, FileSlot& file) {
  uint32_t crc = 0;
  Seek(run, file, 0);
  for (;;) {
    ReadChunk(run, file, run.chunk.ChunkBuffer, kChunkSize6);
    if (run.bytesRead == 0) break;
    Crc32Update(crc, run.chunk.ChunkBuffer, run.bytesRead);
  }
  uint8_t bytes[4];
  Put32(bytes, crc);
  TransferBlock(run, file, bytes, 4, TransferDirection::Write);
}

bool HasIntactVokCrc(Run6& run, FileSlot& file) {
  const int64_t fileSize = FileSize(run, file);
  const int64_t coveredEnd = fileSize - 4;
  uint32_t crc = 0;
  int64_t position = 0;
  Seek(run, file, 0);
  for (;;) {
    ReadChunk(run, file, run.chunk.ChunkBuffer, kChunkSize6);
    if (run.bytesRead == 0) break;
    // Only the bytes before the stored value count, wherever the piece ends.
    const int64_t covered = std::clamp<int64_t>(coveredEnd - position, 0, run.bytesRead);
    // For a file of 456535 bytes coveredEnd is 456531: the first piece of 456533 bytes counts
    // 456531 of them, and the second piece of 2 bytes counts none.
    Crc32Update(crc, run.chunk.ChunkBuffer, static_cast<int32_t>(covered));
    position += run.bytesRead;
  }
  // Stops before a seek to a negative offset. A file of exactly 4 bytes goes on with a CRC of 0
  // and passes only if those bytes are zero.
  if (coveredEnd < 0) return false;
  uint8_t stored[4];
  Seek(run, file, coveredEnd);
  TransferBlock(run, file, stored, 4, TransferDirection::Read);
  return Get32(stored) == crc;
}

// Takes the fields as they stand without judging them; the caller asks HasValidId and
// IsSupportedMode afterwards.
void ReadVokHeader(Run6& run, FileSlot& file) {
  uint8_t header[kHeaderSize6];
  Seek(run, file, 0);
  TransferBlock(run, file, header, kHeaderSize6, TransferDirection::Read);
  std::memcpy(run.header.Id, header, 4);
  // A length above the 12 characters of the field can only come from a damaged file.
  run.header.OriginalHostFileName.Assign("");
  // The stored name has no terminating zero, so it is added by count; a length byte of 200 is cut
  // to 12.
  run.header.OriginalHostFileName.Append(reinterpret_cast<const char*>(header + 5),
                                        std::min<size_t>(header[4], kStoredNameLimit6));
  run.header.Mode = header[17];
  run.header.Reserved = Get16(header + 18);
  run.header.HostFileSize = static_cast<int32_t>(Get32(header + 20));
  run.header.HostFileTime = Get32(header + 24);
  run.header.HostFileCrc = Get32(header + 28);
  run.header.ChunkSize = Get32(header + 32);
  run.header.MatrixSide = Get16(header + 36);
  run.header.BlockSize = Get16(header + 38);
  run.header.ChunkCount = Get16(header + 40);
  // Has to follow the header transfer, which leaves the file at byte 42, where the first record
  // begins.
  StartRecordReads(run, file);
}

bool HasValidId(const Run6& run) { return std::memcmp(run.header.Id, kId6, sizeof kId6) == 0; }

// The mode byte alone is not enough: the arrays and record lengths are fixed by these constants,
// so the stored geometry must equal them too.
bool IsSupportedMode(const Run6& run) {
  return run.header.Mode == 6 && run.header.ChunkSize == kChunkSize6 && run.header.MatrixSide == kSide6 &&
         run.header.BlockSize == kBlockSize6;
}

void ReadChunkRecord(Run6& run, FileSlot& file, uint16_t* checksums, uint8_t* hecc, uint8_t* vecc) {
  ReadTrimmedChecksums(run, file, checksums, kBlockCount6);
  ReadTrimmedBytes(run, file, hecc, kParitySize6);
  ReadTrimmedBytes(run, file, vecc, kParitySize6);
}

}  // namespace engine
