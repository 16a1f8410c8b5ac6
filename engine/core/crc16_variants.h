#pragma once
// The block-checksum kernels behind ComputeChunkChecksums, exposed so that one test suite
// can check every variant the machine can run against the same reference.

#include <cstdint>

#include "engine/core/crc16.h"

// Table-driven, eight bytes per lookup round, four blocks interleaved; runs everywhere.
void ComputeChunkChecksumsPortable(const uint8_t* chunk, uint32_t blockSize, uint32_t blockCount,
                                   uint16_t* registers);

// Carry-less-multiply folding of each block to 16 bytes, finished by the table; for blocks
// of at least 16 bytes, and only when HasCarrylessMultiply() is true.
void ComputeChunkChecksumsFolded(const uint8_t* chunk, uint32_t blockSize, uint32_t blockCount,
                                 uint16_t* registers);

// The same with 512-bit carry-less multiplication, four blocks per register; only when
// HasCarrylessMultiply512() is true.
void ComputeChunkChecksumsFolded512(const uint8_t* chunk, uint32_t blockSize, uint32_t blockCount,
                                    uint16_t* registers);

// Slice 0 is Crc16Table; eight slices fold eight bytes with independent lookups.
inline constexpr const uint16_t (&Crc16Slices)[8][256] = kCrc16Tables.slices;

// The checksum register after folding `count` bytes into `crc` with the tables.
uint16_t Crc16FoldBytes(uint16_t crc, const uint8_t* bytes, uint32_t count);
