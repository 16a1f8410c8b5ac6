#pragma once
// Weftgrid-6 chunk repair: finds the blocks whose checksum no longer matches and rebuilds
// each from its row or, failing that, its column, when it is the line's only mismatching
// block, in trials.

#include <cstdint>

#include "engine/mode6/run6.h"

namespace engine {

// Repairs the run's chunk against its stored checksums, HECC and VECC, in place,
// printing the chunk line of every trial and one line per bad block; marks the run's remaining
// errors when bad blocks stay, and ends the run with "Unknown error!" if a trial rebuilt more
// blocks than it found bad.
void RepairChunk6(Run6& run, uint32_t chunkNumber);

}  // namespace engine
