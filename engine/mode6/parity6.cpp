#include "engine/mode6/weftgrid6.h"

void AccumulateRowParity6(uint32_t r, const uint8_t* row, uint8_t* __restrict hecc, uint8_t* __restrict vecc) {
  // The row's line is built in a local block, so that the inner loop writes two unaliased
  // blocks and the compiler can XOR in its widest vectors.
  uint8_t rowLine[kBlockSize6] = {};
  for (uint32_t c = 0; c < kSide6; ++c) {
    const uint8_t* __restrict block = row + c * kBlockSize6;
    uint8_t* __restrict columnLine = vecc + c * kBlockSize6;
    for (uint32_t k = 0; k < kBlockSize6; ++k) {
      rowLine[k] ^= block[k];
      columnLine[k] ^= block[k];
    }
  }
  uint8_t* rowTarget = hecc + (r - 1) * kBlockSize6;
  for (uint32_t k = 0; k < kBlockSize6; ++k) rowTarget[k] ^= rowLine[k];
}
