/*
 * Writes and reads the Mode-12 Vok file through the run's context: header, digests, name and chunk
 * records. Writer and reader spell out the same field offsets and record order separately, so a
 * change to one needs the same change in the other. The Vok digest is computed by reading the file
 * back through the run's chunk buffer, which destroys the chunk held there. Most steps work at the
 * file's current position, so the order of seeks and transfers matters.
 */
#include "engine/mode12/container12.h"

#include <cstring>

#include "engine/core/little_endian.h"
#include "engine/core/trimmed_array.h"
#include "engine/mode12/velk128.h"
#include "engine/mode12/weftgrid12.h"

namespace engine {

namespace {

// Seven bytes without a closing NUL; the header's eighth byte is the mode.
constexpr uint8_t kId12[7] = {'V', 'o', 'k', '_', '0', '1', ' '};

// Digests everything from the file's position to its end, piece by piece through the
// chunk buffer.
void DigestRestOfFile(Run12& run, FileSlot& file) {
  for (;;) {
    // Reads until nothing is left, so the file needs no known size; the last piece may be shorter
    // than the buffer.
    ReadChunk(run, file, run.chunk.ChunkBuffer, kChunkSize12);
    if (run.bytesRead == 0) break;
    Velk128Update(run.vokDigest, run.chunk.ChunkBuffer, run.bytesRead);
  }
}

}  // namespace

uint32_t ChunkCountFor12(int64_t hostFileSize) {
  // Rounds up: 0 bytes give 0 chunks, 524288 give 1 and 524289 give 2.
  return static_cast<uint32_t>(hostFileSize / kChunkSize12 + (hostFileSize % kChunkSize12 > 0 ? 1 : 0));
}

void WriteVokHeader(Run12& run, FileSlot& file, int32_t hostFileSize, const Str255& hostFileName) {
  std::memset(&run.header, 0, sizeof run.header);
  std::memcpy(run.header.Id, kId12, sizeof kId12);
  run.header.Mode = 12;
  run.header.MatrixSide = kSide12;
  run.header.BlockSize = kBlockSize12;
  run.header.ChunkCount = ChunkCountFor12(hostFileSize);
  run.header.EccCount = 3;
  run.header.HostFileSize = hostFileSize;
  run.originalHostFileName = hostFileName;

  // Starting from zeros leaves the reserved bytes 18 to 23 and the digest at 28 to 43 zero until
  // StoreHostFileDigest fills the latter.
  uint8_t header[kHeaderSize12] = {};
  std::memcpy(header, run.header.Id, 7);
  header[7] = run.header.Mode;
  Put16(header + 8, run.header.MatrixSide);
  Put16(header + 10, run.header.BlockSize);
  Put32(header + 12, run.header.ChunkCount);
  Put16(header + 16, run.header.EccCount);
  Put32(header + 24, static_cast<uint32_t>(run.header.HostFileSize));
  uint8_t zeroDigest[16] = {};
  // One length byte limits the name to 255 bytes; the first record starts at 61 plus this length,
  // so at 69 for an 8-byte name.
  uint8_t nameLength = static_cast<uint8_t>(run.originalHostFileName.length);
  TransferBlock(run, file, header, kHeaderSize12, TransferDirection::Write);
  TransferBlock(run, file, zeroDigest, 16, TransferDirection::Write);
  TransferBlock(run, file, &nameLength, 1, TransferDirection::Write);
  TransferBlock(run, file, run.originalHostFileName.text, nameLength, TransferDirection::Write);
}

void WriteChunkRecord(Run12& run, FileSlot& file, uint16_t* checksums, uint8_t* dsw, uint8_t* dse, uint8_t* ver) {
  // ReadChunkRecord takes the four parts back in this same order. The appends are given no file;
  // the record goes out with the last call.
  AppendTrimmedChecksums(run, checksums, kBlockCount12);
  AppendTrimmedBytes(run, dsw, kParitySize12);
  AppendTrimmedBytes(run, dse, kParitySize12);
  AppendTrimmedBytes(run, ver, kParitySize12);
  WriteGatheredRecord(run, file);
}

void StoreHostFileDigest(Run12& run, FileSlot& file, const uint8_t digest[16]) {
  std::memcpy(run.header.HostFileDigest, digest, 16);
  // Moves the file's position into the header, so no record may be appended after this without
  // another seek.
  Seek(run, file, kHostFileDigestOffset12);
  TransferBlock(run, file, run.header.HostFileDigest, 16, TransferDirection::Write);
}

void StoreVokDigest(Run12& run, FileSlot& file) {
  uint8_t digest[16];
  // Computed before the seek, as the computation moves the position. Storing the result does not
  // invalidate it, since those 16 bytes are left out, but changing any other byte afterwards
  // would.
  ComputeVokDigest(run, file, digest);
  Seek(run, file, kVokDigestOffset12);
  TransferBlock(run, file, digest, 16, TransferDirection::Write);
}

void ComputeVokDigest(Run12& run, FileSlot& file, uint8_t digest[16]) {
  uint8_t header[kHeaderSize12];
  Velk128Init(run.vokDigest);
  Seek(run, file, 0);
  TransferBlock(run, file, header, kHeaderSize12, TransferDirection::Read);
  Velk128Update(run.vokDigest, header, kHeaderSize12);
  // Jumps from 44 to 60, over the digest's own place; the name field and all records follow.
  Seek(run, file, kNameFieldOffset12);
  DigestRestOfFile(run, file);
  Velk128Final(run.vokDigest, digest);
}

void ReadAndComputeVokDigest(Run12& run, FileSlot& file, uint8_t stored[16], uint8_t computed[16]) {
  uint8_t header[kHeaderSize12];
  Velk128Init(run.vokDigest);
  Seek(run, file, 0);
  TransferBlock(run, file, header, kHeaderSize12, TransferDirection::Read);
  Velk128Update(run.vokDigest, header, kHeaderSize12);
  // Reading the stored digest moves the position from 44 to 60 without feeding those bytes to the
  // digest, so the result equals that of ComputeVokDigest with no seek in between.
  TransferBlock(run, file, stored, 16, TransferDirection::Read);
  DigestRestOfFile(run, file);
  Velk128Final(run.vokDigest, computed);
}

void ReadVokHeader(Run12& run, FileSlot& file) {
  uint8_t header[kHeaderSize12];
  Seek(run, file, 0);
  TransferBlock(run, file, header, kHeaderSize12, TransferDirection::Read);
  std::memcpy(run.header.Id, header, 7);
  run.header.Mode = header[7];
  run.header.MatrixSide = Get16(header + 8);
  run.header.BlockSize = Get16(header + 10);
  run.header.ChunkCount = Get32(header + 12);
  run.header.EccCount = Get16(header + 16);
  std::memcpy(run.header.Reserved, header + 18, 6);
  run.header.HostFileSize = static_cast<int32_t>(Get32(header + 24));
  std::memcpy(run.header.HostFileDigest, header + kHostFileDigestOffset12, 16);
  uint8_t nameLength;
  Seek(run, file, kNameFieldOffset12);
  TransferBlock(run, file, &nameLength, 1, TransferDirection::Read);
  // Room for the longest name a length byte can give, 255, and the NUL.
  char name[256];
  TransferBlock(run, file, name, nameLength, TransferDirection::Read);
  name[nameLength] = '\0';
  // Taken by length, so a NUL inside the stored name does not shorten the rest.
  run.originalHostFileName.Assign("");
  run.originalHostFileName.Append(name, nameLength);
  // Has to come after the name is read, when the position is at the first record.
  StartRecordReads(run, file);
}

bool HasValidId(const Run12& run) { return std::memcmp(run.header.Id, kId12, sizeof kId12) == 0; }

bool IsSupportedMode(const Run12& run) {
  // The grid code is built on these constants, so a header with another side or block size cannot
  // be processed.
  return run.header.Mode == 12 && run.header.MatrixSide == kSide12 && run.header.BlockSize == kBlockSize12;
}

void ReadChunkRecord(Run12& run, FileSlot& file, uint16_t* checksums, uint8_t* dsw, uint8_t* dse, uint8_t* ver) {
  ReadTrimmedChecksums(run, file, checksums, kBlockCount12);
  ReadTrimmedBytes(run, file, dsw, kParitySize12);
  ReadTrimmedBytes(run, file, dse, kParitySize12);
  ReadTrimmedBytes(run, file, ver, kParitySize12);
}

}  // namespace engine
