#pragma once
// Repairs written into a large file in place, with an undo journal in the store: the bytes
// each rebuilt block replaces are on the disk before the block is written, so that a run
// killed at any moment leaves a file that the next run completes or puts back.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files_platform.h"
#include "platform/tree_walk.h"
#include "vok/backups.h"
#include "vok/ranges/ranges.h"
#include "vok/store.h"

// A range of the file whose digest must hold once the repair is written; a plan's ranges
// cover the whole file, so that a later run can prove the file is still the one repaired.
struct ProvenRange {
  int64_t offset = 0;
  int64_t length = 0;
  std::string digest;
};

// One file's repair: where, what it must come to, and the blocks to write.
struct InPlaceRepairPlan {
  std::string path;  // relative to the tree root
  // The file's identity when the repair was planned, its size and times; the change time is
  // the one the check saw: a write since sets another.
  CheckedFile checked;
  uint32_t mode = 0;
  std::vector<ProvenRange> ranges;
  std::vector<RebuiltBlock> blocks;
};

// The plan of a repair of the file as the walk saw it: its path, size, time, mode and
// identity, with no ranges or blocks yet.
InPlaceRepairPlan PlanForFile(const TreeEntry& seen);

// How a repair written in place came out.
enum class InPlaceOutcome {
  Written,           // the blocks are in the file, which has its time back; the journal is gone
  ChangedMeanwhile,  // something else wrote the file since its check: it keeps its new time
  Failed,            // `error` says why; the file holds what it held, or the journal is left
};

// Through the open file `file` (opened for writing, the one the plan was made for): proves that
// nothing wrote it since its check (size, modification and change time as the plan has them),
// records the bytes the blocks replace in the store's undo journal (flushed; a place the disk
// cannot give back is recorded as such, and never put back as zeros), proves by `stillNamed`
// that the file's name still leads to it (else nothing is written), writes the blocks into
// the file, each only where nothing but the repair wrote it since, flushes it and gives it back
// its modification time only when nothing but the repair wrote it, then drops the journal. A
// file written by someone else meanwhile keeps its new time and its journal is kept aside in
// the store (`error` says where).
InPlaceOutcome WriteRepairInPlace(const StorePaths& store, FileHandle file, const InPlaceRepairPlan& plan,
                                  const std::function<bool()>& stillNamed, std::string& error);

// A test hook: where the environment's VOK_TEST_REPAIR_HOOK is "MOMENT:COMMAND", runs the
// shell command when the repair reaches MOMENT ("swap": a swap recorded and about to exchange;
// "exchanged": the repair just swapped in; "write": the undo journal saved, the in-place write
// about to begin; "written": the blocks written in place, the time not yet given back;
// "restore-link": a restored file's temporary written and proven, about to be linked;
// "restore-symlink": a restored symbolic link made, its owner and time not yet given;
// "restore-further-name": a further name of a restored file about to be linked to it;
// "restore-folders": everything restored, the folders made not yet given their owner and mode;
// "groups-written": a protect's new groups of the tree layer in place, no entry yet given its
// place; "groups-joined": every new place journaled, the manifest not yet saved).
void AtRepairMoment(std::string_view moment);

// What the next run did with a journal left by a killed run.
struct UndoOutcome {
  bool found = false;
  std::string path;
  std::string message;  // what was done, for the user
  bool completed = false;
};

// Finishes the repair a killed run left in the journal, but only on the file it was written
// for (same identity and size) and only when the file with the journal's blocks laid over it
// has every recorded digest, that is when nothing else changed it since; then writes the
// blocks (through the file opened beneath the tree's root, following no link), gives the file
// back its time and drops the journal. Any other file is left exactly as it is, and the journal
// is kept aside in the store and reported; so is it when something else writes the file while
// the blocks go in, and the file then keeps its new time.
UndoOutcome FinishInterruptedRepair(const StorePaths& store);

// True when `bytes` are an undo journal the next run would act on: whole, its checksum holding,
// its path inside the tree and its ranges and blocks inside the file's size. Whoever can write
// the tree can write the store, so any bytes must come to a verdict here.
bool ReadsAsUndoJournal(std::string_view bytes);

// The blocks of `blockSize` bytes where the open file `current` (`shown` in messages) differs
// from the file `repaired` (of the same size), or that hold a place of `current` its disk cannot
// give back, neighbours joined; false with `error` set when either cannot be read otherwise.
bool BlocksThatDiffer(FileHandle current, const std::string& shown, const std::string& repaired, size_t blockSize,
                      std::vector<RebuiltBlock>& blocks, std::string& error);
