#pragma once
// Little-endian integers in Vok files, whatever the host's byte order.

#include <cstdint>

// Stores the low 16 bits of `value` at `at`, low byte first.
inline void Put16(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
}

// Stores `value` at `at`, low byte first.
inline void Put32(uint8_t* at, uint32_t value) {
  Put16(at, value);
  Put16(at + 2, value >> 16);
}

// The 16-bit value stored at `at`, low byte first.
inline uint16_t Get16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | at[1] << 8); }

// The 32-bit value stored at `at`, low byte first.
inline uint32_t Get32(const uint8_t* at) { return Get16(at) | static_cast<uint32_t>(Get16(at + 2)) << 16; }

// Stores `value` at `at`, low byte first.
inline void Put64(uint8_t* at, uint64_t value) {
  Put32(at, static_cast<uint32_t>(value));
  Put32(at + 4, static_cast<uint32_t>(value >> 32));
}

// The 64-bit value stored at `at`, low byte first.
inline uint64_t Get64(const uint8_t* at) { return Get32(at) | uint64_t{Get32(at + 4)} << 32; }
