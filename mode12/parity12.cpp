#include "mode12/weftgrid12.h"

namespace {

// Fixed length and unaliased pointers let the compiler XOR in its widest vectors.
inline void XorIntoThree(uint8_t* __restrict first, uint8_t* __restrict second, uint8_t* __restrict third,
                         const uint8_t* __restrict block) {
  for (uint32_t k = 0; k < kBlockSize12; ++k) {
    first[k] ^= block[k];
    second[k] ^= block[k];
    third[k] ^= block[k];
  }
}

}  // namespace

void AccumulateRowParity12(uint32_t r, const uint8_t* row, uint8_t* dsw, uint8_t* dse, uint8_t* ver) {
  for (uint32_t c = 1; c <= kSide12; ++c) {
    XorIntoThree(dsw + (DswLineOf(r, c) - 1) * kBlockSize12, dse + (DseLineOf(r, c) - 1) * kBlockSize12,
                 ver + (c - 1) * kBlockSize12, row + (c - 1) * kBlockSize12);
  }
}
