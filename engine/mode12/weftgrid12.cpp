#include "engine/mode12/weftgrid12.h"

#include "engine/core/crc16.h"

void EncodeChunk12(const uint8_t* chunk, uint16_t* checksums, uint8_t* dsw, uint8_t* dse, uint8_t* ver) {
  // Row by row, so that the parity pass reads a row the checksum pass just brought into cache.
  for (uint32_t r = 1; r <= kSide12; ++r) {
    const uint8_t* row = chunk + (r - 1) * kRowSize12;
    ComputeChunkChecksums(row, kBlockSize12, kSide12, checksums + (r - 1) * kSide12);
    AccumulateRowParity12(r, row, dsw, dse, ver);
  }
}
