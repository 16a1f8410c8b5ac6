#pragma once
// The whole-file check of Mode 6, called CRC32 in the tool's messages: polynomial 0x04C11DB7
// bit-reflected (0xEDB88320), register from 0, no final XOR. Not the common CRC-32, which
// starts from 0xFFFFFFFF and inverts its result.

#include <cstdint>

// Entry b is the register after one step on byte b from register 0.
extern uint32_t Crc32Table[256];

// Fills Crc32Table and the wider tables of the update; called once at start.
void InitCrc32Table();

// Folds `count` bytes into the register; a count of 0 or less folds nothing.
void Crc32Update(uint32_t& crcRegister, const uint8_t* bytes, int32_t count);
