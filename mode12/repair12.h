#pragma once
// Weftgrid-12 chunk repair: finds the blocks whose checksum no longer matches and rebuilds
// each from a parity line on which it is the only mismatching block, in trials.

#include <cstdint>

#include "common/chunk_repair.h"

// Repairs the chunk in ChunkBuffer against StoredChecksums and the parity arrays, in
// place, printing the chunk's trial lines and one line per bad block; sets RemainingErrors
// when bad blocks stay, and ends the run with "Unknown error!" if a trial rebuilt more
// blocks than it found bad.
void RepairChunk12(uint32_t chunkNumber);
