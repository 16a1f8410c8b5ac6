#pragma once
// What the kernel benchmarks of both tools share: reproducible data and the block-checksum loop.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "common/crc16.h"

// `size` reproducible random bytes.
inline std::vector<uint8_t> RandomChunk(size_t size) {
  std::mt19937 random(42);
  std::vector<uint8_t> chunk(size);
  for (auto& byte : chunk) byte = static_cast<uint8_t>(random());
  return chunk;
}

// Times a block-checksum pass over one chunk of `blockCount` blocks of `blockSize` bytes.
inline void RunBlockChecksums(benchmark::State& state, void (*pass)(const uint8_t*, uint32_t, uint32_t, uint16_t*),
                              uint32_t blockSize, uint32_t blockCount) {
  InitCrc16Table();
  const auto chunk = RandomChunk(static_cast<size_t>(blockSize) * blockCount);
  std::vector<uint16_t> checksums(blockCount);
  for (auto _ : state) {
    std::memset(checksums.data(), 0, checksums.size() * 2);
    pass(chunk.data(), blockSize, blockCount, checksums.data());
    benchmark::DoNotOptimize(checksums.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * chunk.size());
}
