/*
 * Lays out, reads back and digests the Mode-12 Vok file: a fixed header, the file's own digest, a
 * length-prefixed name, then the chunk records. Header reads and writes go through the global
 * VokHeader, which the two checks judge afterwards. Records carry no index, so they are read in
 * sequence after the header. The file's digest skips its own 16 bytes, so storing it does not
 * change it.
 */
#include "mode12/container12.h"

#include <cstring>

#include "common/little_endian.h"
#include "common/trimmed_array.h"
#include "mode12/velk128.h"
#include "mode12/weftgrid12.h"

VokHeader12 VokHeader;
Str255 OriginalHostFileName;

namespace {

constexpr uint8_t kId12[7] = {'V', 'o', 'k', '_', '0', '1', ' '};

// Shared by both digest functions, each of which restarts it, so two such passes cannot be
// interleaved.
Velk128Context DigestContext;

// Digests everything from the file's position to its end, piece by piece through the
// chunk buffer.
void DigestRestOfFile(FileSlot& file) {
  // Overwrites ChunkBuffer, so no chunk still in use may be in it.
  for (;;) {
    ReadChunk(file, ChunkBuffer, kChunkSize12);
    if (BytesRead == 0) break;
    Velk128Update(DigestContext, ChunkBuffer, BytesRead);
  }
}

}  // namespace

uint32_t ChunkCountFor(int64_t hostFileSize) {
  // Rounds up: one byte more than a full chunk gives 2, exactly one chunk gives 1, and an empty
  // HostFile gives 0, hence no records.
  return static_cast<uint32_t>(hostFileSize / kChunkSize12 + (hostFileSize % kChunkSize12 > 0 ? 1 : 0));
}

void WriteVokHeader(FileSlot& file, int32_t hostFileSize, const Str255& hostFileName) {
  std::memset(&VokHeader, 0, sizeof VokHeader);
  std::memcpy(VokHeader.Id, kId12, sizeof kId12);
  VokHeader.Mode = 12;
  VokHeader.MatrixSide = kSide12;
  VokHeader.BlockSize = kBlockSize12;
  VokHeader.ChunkCount = ChunkCountFor(hostFileSize);
  VokHeader.EccCount = 3;
  VokHeader.HostFileSize = hostFileSize;
  OriginalHostFileName = hostFileName;

  // Fields are placed by offset, not copied from the struct, so padding and byte order cannot
  // alter the format. Bytes 18 to 23 and the HostFile digest stay zero here.
  uint8_t header[kHeaderSize12] = {};
  std::memcpy(header, VokHeader.Id, 7);
  header[7] = VokHeader.Mode;
  Put16(header + 8, VokHeader.MatrixSide);
  Put16(header + 10, VokHeader.BlockSize);
  Put32(header + 12, VokHeader.ChunkCount);
  Put16(header + 16, VokHeader.EccCount);
  Put32(header + 24, static_cast<uint32_t>(VokHeader.HostFileSize));
  uint8_t zeroDigest[16] = {};
  uint8_t nameLength = static_cast<uint8_t>(OriginalHostFileName.length);
  TransferBlock(file, header, kHeaderSize12, TransferDirection::Write);
  TransferBlock(file, zeroDigest, 16, TransferDirection::Write);
  TransferBlock(file, &nameLength, 1, TransferDirection::Write);
  TransferBlock(file, OriginalHostFileName.text, nameLength, TransferDirection::Write);
}

void WriteChunkRecord(FileSlot& file, uint16_t* checksums, uint8_t* dsw, uint8_t* dse, uint8_t* ver) {
  // ReadChunkRecord takes the arrays back in this same order, so the two must change together.
  AppendTrimmedChecksums(checksums, kBlockCount12);
  AppendTrimmedBytes(dsw, kParitySize12);
  AppendTrimmedBytes(dse, kParitySize12);
  AppendTrimmedBytes(ver, kParitySize12);
  WriteGatheredRecord(file);
}

void StoreHostFileDigest(FileSlot& file, const uint8_t digest[16]) {
  std::memcpy(VokHeader.HostFileDigest, digest, 16);
  // Overwrites the zeros left by WriteVokHeader, so the file keeps its length.
  Seek(file, kHostFileDigestOffset12);
  TransferBlock(file, VokHeader.HostFileDigest, 16, TransferDirection::Write);
}

void StoreVokDigest(FileSlot& file) {
  uint8_t digest[16];
  // Computed before the seek, because the digest pass moves the file position.
  ComputeVokDigest(file, digest);
  Seek(file, kVokDigestOffset12);
  TransferBlock(file, digest, 16, TransferDirection::Write);
}

void ComputeVokDigest(FileSlot& file, uint8_t digest[16]) {
  uint8_t header[kHeaderSize12];
  Velk128Init(DigestContext);
  Seek(file, 0);
  TransferBlock(file, header, kHeaderSize12, TransferDirection::Read);
  Velk128Update(DigestContext, header, kHeaderSize12);
  // Jumps over the stored digest, which lies between the header and the name field.
  Seek(file, kNameFieldOffset12);
  DigestRestOfFile(file);
  Velk128Final(DigestContext, digest);
}

void ReadAndComputeVokDigest(FileSlot& file, uint8_t stored[16], uint8_t computed[16]) {
  uint8_t header[kHeaderSize12];
  Velk128Init(DigestContext);
  Seek(file, 0);
  TransferBlock(file, header, kHeaderSize12, TransferDirection::Read);
  Velk128Update(DigestContext, header, kHeaderSize12);
  // Reading the stored digest also moves the position to the name field, so the rest covers the
  // same bytes as ComputeVokDigest. Comparing the two results is left to the caller.
  TransferBlock(file, stored, 16, TransferDirection::Read);
  DigestRestOfFile(file);
  Velk128Final(DigestContext, computed);
}

void ReadVokHeader(FileSlot& file) {
  uint8_t header[kHeaderSize12];
  Seek(file, 0);
  TransferBlock(file, header, kHeaderSize12, TransferDirection::Read);
  std::memcpy(VokHeader.Id, header, 7);
  VokHeader.Mode = header[7];
  VokHeader.MatrixSide = Get16(header + 8);
  VokHeader.BlockSize = Get16(header + 10);
  VokHeader.ChunkCount = Get32(header + 12);
  VokHeader.EccCount = Get16(header + 16);
  std::memcpy(VokHeader.Reserved, header + 18, 6);
  // The field is signed: stored bytes FF FF FF FF come back as -1.
  VokHeader.HostFileSize = static_cast<int32_t>(Get32(header + 24));
  std::memcpy(VokHeader.HostFileDigest, header + kHostFileDigestOffset12, 16);
  uint8_t nameLength;
  Seek(file, kNameFieldOffset12);
  TransferBlock(file, &nameLength, 1, TransferDirection::Read);
  // Room for the longest name a length byte allows, 255, and the closing NUL.
  char name[256];
  TransferBlock(file, name, nameLength, TransferDirection::Read);
  name[nameLength] = '\0';
  // Taken by length, so a NUL inside the stored name does not shorten the rest.
  OriginalHostFileName.Assign("");
  OriginalHostFileName.Append(name, nameLength);
  // The position is now just past the name, where the first record begins.
  StartRecordReads(file);
}

bool HasValidId() { return std::memcmp(VokHeader.Id, kId12, sizeof kId12) == 0; }

bool IsSupportedMode() {
  // The record arrays have sizes fixed for this geometry, so this is to be checked before any
  // record is read.
  return VokHeader.Mode == 12 && VokHeader.MatrixSide == kSide12 && VokHeader.BlockSize == kBlockSize12;
}

void ReadChunkRecord(FileSlot& file, uint16_t* checksums, uint8_t* dsw, uint8_t* dse, uint8_t* ver) {
  ReadTrimmedChecksums(file, checksums, kBlockCount12);
  ReadTrimmedBytes(file, dsw, kParitySize12);
  ReadTrimmedBytes(file, dse, kParitySize12);
  ReadTrimmedBytes(file, ver, kParitySize12);
}
