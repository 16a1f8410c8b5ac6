#pragma once
// The constants that finish the carry-less-multiply CRC32 kernels.

#if defined(__x86_64__)

#include "engine/core/carryless_fold.h"

namespace {

// x^96 and x^64 modulo 0x104C11DB7, the polynomial and floor(x^64 / it), bit-reflected.
constexpr RemainderReduction kCrc32Reduction = {0x00ccaa009e, 0x0163cd6124, 0x01db710641, 0x01f7011641};

}  // namespace

#endif
