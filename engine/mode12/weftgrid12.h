#pragma once
// Weftgrid-12: a chunk is a 64 x 64 matrix of 128-byte blocks, each block with a CRC-16
// checksum and each on one line of three XOR parity families: south-west diagonals
// (Dsw), south-east diagonals (Dse) and columns (Ver). Rows and columns count from 1.

#include <cstdint>

inline constexpr uint32_t kSide12 = 64;
inline constexpr uint32_t kBlockSize12 = 128;
inline constexpr uint32_t kBlockCount12 = kSide12 * kSide12;
inline constexpr uint32_t kRowSize12 = kSide12 * kBlockSize12;
inline constexpr uint32_t kChunkSize12 = kSide12 * kRowSize12;
inline constexpr uint32_t kParitySize12 = kSide12 * kBlockSize12;

// The arrays a run builds or repairs one chunk in.
struct Chunk12 {
  // The chunk being built or repaired.
  uint8_t ChunkBuffer[kChunkSize12];
  // Block checksums from the encoder or the Vok file, in row-major order.
  uint16_t StoredChecksums[kBlockCount12];
  // Block checksums recomputed from the chunk buffer in every repair trial.
  uint16_t ComputedChecksums[kBlockCount12];
  // The three parity arrays: line n (from 1) at offset (n - 1) x 128.
  uint8_t DswECC[kParitySize12];
  uint8_t DseECC[kParitySize12];
  uint8_t VerECC[kParitySize12];
};

// x mod 64 in 0..63, also for negative x.
inline uint32_t Wrap64(int32_t x) { return static_cast<uint32_t>(x) & 63u; }

// The Dsw line of Block[r, c].
inline uint32_t DswLineOf(uint32_t r, uint32_t c) { return Wrap64(static_cast<int32_t>(r + c) - 2) + 1; }
// The Dse line of Block[r, c].
inline uint32_t DseLineOf(uint32_t r, uint32_t c) { return Wrap64(static_cast<int32_t>(c) - static_cast<int32_t>(r)) + 1; }
// The column of Dsw line n in row i.
inline uint32_t DswColumnAt(uint32_t n, uint32_t i) { return Wrap64(static_cast<int32_t>(n) - static_cast<int32_t>(i)) + 1; }
// The column of Dse line n in row i.
inline uint32_t DseColumnAt(uint32_t n, uint32_t i) { return Wrap64(static_cast<int32_t>(n + i) - 2) + 1; }

// XORs every block of one 8192-byte row (row r, from 1) into its Dsw, Dse and Ver line.
void AccumulateRowParity12(uint32_t r, const uint8_t* row, uint8_t* dsw, uint8_t* dse, uint8_t* ver);

// Encodes one chunk into its checksums and three parity arrays, which must be zero on
// entry; the chunk is not changed.
void EncodeChunk12(const uint8_t* chunk, uint16_t* checksums, uint8_t* dsw, uint8_t* dse, uint8_t* ver);
