#pragma once
// The CRC32 update kernels behind Crc32Update, exposed so that one test suite can check
// every variant the machine can run against the same reference.

#include <cstddef>
#include <cstdint>

// Table-driven update, eight bytes per round; runs everywhere.
uint32_t Crc32UpdatePortable(uint32_t crc, const uint8_t* bytes, size_t count);

// Carry-less-multiply folding for x86-64 with PCLMULQDQ: `count` must be a multiple of 16
// and at least 64. Only call it when HasCarrylessMultiply() is true.
uint32_t Crc32UpdateFolded(uint32_t crc, const uint8_t* bytes, size_t count);

// The same with 512-bit carry-less multiplication: at least 256 bytes, a multiple of 16;
// only when HasCarrylessMultiply512() is true.
uint32_t Crc32UpdateFolded512(uint32_t crc, const uint8_t* bytes, size_t count);
