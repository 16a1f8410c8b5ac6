#pragma once
// Repairs written into a large file in place, with an undo journal in the store: the bytes
// each rebuilt block replaces are on the disk before the block is written, so that a run
// killed at any moment leaves a file that the next run completes or puts back.

#include <cstdint>
#include <string>
#include <vector>

#include "vok/jobs.h"
#include "vok/store.h"

// A range of the file whose digest must hold once the repair is written.
struct ProvenRange {
  int64_t offset = 0;
  int64_t length = 0;
  std::string digest;
};

// One file's repair: where, what it must come to, and the blocks to write.
struct InPlaceRepairPlan {
  std::string path;  // relative to the tree root
  int64_t size = 0;
  int64_t modifiedNs = 0;
  uint32_t mode = 0;
  std::vector<ProvenRange> ranges;
  std::vector<RebuiltBlock> blocks;
};

// Records the bytes the blocks replace in the store's undo journal (flushed), writes the
// blocks into the file, flushes it, gives it back its modification time and drops the
// journal; false with `error` set when it could not (the file then holds what it held, or
// the journal is left for the next run to finish).
bool WriteRepairInPlace(const StorePaths& store, const InPlaceRepairPlan& plan, std::string& error);

// What the next run did with a journal left by a killed run.
struct UndoOutcome {
  bool found = false;
  std::string path;
  std::string message;  // what was done, for the user
  bool completed = false;
};

// Finishes the repair a killed run left in the journal: writes its blocks again and checks
// the ranges; where they do not hold, puts the old bytes back. Drops the journal after.
UndoOutcome FinishInterruptedRepair(const StorePaths& store);
