#pragma once
// Trimmed arrays in a Vok file: a 16-bit little-endian count n, then the first n elements,
// n being the position of the last non-zero element (0 when all are zero).

#include <cstdint>

#include "common/files.h"

// The count that trims `count` bytes: the 1-based position of the last non-zero byte.
uint32_t TrimmedByteCount(const uint8_t* bytes, uint32_t count);

// The count that trims `count` 16-bit elements.
uint32_t TrimmedChecksumCount(const uint16_t* elements, uint32_t count);

// Writes a byte array of `capacity` elements in trimmed form.
void WriteTrimmedBytes(FileSlot& slot, uint8_t* bytes, uint32_t capacity);

// Writes an array of `capacity` 16-bit elements in trimmed form, little-endian.
void WriteTrimmedChecksums(FileSlot& slot, uint16_t* elements, uint32_t capacity);

// Reads a trimmed byte array into the start of a zeroed array of `capacity` bytes; a count
// above the capacity ends the run with "Buffer R/W error!".
void ReadTrimmedBytes(FileSlot& slot, uint8_t* bytes, uint32_t capacity);

// Reads a trimmed array of 16-bit elements the same way.
void ReadTrimmedChecksums(FileSlot& slot, uint16_t* elements, uint32_t capacity);
