#pragma once
// The whole-file check of Mode 6, called CRC32 in the tool's messages: polynomial 0x04C11DB7
// bit-reflected (0xEDB88320), register from 0, no final XOR. Not the common CRC-32, which
// starts from 0xFFFFFFFF and inverts its result.

#include <cstdint>

#include "engine/core/crc_slices.h"

// The tables of the check, made by the compiler.
inline constexpr CrcSlices<uint32_t> kCrc32Tables = MakeCrcSlices<uint32_t>(0xEDB88320u);

// Entry b is the register after one step on byte b from register 0.
inline constexpr const uint32_t (&Crc32Table)[256] = kCrc32Tables.slices[0];

// Chooses the update's kernel for this processor; called once at start, before any thread runs.
void InitCrc32Table();

// Folds `count` bytes into the register; a count of 0 or less folds nothing.
void Crc32Update(uint32_t& crcRegister, const uint8_t* bytes, int32_t count);
