/*
 * XORs one row of 64 blocks into the parity, each block into one Dsw, one Dse and one Ver line,
 * counted from 1.
 */
#include "engine/mode12/weftgrid12.h"

#include "engine/mode12/encode_digest12_loop.h"

void AccumulateRowParity12(uint32_t r, const uint8_t* row, uint8_t* dsw, uint8_t* dse, uint8_t* ver) {
  for (uint32_t c = 1; c <= kSide12; ++c) {
    XorBlockIntoThreeLines(dsw + (DswLineOf(r, c) - 1) * kBlockSize12, dse + (DseLineOf(r, c) - 1) * kBlockSize12,
                           ver + (c - 1) * kBlockSize12, row + (c - 1) * kBlockSize12);
  }
}
