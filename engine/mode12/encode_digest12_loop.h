#pragma once
// The loop both build-pass variants share; each variant's file instantiates it with its
// own block checksum and compiles it for its own instruction set. Internal linkage keeps
// the copies apart.

#include <cstdint>

#include "engine/mode12/velk128.h"
#include "engine/mode12/velk128_blocks.h"
#include "engine/mode12/weftgrid12.h"

namespace {

// Fixed length and unaliased pointers let the compiler XOR in its widest vectors.
inline void XorBlockIntoThreeLines(uint8_t* __restrict first, uint8_t* __restrict second,
                                   uint8_t* __restrict third, const uint8_t* __restrict block) {
  for (uint32_t k = 0; k < kBlockSize12; ++k) {
    first[k] ^= block[k];
    second[k] ^= block[k];
    third[k] ^= block[k];
  }
}

// Checksums block by block inside the loop (`kPerBlock`), or row by row after each row's
// loop, for checksum kernels that need several blocks side by side to run at speed.
template <bool kPerBlock, typename Checksums>
inline void EncodeAndDigestLoop12(const uint8_t* chunk, int32_t digestBytes, Velk128Context& digest,
                                  uint16_t* checksums, uint8_t* dsw, uint8_t* dse, uint8_t* ver,
                                  Checksums computeChecksums) {
  if (digest.BufferFill != 0) {
    // Only a digest that stands on a block boundary can take blocks straight from the chunk.
    Velk128Update(digest, chunk, digestBytes);
    EncodeChunk12(chunk, checksums, dsw, dse, ver);
    return;
  }
  const uint32_t digestBlocks = digestBytes > 0 ? static_cast<uint32_t>(digestBytes) / 64 : 0;
  VelkState velk = VelkState::Load(digest.State);
  uint32_t index = 0;
  for (uint32_t r = 1; r <= kSide12; ++r) {
    for (uint32_t c = 1; c <= kSide12; ++c, ++index) {
      const uint8_t* block = chunk + index * kBlockSize12;
      // The independent work goes between the digest's two blocks, so that it is in
      // flight while the chain waits on its own latency.
      if (2 * index + 1 <= digestBlocks) velk.Compress(block);
      if constexpr (kPerBlock) checksums[index] = computeChecksums(block);
      if (2 * index + 2 <= digestBlocks) velk.Compress(block + 64);
      XorBlockIntoThreeLines(dsw + (DswLineOf(r, c) - 1) * kBlockSize12, dse + (DseLineOf(r, c) - 1) * kBlockSize12,
                             ver + (c - 1) * kBlockSize12, block);
    }
    if constexpr (!kPerBlock) {
      computeChecksums(chunk + (r - 1) * kRowSize12, checksums + (r - 1) * kSide12);
    }
  }
  velk.Store(digest.State);
  digest.ByteCount += uint64_t{digestBlocks} * 64;
  Velk128Update(digest, chunk + digestBlocks * 64, digestBytes - static_cast<int32_t>(digestBlocks * 64));
}

}  // namespace
