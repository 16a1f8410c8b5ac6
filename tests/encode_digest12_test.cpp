// The build's fused pass: every variant the machine can run must leave the same checksums,
// parity arrays and digest as the separate encoder and digest update, for digests that
// stop anywhere in the chunk and digests that start off a block boundary.

#include "engine/mode12/encode_digest12.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/cpu_features.h"
#include "engine/core/crc16.h"
#include "engine/mode12/weftgrid12.h"

namespace {

using FusedPass = void (*)(const uint8_t*, int32_t, Velk128Context&, uint16_t*, uint8_t*, uint8_t*, uint8_t*);

struct Encoding {
  std::vector<uint16_t> checksums = std::vector<uint16_t>(kBlockCount12, 0);
  std::vector<uint8_t> dsw = std::vector<uint8_t>(kParitySize12, 0);
  std::vector<uint8_t> dse = std::vector<uint8_t>(kParitySize12, 0);
  std::vector<uint8_t> ver = std::vector<uint8_t>(kParitySize12, 0);
  bool operator==(const Encoding&) const = default;
};

std::string Finish(Velk128Context& context) {
  uint8_t digest[16];
  Velk128Final(context, digest);
  return std::string(reinterpret_cast<const char*>(digest), 16);
}

TEST(EncodeAndDigest12, EveryVariantMatchesTheSeparatePasses) {
  InitCrc16Table();
  struct Variant {
    const char* name;
    bool available;
    FusedPass pass;
  };
  const Variant variants[] = {
      {"dispatch", true, EncodeAndDigestChunk12},
      {"portable", true, EncodeAndDigestChunk12Portable},
      {"wide", HasCarrylessMultiply() && HasAvx2(), EncodeAndDigestChunk12Wide},
  };
  std::mt19937 random(1212);
  std::vector<uint8_t> chunk(kChunkSize12);
  for (auto& byte : chunk) byte = static_cast<uint8_t>(random());
  Encoding expected;
  EncodeChunk12(chunk.data(), expected.checksums.data(), expected.dsw.data(), expected.dse.data(), expected.ver.data());

  // Every stopping point around the first blocks, then random ones up to the whole chunk.
  std::vector<int32_t> lengths;
  for (int32_t length = 0; length <= 600; ++length) lengths.push_back(length);
  for (int i = 0; i < 60; ++i) lengths.push_back(static_cast<int32_t>(random() % (kChunkSize12 + 1)));
  lengths.push_back(kChunkSize12 - 1);
  lengths.push_back(kChunkSize12);
  const uint8_t prefix[70] = {1, 2, 3};

  for (const Variant& variant : variants) {
    if (!variant.available) {
      std::printf("skipping %s: not supported by this machine\n", variant.name);
      continue;
    }
    for (int32_t length : lengths) {
      // A digest that has already taken 0, 64 or 17 bytes: the last is off a block boundary.
      for (int32_t before : {0, 64, 17}) {
        Velk128Context reference;
        Velk128Init(reference);
        Velk128Update(reference, prefix, before);
        Velk128Update(reference, chunk.data(), length);
        Velk128Context fused;
        Velk128Init(fused);
        Velk128Update(fused, prefix, before);
        Encoding actual;
        variant.pass(chunk.data(), length, fused, actual.checksums.data(), actual.dsw.data(), actual.dse.data(),
                     actual.ver.data());
        ASSERT_TRUE(actual == expected) << variant.name << ", length " << length << ", after " << before;
        ASSERT_EQ(Finish(fused), Finish(reference)) << variant.name << ", length " << length << ", after " << before;
      }
    }
  }
}

}  // namespace
