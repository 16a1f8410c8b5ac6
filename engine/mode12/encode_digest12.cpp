#include "engine/mode12/encode_digest12.h"

#include "platform/cpu_features.h"
#include "engine/core/crc16_variants.h"
#include "engine/mode12/encode_digest12_loop.h"

void EncodeAndDigestChunk12Portable(const uint8_t* chunk, int32_t digestBytes, Velk128Context& digest,
                                    uint16_t* checksums, uint8_t* dsw, uint8_t* dse, uint8_t* ver) {
  // Table lookups of one block form a chain as long as the digest's; four blocks side by
  // side after each row keep both chains short.
  EncodeAndDigestLoop12<false>(chunk, digestBytes, digest, checksums, dsw, dse, ver,
                               [](const uint8_t* row, uint16_t* rowChecksums) {
                                 ComputeChunkChecksumsPortable(row, kBlockSize12, kSide12, rowChecksums);
                               });
}

void EncodeAndDigestChunk12(const uint8_t* chunk, int32_t digestBytes, Velk128Context& digest, uint16_t* checksums,
                            uint8_t* dsw, uint8_t* dse, uint8_t* ver) {
  static const bool useWide = HasCarrylessMultiply() && HasAvx2();
  if (useWide) {
    EncodeAndDigestChunk12Wide(chunk, digestBytes, digest, checksums, dsw, dse, ver);
  } else {
    EncodeAndDigestChunk12Portable(chunk, digestBytes, digest, checksums, dsw, dse, ver);
  }
}
