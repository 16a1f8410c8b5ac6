/*
 * Computes 16-bit block checksums with lookup tables and picks the kernel that checksums the
 * blocks of a chunk. Startup stores the processor's abilities in two flags, and each chunk call
 * reads them to choose between 512-bit folding, 128-bit folding and the tables. Every path
 * continues from the values already in the registers, so a caller zeroes them to get fresh
 * checksums.
 */
#include "engine/core/crc16.h"

#include "platform/cpu_features.h"
#include "engine/core/crc16_block.h"
#include "engine/core/crc16_variants.h"

#include <bit>
#include <cstring>

namespace {

// Chosen once at start: whether blocks are folded with carry-less multiplication.
bool UseFolding = false;
// Chosen once at start: whether four blocks share one 512-bit register.
bool UseFolding512 = false;

// The register is XORed into the first two bytes only; byte i of the eight then goes through slice
// 7 - i, because 7 - i bytes follow it.
inline uint16_t FoldEightBytes(uint16_t crc, const uint8_t* bytes) { return Crc16FoldWord(crc, Crc16LoadWord64(bytes)); }

inline uint16_t FoldBytes(uint16_t crc, const uint8_t* bytes, size_t count) {
  for (; count >= 8; count -= 8, bytes += 8) crc = FoldEightBytes(crc, bytes);
  for (; count > 0; --count) crc = Crc16Step(*bytes++, crc);
  return crc;
}

}  // namespace

// Until this runs both flags are false and chunks take the table path.
void InitCrc16Table() {
  UseFolding = HasCarrylessMultiply();
  UseFolding512 = HasCarrylessMultiply512();
}

uint16_t Crc16FoldBytes(uint16_t crc, const uint8_t* bytes, uint32_t count) { return FoldBytes(crc, bytes, count); }

uint16_t BlockChecksum(const uint8_t* bytes, size_t count) { return FoldBytes(0, bytes, count); }

void ComputeChunkChecksums(const uint8_t* chunk, uint32_t blockSize, uint32_t blockCount, uint16_t* registers) {
  // The folding kernels load 16 bytes from each block's start, so a shorter last block would be
  // read past its end.
  if (UseFolding512 && blockSize >= 16) {
    ComputeChunkChecksumsFolded512(chunk, blockSize, blockCount, registers);
  } else if (UseFolding && blockSize >= 16) {
    ComputeChunkChecksumsFolded(chunk, blockSize, blockCount, registers);
  } else {
    ComputeChunkChecksumsPortable(chunk, blockSize, blockCount, registers);
  }
}

void ComputeChunkChecksumsPortable(const uint8_t* chunk, uint32_t blockSize, uint32_t blockCount,
                                   uint16_t* registers) {
  // Four blocks at a time: their registers are independent, so the lookups of one block
  // overlap the latency of the others'.
  uint32_t block = 0;
  for (; block + 4 <= blockCount; block += 4) {
    const uint8_t* bytes = chunk + static_cast<size_t>(block) * blockSize;
    uint16_t crc0 = registers[block];
    uint16_t crc1 = registers[block + 1];
    uint16_t crc2 = registers[block + 2];
    uint16_t crc3 = registers[block + 3];
    uint32_t offset = 0;
    for (; offset + 8 <= blockSize; offset += 8) {
      crc0 = FoldEightBytes(crc0, bytes + offset);
      crc1 = FoldEightBytes(crc1, bytes + blockSize + offset);
      crc2 = FoldEightBytes(crc2, bytes + 2 * blockSize + offset);
      crc3 = FoldEightBytes(crc3, bytes + 3 * blockSize + offset);
    }
    // Between 0 and 7 bytes remain: a 20-byte block leaves offset at 16 and a tail of 4, folded
    // byte by byte.
    const uint32_t tail = blockSize - offset;
    registers[block] = FoldBytes(crc0, bytes + offset, tail);
    registers[block + 1] = FoldBytes(crc1, bytes + blockSize + offset, tail);
    registers[block + 2] = FoldBytes(crc2, bytes + 2 * blockSize + offset, tail);
    registers[block + 3] = FoldBytes(crc3, bytes + 3 * blockSize + offset, tail);
  }
  // At most three blocks remain, such as blocks 4 and 5 of 6.
  for (; block < blockCount; ++block) {
    registers[block] = FoldBytes(registers[block], chunk + static_cast<size_t>(block) * blockSize, blockSize);
  }
}
