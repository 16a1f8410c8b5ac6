#pragma once
// The Mode-12 Vok file: a 44-byte header, the Vok file's own digest, the HostFile's name,
// then one chunk record per chunk (checksums, Dsw, Dse and Ver parity, each trimmed).

#include <cstdint>

#include "engine/core/bounded_string.h"
#include "engine/core/files.h"
#include "engine/mode12/run12.h"

namespace engine {

inline constexpr uint32_t kHeaderSize12 = 44;
inline constexpr uint32_t kHostFileDigestOffset12 = 28;
inline constexpr uint32_t kVokDigestOffset12 = 44;
inline constexpr uint32_t kNameFieldOffset12 = 60;

// The number of 524288-byte chunks of a HostFile of the given size.
uint32_t ChunkCountFor12(int64_t hostFileSize);

// Writes the header with zero digests and the name field; the file is then at the first
// chunk record.
void WriteVokHeader(Run12& run, FileSlot& file, int32_t hostFileSize, const Str255& hostFileName);

// Appends one chunk record.
void WriteChunkRecord(Run12& run, FileSlot& file, uint16_t* checksums, uint8_t* dsw, uint8_t* dse, uint8_t* ver);

// Writes the HostFile's digest into the header.
void StoreHostFileDigest(Run12& run, FileSlot& file, const uint8_t digest[16]);

// Computes the Vok file's own digest over the file as it stands and stores it.
void StoreVokDigest(Run12& run, FileSlot& file);

// The digest of every byte of the file but the 16 that hold it.
void ComputeVokDigest(Run12& run, FileSlot& file, uint8_t digest[16]);

// Reads from the start of the file the stored Vok digest into `stored` and computes the
// file's digest into `computed`, in one pass.
void ReadAndComputeVokDigest(Run12& run, FileSlot& file, uint8_t stored[16], uint8_t computed[16]);

// Reads the header and the name field; the file is then at the first chunk record.
void ReadVokHeader(Run12& run, FileSlot& file);

// True when the identifier is "Vok_01 ".
bool HasValidId(const Run12& run);

// True when the header describes Mode 12 with 64 x 64 blocks of 128 bytes.
bool IsSupportedMode(const Run12& run);

// Reads one chunk record into the four arrays, which must be zero on entry.
void ReadChunkRecord(Run12& run, FileSlot& file, uint16_t* checksums, uint8_t* dsw, uint8_t* dse, uint8_t* ver);

}  // namespace engine
