// Compiled for PCLMULQDQ, SSE4.1 and AVX2; reached only on processors that have them.

#include "engine/mode12/encode_digest12.h"

#if defined(__x86_64__) && defined(VOK_WIDE_KERNELS)

#include "engine/core/crc16_block.h"
#include "engine/mode12/encode_digest12_loop.h"

// `true` puts the checksum inside the block loop, between the digest's two 64-byte halves, because
// this kernel takes a single block per call.
void EncodeAndDigestChunk12Wide(const uint8_t* chunk, int32_t digestBytes, Velk128Context& digest,
                                uint16_t* checksums, uint8_t* dsw, uint8_t* dse, uint8_t* ver) {
  EncodeAndDigestLoop12<true>(chunk, digestBytes, digest, checksums, dsw, dse, ver,
                              [](const uint8_t* block) { return Crc16OfAlignedBlockFolded(block, kBlockSize12); });
}

#else

// EncodeAndDigestChunk12 names this function in every build, so it must exist here too; forwarding
// gives the same results.
void EncodeAndDigestChunk12Wide(const uint8_t* chunk, int32_t digestBytes, Velk128Context& digest,
                                uint16_t* checksums, uint8_t* dsw, uint8_t* dse, uint8_t* ver) {
  EncodeAndDigestChunk12Portable(chunk, digestBytes, digest, checksums, dsw, dse, ver);
}

#endif
