#pragma once
// The 16-bit block checksum (CRC-16/KERMIT: polynomial 0x1021 bit-reflected as 0x8408,
// register from 0, no final XOR) that marks every block of a chunk.

#include <cstddef>
#include <cstdint>

#include "engine/core/crc_slices.h"

// The tables of the checksum, made by the compiler.
inline constexpr CrcSlices<uint16_t> kCrc16Tables = MakeCrcSlices<uint16_t>(0x8408);

// Entry b is the register after one step on byte b from register 0.
inline constexpr const uint16_t (&Crc16Table)[256] = kCrc16Tables.slices[0];

// Chooses the block kernel for this processor; called once at start, before any thread runs.
void InitCrc16Table();

// One checksum step: folds byte `b` into register `x`.
inline uint16_t Crc16Step(uint8_t b, uint16_t x) { return static_cast<uint16_t>((x >> 8) ^ Crc16Table[(x ^ b) & 0xFF]); }

// The checksum of `count` bytes, register started at 0.
uint16_t BlockChecksum(const uint8_t* bytes, size_t count);

// Folds each of `blockCount` consecutive blocks of `blockSize` bytes into its own element
// of `registers`, which serves as that block's register; zeroed registers thus end up
// holding the block checksums.
void ComputeChunkChecksums(const uint8_t* chunk, uint32_t blockSize, uint32_t blockCount, uint16_t* registers);
