#pragma once
// The build's pass over one chunk: the block checksums, the three parity families and the
// HostFile digest in one loop, so that the checksum and parity work runs in the shadow of
// the digest's serial chain.

#include <cstdint>

#include "engine/mode12/velk128.h"

// Encodes the chunk as EncodeChunk12 does (checksums and parity arrays zero on entry) and
// absorbs its first `digestBytes` bytes (0..chunk size) into the digest, as Velk128Update would.
void EncodeAndDigestChunk12(const uint8_t* chunk, int32_t digestBytes, Velk128Context& digest, uint16_t* checksums,
                            uint8_t* dsw, uint8_t* dse, uint8_t* ver);

// The variant with table-driven checksums and the compiler's baseline vectors; runs everywhere.
void EncodeAndDigestChunk12Portable(const uint8_t* chunk, int32_t digestBytes, Velk128Context& digest,
                                    uint16_t* checksums, uint8_t* dsw, uint8_t* dse, uint8_t* ver);

// The variant with carry-less-multiply checksums and 256-bit XOR; only where
// HasCarrylessMultiply() and HasAvx2() are true.
void EncodeAndDigestChunk12Wide(const uint8_t* chunk, int32_t digestBytes, Velk128Context& digest,
                                uint16_t* checksums, uint8_t* dsw, uint8_t* dse, uint8_t* ver);
