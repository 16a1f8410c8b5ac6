#pragma once
// The Mode-6 Vok file: a 42-byte header holding the HostFile's name, size, time and CRC32,
// one chunk record per chunk (checksums, HECC and VECC parity, each trimmed), and the
// CRC32 of everything before it in the last 4 bytes.

#include <cstdint>

#include "common/bounded_string.h"
#include "common/files.h"

inline constexpr uint32_t kHeaderSize6 = 42;
inline constexpr uint32_t kHostFileCrcOffset6 = 28;
inline constexpr uint32_t kStoredNameLimit6 = 12;

// The header fields of a Mode-6 Vok file.
struct VokHeader6 {
  uint8_t Id[4];
  BoundedString<kStoredNameLimit6> OriginalHostFileName;
  uint8_t Mode;
  uint16_t Reserved;
  int32_t HostFileSize;
  uint32_t HostFileTime;  // MS-DOS time in the low half, date in the high half
  uint32_t HostFileCrc;
  uint32_t ChunkSize;
  uint16_t MatrixSide;
  uint16_t BlockSize;
  uint16_t ChunkCount;
};

// The header as written by the build or read by the repair.
extern VokHeader6 VokHeader;

// The number of 456533-byte chunks of a HostFile of the given size.
uint16_t ChunkCountFor(int64_t hostFileSize);

// Writes the header with a zero HostFileCrc; the file is then at the first chunk record.
void WriteVokHeader(FileSlot& file, int32_t hostFileSize, uint32_t hostFileTime, const char* hostFileName);

// Appends one chunk record.
void WriteChunkRecord(FileSlot& file, uint16_t* checksums, uint8_t* hecc, uint8_t* vecc);

// Writes the HostFile's CRC32 into the header.
void StoreHostFileCrc(FileSlot& file, uint32_t hostFileCrc);

// Appends the CRC32 of the whole file as it stands.
void AppendVokCrc(FileSlot& file);

// True when the last 4 bytes hold the CRC32 of every byte before them; a file too short to
// hold one is not intact.
bool HasIntactVokCrc(FileSlot& file);

// Reads the 42 header bytes; the file is then at the first chunk record.
void ReadVokHeader(FileSlot& file);

// True when the identifier is "Vok ".
bool HasValidId();

// True when the header describes Mode 6 with 77 x 77 blocks of 77 bytes.
bool IsSupportedMode();

// Reads one chunk record into the three arrays, which must be zero on entry.
void ReadChunkRecord(FileSlot& file, uint16_t* checksums, uint8_t* hecc, uint8_t* vecc);
