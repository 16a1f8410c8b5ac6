#pragma once
// Weftgrid-6 chunk repair: finds the blocks whose checksum no longer matches and rebuilds
// each from its row or, failing that, its column, when it is the line's only mismatching
// block, in trials.

#include <cstdint>

#include "common/chunk_repair.h"

// Repairs the chunk in ChunkBuffer against StoredChecksums, HECC and VECC, in place,
// printing the chunk line of every trial and one line per bad block; sets RemainingErrors
// when bad blocks stay, and ends the run with "Unknown error!" if a trial rebuilt more
// blocks than it found bad.
void RepairChunk6(uint32_t chunkNumber);
