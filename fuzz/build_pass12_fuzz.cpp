// The Mode-12 build pass, which encodes a chunk and digests it in one loop: each variant
// the machine can run against the encoder and the digest run one after the other, on a
// chunk made of the input repeated, a digest that already holds a part block, and a digest
// of a part of the chunk. A chunk per input makes this target slow, so it stands apart
// from kernels_fuzz.

#include <algorithm>
#include <cstring>

#include "platform/cpu_features.h"
#include "engine/core/crc16.h"
#include "fuzz/fuzz_support.h"
#include "engine/mode12/encode_digest12.h"
#include "engine/mode12/velk128.h"
#include "engine/mode12/weftgrid12.h"

namespace {

bool WideEncoding = false;

void CheckEncodeAndDigest(const uint8_t* bytes, size_t count, size_t split) {
  static uint8_t chunk[kChunkSize12];
  static uint16_t checksums[2][kBlockCount12];
  static uint8_t parity[2][3][kParitySize12];
  if (count == 0) return;
  for (size_t at = 0; at < kChunkSize12; at += count) std::memcpy(chunk + at, bytes, std::min(count, kChunkSize12 - at));
  // Digest from a context that already holds a part block, and of a part of the chunk.
  const auto heldBytes = static_cast<int32_t>(split % 64);
  const auto digestBytes = static_cast<int32_t>(split * kChunkSize12 / (count + 1));

  Velk128Context expectedDigest;
  Velk128Init(expectedDigest);
  Velk128Update(expectedDigest, bytes, heldBytes);
  Velk128Update(expectedDigest, chunk, digestBytes);
  uint8_t expectedValue[16];
  Velk128Final(expectedDigest, expectedValue);
  std::memset(checksums[0], 0, sizeof checksums[0]);
  std::memset(parity[0], 0, sizeof parity[0]);
  EncodeChunk12(chunk, checksums[0], parity[0][0], parity[0][1], parity[0][2]);

  auto checkVariant = [&](auto variant, const char* what) {
    Velk128Context digest;
    Velk128Init(digest);
    Velk128Update(digest, bytes, heldBytes);
    std::memset(checksums[1], 0, sizeof checksums[1]);
    std::memset(parity[1], 0, sizeof parity[1]);
    variant(chunk, digestBytes, digest, checksums[1], parity[1][0], parity[1][1], parity[1][2]);
    uint8_t value[16];
    Velk128Final(digest, value);
    Require(std::memcmp(checksums[0], checksums[1], sizeof checksums[0]) == 0 &&
                std::memcmp(parity[0], parity[1], sizeof parity[0]) == 0 && std::memcmp(value, expectedValue, 16) == 0,
            what);
  };
  checkVariant(EncodeAndDigestChunk12Portable, "portable build pass");
  if (WideEncoding) checkVariant(EncodeAndDigestChunk12Wide, "wide build pass");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  InitCrc16Table();
  WideEncoding = HasCarrylessMultiply() && HasAvx2();
  return 0;
}

// Input: one byte that sets the split points, then the bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t count = size - 1;
  CheckEncodeAndDigest(data + 1, count, count * data[0] / 255);
  return 0;
}
