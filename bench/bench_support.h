#pragma once
// What the kernel benchmarks of both tools share: reproducible data and the block-checksum loop.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "engine/core/crc16.h"
#include "engine/core/crc16_variants.h"
#include "platform/cpu_features.h"

// `size` reproducible random bytes.
inline std::vector<uint8_t> RandomChunk(size_t size) {
  std::mt19937 random(42);
  std::vector<uint8_t> chunk(size);
  for (auto& byte : chunk) byte = static_cast<uint8_t>(random());
  return chunk;
}

// The core clock in Hz, measured once by timing a chain of dependent one-cycle additions;
// 0 where no such chain can be written. Turbo and a shared machine make it approximate.
inline double MeasuredCoreHz() {
#if defined(__x86_64__)
  static const double hz = [] {
    double best = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
      constexpr uint64_t kRounds = 20'000'000;
      uint64_t value = 0, rounds = kRounds;
      // Processor time, as the benchmarks' rates use, so that a busy machine does not bias it.
      const std::clock_t start = std::clock();
      // Eight dependent additions per round; the loop counter runs beside them.
      asm volatile(
          "1:\n\t"
          "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
          "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
          "dec %1\n\tjnz 1b"
          : "+r"(value), "+r"(rounds));
      const double seconds = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
      best = std::max(best, 8.0 * kRounds / seconds);
    }
    return best;
  }();
  return hz;
#else
  return 0;
#endif
}

// Adds a "cycles/byte" counter to a benchmark that processes `bytesPerIteration` bytes.
inline void ReportCyclesPerByte(benchmark::State& state, size_t bytesPerIteration) {
  const double hz = MeasuredCoreHz();
  if (hz <= 0) return;
  // Bytes over clock, as a rate and inverted: seconds x clock / bytes.
  state.counters["cycles/byte"] = benchmark::Counter(static_cast<double>(bytesPerIteration) / hz,
                                                     benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

// Times a block-checksum pass over one chunk of `blockCount` blocks of `blockSize` bytes;
// `available` says whether this processor can run it.
inline void RunBlockChecksums(benchmark::State& state, void (*pass)(const uint8_t*, uint32_t, uint32_t, uint16_t*),
                              bool available, uint32_t blockSize, uint32_t blockCount) {
  if (!available) {
    state.SkipWithError("not supported by this machine");
    return;
  }
  InitCrc16Table();
  const auto chunk = RandomChunk(static_cast<size_t>(blockSize) * blockCount);
  std::vector<uint16_t> checksums(blockCount);
  for (auto _ : state) {
    std::memset(checksums.data(), 0, checksums.size() * 2);
    pass(chunk.data(), blockSize, blockCount, checksums.data());
    benchmark::DoNotOptimize(checksums.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * chunk.size());
  ReportCyclesPerByte(state, chunk.size());
}
