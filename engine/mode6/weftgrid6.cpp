#include "engine/mode6/weftgrid6.h"

#include "engine/core/crc16.h"

void EncodeChunk6(const uint8_t* chunk, uint16_t* checksums, uint8_t* hecc, uint8_t* vecc) {
  // Row by row, so that the parity pass reads a row the checksum pass just brought into cache.
  for (uint32_t r = 1; r <= kSide6; ++r) {
    const uint8_t* row = chunk + (r - 1) * kRowSize6;
    ComputeChunkChecksums(row, kBlockSize6, kSide6, checksums + (r - 1) * kSide6);
    AccumulateRowParity6(r, row, hecc, vecc);
  }
}
