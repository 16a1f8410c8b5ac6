#pragma once
// The context of one Mode-12 run: the run's own context and the arrays, header and digest
// that the Mode-12 steps work on.

#include "engine/core/bounded_string.h"
#include "engine/core/chunk_repair.h"
#include "engine/core/run.h"
#include "engine/mode12/velk128.h"
#include "engine/mode12/weftgrid12.h"

namespace engine {

// The header fields of a Mode-12 Vok file.
struct VokHeader12 {
  uint8_t Id[7];
  uint8_t Mode;
  uint16_t MatrixSide;
  uint16_t BlockSize;
  uint32_t ChunkCount;
  uint16_t EccCount;
  uint8_t Reserved[6];
  int32_t HostFileSize;
  uint8_t HostFileDigest[16];
};

struct Run12 : RunContext {
  using RunContext::RunContext;

  Chunk12 chunk;
  // The header as written by the build or read by the repair.
  VokHeader12 header = {};
  // The HostFile's name without its directory, as stored in the Vok file.
  Str255 originalHostFileName;
  // The digest in progress: of the HostFile, of the Vok file, or of the repaired bytes.
  Velk128Context digest = {};
  // The Vok file's own digest while it is computed.
  Velk128Context vokDigest = {};
  RepairTrials trials;
  uint8_t scratchBlock[kBlockSize12] = {};
};

}  // namespace engine
