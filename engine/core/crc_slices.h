#pragma once
// The lookup tables of a bit-reflected CRC, made by the compiler: slice k, entry b is the
// register after byte b followed by k zero bytes, from register 0. Slice 0 is the one-step table.

#include <cstdint>

template <typename Register>
struct CrcSlices {
  Register slices[8][256];
};

template <typename Register>
constexpr CrcSlices<Register> MakeCrcSlices(Register reflectedPolynomial) {
  CrcSlices<Register> tables{};
  for (unsigned index = 0; index < 256; ++index) {
    Register value = static_cast<Register>(index);
    for (int bit = 0; bit < 8; ++bit) {
      value = static_cast<Register>((value & 1) ? (value >> 1) ^ reflectedPolynomial : value >> 1);
    }
    tables.slices[0][index] = value;
  }
  for (int slice = 1; slice < 8; ++slice) {
    for (unsigned index = 0; index < 256; ++index) {
      const Register previous = tables.slices[slice - 1][index];
      tables.slices[slice][index] = static_cast<Register>((previous >> 8) ^ tables.slices[0][previous & 0xFF]);
    }
  }
  return tables;
}
