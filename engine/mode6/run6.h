#pragma once
// The context of one Mode-6 run: the run's own context and the arrays and header that the
// Mode-6 steps work on.

#include "engine/core/bounded_string.h"
#include "engine/core/chunk_repair.h"
#include "engine/core/run.h"
#include "engine/mode6/weftgrid6.h"

namespace engine {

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

struct Run6 : RunContext {
  using RunContext::RunContext;

  Chunk6 chunk;
  // The header as written by the build or read by the repair.
  VokHeader6 header = {};
  // The CRC32 of the repaired bytes in V.
  uint32_t repairedCrc = 0;
  RepairTrials trials;
  uint8_t scratchBlock[kBlockSize6] = {};
};

}  // namespace engine
