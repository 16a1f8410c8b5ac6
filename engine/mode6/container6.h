#pragma once
// The Mode-6 Vok file: a 42-byte header holding the HostFile's name, size, time and CRC32,
// one chunk record per chunk (checksums, HECC and VECC parity, each trimmed), and the
// CRC32 of everything before it in the last 4 bytes.

#include <cstdint>

#include "engine/core/bounded_string.h"
#include "engine/core/files.h"
#include "engine/mode6/run6.h"

namespace engine {

inline constexpr uint32_t kHeaderSize6 = 42;
inline constexpr uint32_t kHostFileCrcOffset6 = 28;
// The number of 456533-byte chunks of a HostFile of the given size.
uint16_t ChunkCountFor6(int64_t hostFileSize);

// Writes the header with a zero HostFileCrc; the file is then at the first chunk record.
void WriteVokHeader(Run6& run, FileSlot& file, int32_t hostFileSize, uint32_t hostFileTime, const char* hostFileName);

// Appends one chunk record.
void WriteChunkRecord(Run6& run, FileSlot& file, uint16_t* checksums, uint8_t* hecc, uint8_t* vecc);

// Writes the HostFile's CRC32 into the header.
void StoreHostFileCrc(Run6& run, FileSlot& file, uint32_t hostFileCrc);

// Appends the CRC32 of the whole file as it stands.
void AppendVokCrc(Run6& run, FileSlot& file);

// True when the last 4 bytes hold the CRC32 of every byte before them; a file too short to
// hold one is not intact.
bool HasIntactVokCrc(Run6& run, FileSlot& file);

// Reads the 42 header bytes; the file is then at the first chunk record.
void ReadVokHeader(Run6& run, FileSlot& file);

// True when the identifier is "Vok ".
bool HasValidId(const Run6& run);

// True when the header describes Mode 6 with 77 x 77 blocks of 77 bytes.
bool IsSupportedMode(const Run6& run);

// Reads one chunk record into the three arrays, which must be zero on entry.
void ReadChunkRecord(Run6& run, FileSlot& file, uint16_t* checksums, uint8_t* hecc, uint8_t* vecc);

}  // namespace engine
