#pragma once
// Weftgrid-12 chunk repair: finds the blocks whose checksum no longer matches and rebuilds
// each from a parity line on which it is the only mismatching block, in trials.

#include <cstdint>

#include "engine/mode12/run12.h"

namespace engine {

// Repairs the run's chunk against its stored checksums and parity arrays, in
// place, printing the chunk's trial lines and one line per bad block; marks the run's remaining
// errors when bad blocks stay, and ends the run with "Unknown error!" if a trial rebuilt more
// blocks than it found bad.
void RepairChunk12(Run12& run, uint32_t chunkNumber);

}  // namespace engine
