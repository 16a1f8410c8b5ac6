// Throughput of the Mode-12 kernels that every chunk passes through.

#include <benchmark/benchmark.h>

#include "bench_support.h"

#include <cstring>
#include <vector>

#include "engine/core/crc16.h"
#include "platform/cpu_features.h"
#include "engine/core/crc16_variants.h"
#include "engine/mode12/encode_digest12.h"
#include "engine/mode12/velk128.h"
#include "engine/mode12/weftgrid12.h"

namespace {

void BM_BlockChecksums12(benchmark::State& state, void (*pass)(const uint8_t*, uint32_t, uint32_t, uint16_t*),
                        bool available) {
  RunBlockChecksums(state, pass, available, kBlockSize12, kBlockCount12);
}
BENCHMARK_CAPTURE(BM_BlockChecksums12, dispatch, ComputeChunkChecksums, true);
// The table-driven kernel, which machines without carry-less multiplication run.
BENCHMARK_CAPTURE(BM_BlockChecksums12, portable, ComputeChunkChecksumsPortable, true);
// The processor check is an argument inside the lambda that the macro builds, so it is evaluated
// when the benchmark runs, not at registration. Where it is false, the entry stays listed and
// reports an error instead of calling the kernel.
BENCHMARK_CAPTURE(BM_BlockChecksums12, folded, ComputeChunkChecksumsFolded, HasCarrylessMultiply());
BENCHMARK_CAPTURE(BM_BlockChecksums12, folded512, ComputeChunkChecksumsFolded512, HasCarrylessMultiply512());

void BM_Parity12(benchmark::State& state) {
  const auto chunk = RandomChunk(kChunkSize12);
  // The parity buffers start at zero and are not cleared between iterations: their contents are
  // never checked, and leaving them keeps a memset out of the measured time.
  std::vector<uint8_t> dsw(kParitySize12), dse(kParitySize12), ver(kParitySize12);
  for (auto _ : state) {
    // Rows are numbered from 1, so row r starts at (r - 1) * kRowSize12: row 1 at offset 0, row 2
    // one row further.
    for (uint32_t r = 1; r <= kSide12; ++r) {
      AccumulateRowParity12(r, chunk.data() + (r - 1) * kRowSize12, dsw.data(), dse.data(), ver.data());
    }
    benchmark::DoNotOptimize(dsw.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kChunkSize12);
  ReportCyclesPerByte(state, kChunkSize12);
}
BENCHMARK(BM_Parity12);

void BM_EncodeChunk12(benchmark::State& state) {
  // The table is set up before the loop, where the clock is not yet running.
  InitCrc16Table();
  const auto chunk = RandomChunk(kChunkSize12);
  std::vector<uint16_t> checksums(kBlockCount12);
  std::vector<uint8_t> dsw(kParitySize12), dse(kParitySize12), ver(kParitySize12);
  for (auto _ : state) {
    // Every iteration starts from zero registers, as the first one does; the clearing is counted
    // in the time. The factor 2 is the size of a uint16_t.
    std::memset(checksums.data(), 0, checksums.size() * 2);
    EncodeChunk12(chunk.data(), checksums.data(), dsw.data(), dse.data(), ver.data());
    benchmark::DoNotOptimize(dsw.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kChunkSize12);
  ReportCyclesPerByte(state, kChunkSize12);
}
BENCHMARK(BM_EncodeChunk12);

void BM_Velk128(benchmark::State& state) {
  const auto chunk = RandomChunk(kChunkSize12);
  for (auto _ : state) {
    // A new context per iteration makes each one a complete digest of one chunk, with Init and
    // Final included in the time.
    Velk128Context context;
    Velk128Init(context);
    Velk128Update(context, chunk.data(), static_cast<int32_t>(chunk.size()));
    uint8_t digest[16];
    Velk128Final(context, digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kChunkSize12);
  ReportCyclesPerByte(state, kChunkSize12);
}
BENCHMARK(BM_Velk128);

// The build's pass over a chunk: digest, checksums and parity in one loop.
void BM_EncodeAndDigest12(benchmark::State& state, void (*pass)(const uint8_t*, int32_t, Velk128Context&, uint16_t*,
                                                                uint8_t*, uint8_t*, uint8_t*)) {
  InitCrc16Table();
  // Only the wide pass has a requirement, so it is recognized by its address and skipped unless
  // both features are present; the other two run everywhere.
  if (pass == EncodeAndDigestChunk12Wide && !(HasCarrylessMultiply() && HasAvx2())) {
    state.SkipWithError("not supported by this machine");
    return;
  }
  const auto chunk = RandomChunk(kChunkSize12);
  std::vector<uint16_t> checksums(kBlockCount12);
  std::vector<uint8_t> dsw(kParitySize12), dse(kParitySize12), ver(kParitySize12);
  // One context serves all iterations and is never finalized, so the digest continues from chunk
  // to chunk and the time covers the pass alone, unlike in BM_Velk128.
  Velk128Context context;
  Velk128Init(context);
  for (auto _ : state) {
    std::memset(checksums.data(), 0, checksums.size() * 2);
    pass(chunk.data(), kChunkSize12, context, checksums.data(), dsw.data(), dse.data(), ver.data());
    benchmark::DoNotOptimize(dsw.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kChunkSize12);
  ReportCyclesPerByte(state, kChunkSize12);
}
BENCHMARK_CAPTURE(BM_EncodeAndDigest12, dispatch, EncodeAndDigestChunk12);
BENCHMARK_CAPTURE(BM_EncodeAndDigest12, portable, EncodeAndDigestChunk12Portable);
BENCHMARK_CAPTURE(BM_EncodeAndDigest12, wide, EncodeAndDigestChunk12Wide);

}  // namespace
