#pragma once
// The ranges of vok: the checks, repairs and builds of files (or segments of them) against
// their protection (a Vok file, its parity, a copy), planned per file and run on a pool of
// threads; with the content digests, the reads through failing places and the cut of large
// files into segments that they rest on. The rest of vok reaches them through this header
// alone; only this module reaches the engine and the parity.

#include <cstdint>

#include "vok/ranges/digest.h"
#include "vok/ranges/group_build.h"
#include "vok/ranges/group_facts.h"
#include "vok/ranges/group_restore.h"
#include "vok/ranges/job_plan.h"
#include "vok/ranges/jobs.h"
#include "vok/ranges/media_reads.h"
#include "vok/ranges/rebuilt_blocks.h"
#include "vok/ranges/segments.h"

// The most redundancy that a range's parity can have, in hundredths of a percent.
uint32_t HighestRedundancy();

// Whether a range of `length` bytes gets parity at `redundancy` (hundredths of a percent).
bool RangeGetsParity(int64_t length, uint32_t redundancy);
