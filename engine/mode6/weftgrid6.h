#pragma once
// Weftgrid-6: a chunk is a 77 x 77 matrix of 77-byte blocks, each block with a CRC-16
// checksum and each on one XOR parity line of its row (HECC) and one of its column (VECC).
// Rows and columns count from 1.

#include <cstdint>

inline constexpr uint32_t kSide6 = 77;
inline constexpr uint32_t kBlockSize6 = 77;
inline constexpr uint32_t kBlockCount6 = kSide6 * kSide6;
inline constexpr uint32_t kRowSize6 = kSide6 * kBlockSize6;
inline constexpr uint32_t kChunkSize6 = kSide6 * kRowSize6;
inline constexpr uint32_t kParitySize6 = kSide6 * kBlockSize6;

// The arrays a run builds or repairs one chunk in.
struct Chunk6 {
  // The chunk being built or repaired.
  uint8_t ChunkBuffer[kChunkSize6];
  // Block checksums from the encoder or the Vok file, in row-major order.
  uint16_t StoredChecksums[kBlockCount6];
  // Block checksums recomputed from the chunk buffer in every repair trial.
  uint16_t ComputedChecksums[kBlockCount6];
  // Row parity: line r (from 1) at offset (r - 1) x 77.
  uint8_t HECC[kParitySize6];
  // Column parity: line c (from 1) at offset (c - 1) x 77.
  uint8_t VECC[kParitySize6];
};

// XORs every block of one row (row r, from 1) into the row's HECC line and its column's VECC line.
void AccumulateRowParity6(uint32_t r, const uint8_t* row, uint8_t* hecc, uint8_t* vecc);

// Encodes one chunk into its checksums and two parity arrays, which must be zero on entry;
// the chunk is not changed.
void EncodeChunk6(const uint8_t* chunk, uint16_t* checksums, uint8_t* hecc, uint8_t* vecc);
