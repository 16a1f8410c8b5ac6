// Throughput of the Mode-6 kernels that every chunk passes through.

#include <benchmark/benchmark.h>

#include "bench_support.h"

#include <cstring>
#include <vector>

#include "engine/core/crc16.h"
#include "engine/core/crc16_variants.h"
#include "engine/mode6/crc32.h"
#include "engine/mode6/crc32_variants.h"
#include "engine/mode6/weftgrid6.h"

namespace {

void BM_BlockChecksums6(benchmark::State& state, void (*pass)(const uint8_t*, uint32_t, uint32_t, uint16_t*),
                        bool available) {
  RunBlockChecksums(state, pass, available, kBlockSize6, kBlockCount6);
}
BENCHMARK_CAPTURE(BM_BlockChecksums6, dispatch, ComputeChunkChecksums, true);
// The table-driven kernel, which machines without carry-less multiplication run.
BENCHMARK_CAPTURE(BM_BlockChecksums6, portable, ComputeChunkChecksumsPortable, true);
// The check is evaluated inside the macro's lambda when the benchmark runs; where it is false, the
// run ends with an error before the kernel is called.
BENCHMARK_CAPTURE(BM_BlockChecksums6, folded, ComputeChunkChecksumsFolded, HasCarrylessMultiply());
BENCHMARK_CAPTURE(BM_BlockChecksums6, folded512, ComputeChunkChecksumsFolded512, HasCarrylessMultiply512());

void BM_Parity6(benchmark::State& state) {
  const auto chunk = RandomChunk(kChunkSize6);
  // Zeroed once only: later iterations accumulate onto the earlier parity, which is harmless
  // because nothing reads the result.
  std::vector<uint8_t> hecc(kParitySize6), vecc(kParitySize6);
  for (auto _ : state) {
    // Row numbers start at 1, hence the r - 1 in the chunk offset.
    for (uint32_t r = 1; r <= kSide6; ++r) {
      AccumulateRowParity6(r, chunk.data() + (r - 1) * kRowSize6, hecc.data(), vecc.data());
    }
    benchmark::DoNotOptimize(hecc.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kChunkSize6);
  ReportCyclesPerByte(state, kChunkSize6);
}
BENCHMARK(BM_Parity6);

void BM_EncodeChunk6(benchmark::State& state) {
  InitCrc16Table();
  const auto chunk = RandomChunk(kChunkSize6);
  std::vector<uint16_t> checksums(kBlockCount6);
  std::vector<uint8_t> hecc(kParitySize6), vecc(kParitySize6);
  for (auto _ : state) {
    // Puts the registers back to zero, so that each iteration does the same work as the first; the
    // cost is part of the measured time.
    std::memset(checksums.data(), 0, checksums.size() * 2);
    EncodeChunk6(chunk.data(), checksums.data(), hecc.data(), vecc.data());
    benchmark::DoNotOptimize(hecc.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kChunkSize6);
  ReportCyclesPerByte(state, kChunkSize6);
}
BENCHMARK(BM_EncodeChunk6);

void BM_Crc32(benchmark::State& state) {
  // Done ahead of the loop to keep the table's setup out of the time.
  InitCrc32Table();
  const auto chunk = RandomChunk(kChunkSize6);
  for (auto _ : state) {
    // Each iteration starts over from 0, so it measures one chunk's CRC and not a continued one.
    uint32_t crc = 0;
    Crc32Update(crc, chunk.data(), static_cast<int32_t>(chunk.size()));
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kChunkSize6);
  ReportCyclesPerByte(state, kChunkSize6);
}
BENCHMARK(BM_Crc32);

// Each CRC32 kernel alone over one chunk (the folded ones over its largest multiple of 16).
void BM_Crc32Variant(benchmark::State& state, uint32_t (*update)(uint32_t, const uint8_t*, size_t), bool available) {
  // Checked before any setup, so an unsupported kernel is never called.
  if (!available) {
    state.SkipWithError("not supported by this machine");
    return;
  }
  InitCrc32Table();
  // Integer division rounds the size down to a multiple of 16, as 1000 would become 992. The
  // portable kernel gets the same length, which keeps the variants comparable.
  const auto chunk = RandomChunk(kChunkSize6 / 16 * 16);
  for (auto _ : state) {
    // The returned CRC goes straight to DoNotOptimize; otherwise the compiler could drop a call
    // whose result is unused.
    benchmark::DoNotOptimize(update(0, chunk.data(), chunk.size()));
  }
  // Counts the chunk's real size, since rounding may have made it shorter than kChunkSize6.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(chunk.size()));
  ReportCyclesPerByte(state, chunk.size());
}
BENCHMARK_CAPTURE(BM_Crc32Variant, portable, Crc32UpdatePortable, true);
BENCHMARK_CAPTURE(BM_Crc32Variant, folded, Crc32UpdateFolded, HasCarrylessMultiply());
BENCHMARK_CAPTURE(BM_Crc32Variant, folded512, Crc32UpdateFolded512, HasCarrylessMultiply512());

}  // namespace
