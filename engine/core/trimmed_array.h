#pragma once
// Trimmed arrays in a Vok file: a 16-bit little-endian count n, then the first n elements,
// n being the position of the last non-zero element (0 when all are zero).

#include <cstdint>

#include "engine/core/files.h"

namespace engine {

// The count that trims `count` bytes: the 1-based position of the last non-zero byte.
uint32_t TrimmedByteCount(const uint8_t* bytes, uint32_t count);

// The count that trims `count` 16-bit elements.
uint32_t TrimmedChecksumCount(const uint16_t* elements, uint32_t count);

// Adds a byte array of `capacity` elements, in trimmed form, to the record being gathered.
void AppendTrimmedBytes(RunContext& run, const uint8_t* bytes, uint32_t capacity);

// Adds an array of `capacity` 16-bit elements, in trimmed form and little-endian, to the
// record being gathered.
void AppendTrimmedChecksums(RunContext& run, const uint16_t* elements, uint32_t capacity);

// Writes the gathered record with one transfer and starts the next one empty.
void WriteGatheredRecord(RunContext& run, FileSlot& slot);

// Records are read from here on through a read-ahead buffer, starting at the slot's
// current position; any read-ahead of an earlier file is dropped. Without it, reads of
// trimmed arrays go to the file directly.
void StartRecordReads(RunContext& run, FileSlot& slot);

// Reads a trimmed byte array into the start of a zeroed array of `capacity` bytes; a count
// above the capacity or a record cut short ends the run with "Buffer R/W error!".
void ReadTrimmedBytes(RunContext& run, FileSlot& slot, uint8_t* bytes, uint32_t capacity);

// Reads a trimmed array of 16-bit elements the same way.
void ReadTrimmedChecksums(RunContext& run, FileSlot& slot, uint16_t* elements, uint32_t capacity);

}  // namespace engine
