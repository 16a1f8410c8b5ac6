/*
 * Converts between the Mode-6 Vok file's bytes and the global VokHeader, and writes, reads and
 * checks the parts around the chunk records. A build calls WriteVokHeader, then WriteChunkRecord
 * per chunk, StoreHostFileCrc and finally AppendVokCrc. A reader calls ReadVokHeader before
 * HasValidId, IsSupportedMode or ReadChunkRecord, since the first two judge what it left in
 * VokHeader. Both whole-file CRC32 routines use ChunkBuffer as their read buffer and so overwrite
 * any chunk in it.
 */
#include "mode6/container6.h"

#include <algorithm>
#include <cstring>

#include "common/little_endian.h"
#include "common/trimmed_array.h"
#include "mode6/crc32.h"
#include "mode6/weftgrid6.h"

VokHeader6 VokHeader;

namespace {

constexpr uint8_t kId6[4] = {'V', 'o', 'k', ' '};

}  // namespace

// Rounds up: 456533 bytes give 1 chunk, 456534 give 2 and an empty file gives 0. The largest size
// the 32-bit header field can hold gives 4704, well within 16 bits.
uint16_t ChunkCountFor(int64_t hostFileSize) {
  return static_cast<uint16_t>(hostFileSize / kChunkSize6 + (hostFileSize % kChunkSize6 > 0 ? 1 : 0));
}

void WriteVokHeader(FileSlot& file, int32_t hostFileSize, uint32_t hostFileTime, const char* hostFileName) {
  std::memcpy(VokHeader.Id, kId6, sizeof kId6);
  VokHeader.OriginalHostFileName.Assign(hostFileName);
  VokHeader.Mode = 6;
  VokHeader.Reserved = 0;
  VokHeader.HostFileSize = hostFileSize;
  VokHeader.HostFileTime = hostFileTime;
  VokHeader.HostFileCrc = 0;
  VokHeader.ChunkSize = kChunkSize6;
  VokHeader.MatrixSide = kSide6;
  VokHeader.BlockSize = kBlockSize6;
  VokHeader.ChunkCount = ChunkCountFor(hostFileSize);

  // Starts as zeros, so the unused name bytes, the reserved bytes 18 and 19 and the CRC32 at 28
  // need no store of their own.
  uint8_t header[kHeaderSize6] = {};
  std::memcpy(header, VokHeader.Id, 4);
  header[4] = static_cast<uint8_t>(VokHeader.OriginalHostFileName.length);
  // The name has bytes 5 to 16; a length above 12 would run into the mode at 17.
  std::memcpy(header + 5, VokHeader.OriginalHostFileName.text, VokHeader.OriginalHostFileName.length);
  header[17] = VokHeader.Mode;
  Put32(header + 20, static_cast<uint32_t>(VokHeader.HostFileSize));
  Put32(header + 24, VokHeader.HostFileTime);
  Put32(header + 32, VokHeader.ChunkSize);
  Put16(header + 36, VokHeader.MatrixSide);
  Put16(header + 38, VokHeader.BlockSize);
  Put16(header + 40, VokHeader.ChunkCount);
  TransferBlock(file, header, kHeaderSize6, TransferDirection::Write);
}

// The order checksums, HECC, VECC must stay the same as in ReadChunkRecord, which reads the parts
// one after another.
void WriteChunkRecord(FileSlot& file, uint16_t* checksums, uint8_t* hecc, uint8_t* vecc) {
  AppendTrimmedChecksums(checksums, kBlockCount6);
  AppendTrimmedBytes(hecc, kParitySize6);
  AppendTrimmedBytes(vecc, kParitySize6);
  WriteGatheredRecord(file);
}

void StoreHostFileCrc(FileSlot& file, uint32_t hostFileCrc) {
  VokHeader.HostFileCrc = hostFileCrc;
  uint8_t bytes[4];
  Put32(bytes, hostFileCrc);
  Seek(file, kHostFileCrcOffset6);
  TransferBlock(file, bytes, 4, TransferDirection::Write);
}

// Reading to the end also leaves the file positioned there, so the final write appends the value.
void AppendVokCrc(FileSlot& file) {
  uint32_t crc = 0;
  Seek(file, 0);
  for (;;) {
    ReadChunk(file, ChunkBuffer, kChunkSize6);
    if (BytesRead == 0) break;
    Crc32Update(crc, ChunkBuffer, BytesRead);
  }
  uint8_t bytes[4];
  Put32(bytes, crc);
  TransferBlock(file, bytes, 4, TransferDirection::Write);
}

bool HasIntactVokCrc(FileSlot& file) {
  const int64_t fileSize = FileSize(file);
  const int64_t coveredEnd = fileSize - 4;
  uint32_t crc = 0;
  int64_t position = 0;
  Seek(file, 0);
  for (;;) {
    ReadChunk(file, ChunkBuffer, kChunkSize6);
    if (BytesRead == 0) break;
    // Only the bytes before the stored value count, wherever the piece ends.
    const int64_t covered = std::clamp<int64_t>(coveredEnd - position, 0, BytesRead);
    // In a file of 456535 bytes the stored value starts at 456531. The first piece counts 456531
    // of its 456533 bytes; for the second, 456531 - 456533 is negative and clamps to 0.
    Crc32Update(crc, ChunkBuffer, static_cast<int32_t>(covered));
    position += BytesRead;
  }
  // A file under 4 bytes has no stored value, and the seek below would get a negative position.
  if (coveredEnd < 0) return false;
  uint8_t stored[4];
  Seek(file, coveredEnd);
  TransferBlock(file, stored, 4, TransferDirection::Read);
  return Get32(stored) == crc;
}

void ReadVokHeader(FileSlot& file) {
  uint8_t header[kHeaderSize6];
  Seek(file, 0);
  TransferBlock(file, header, kHeaderSize6, TransferDirection::Read);
  std::memcpy(VokHeader.Id, header, 4);
  // A length above the 12 characters of the field can only come from a damaged file.
  VokHeader.OriginalHostFileName.Assign("");
  VokHeader.OriginalHostFileName.Append(reinterpret_cast<const char*>(header + 5),
                                        std::min<size_t>(header[4], kStoredNameLimit6));
  VokHeader.Mode = header[17];
  VokHeader.Reserved = Get16(header + 18);
  VokHeader.HostFileSize = static_cast<int32_t>(Get32(header + 20));
  VokHeader.HostFileTime = Get32(header + 24);
  VokHeader.HostFileCrc = Get32(header + 28);
  VokHeader.ChunkSize = Get32(header + 32);
  VokHeader.MatrixSide = Get16(header + 36);
  VokHeader.BlockSize = Get16(header + 38);
  VokHeader.ChunkCount = Get16(header + 40);
  // Comes after the header transfer, when the file stands at byte 42, where the first record
  // begins.
  StartRecordReads(file);
}

bool HasValidId() { return std::memcmp(VokHeader.Id, kId6, sizeof kId6) == 0; }

bool IsSupportedMode() {
  return VokHeader.Mode == 6 && VokHeader.ChunkSize == kChunkSize6 && VokHeader.MatrixSide == kSide6 &&
         VokHeader.BlockSize == kBlockSize6;
}

void ReadChunkRecord(FileSlot& file, uint16_t* checksums, uint8_t* hecc, uint8_t* vecc) {
  ReadTrimmedChecksums(file, checksums, kBlockCount6);
  ReadTrimmedBytes(file, hecc, kParitySize6);
  ReadTrimmedBytes(file, vecc, kParitySize6);
}
