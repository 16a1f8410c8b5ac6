#pragma once
// The plan of the jobs one step of a command runs over files: which pieces of work for which
// file (a file in segments gets one per segment), the order they run in, and the answers given
// back per file. The only place that knows what runs the pieces.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/files_platform.h"
#include "platform/tree_walk.h"
#include "vok/store.h"
#include "vok/ranges/jobs.h"

struct ManifestEntry;

// What a piece of work does with a file.
enum class PieceWork : uint8_t {
  Build,          // a Vok file of the file (or segment) into `output`; answers its digest
  Verify,         // a check of the file against its Vok file
  Detect,         // the same, stopping at the first sign of damage without judging it
  Repair,         // a repaired copy into `output`, checked
  RepairInPlace,  // the blocks that a repair changes, into `output`, nothing else written
  BuildParity,    // the parity of the file (or segment) into `parity`, when its bytes have `expectedDigest`
  CheckCopy,       // a check of the file against its copy in the store, `protection`
  RepairFromCopy,  // its copy in the store into `output`, checked
  BuildCopy,       // a copy of the file into `output`; answers its digest
  CheckDigest,     // a check of the file against its recorded digest alone (its group protects it)
};

// Whose failure a failed piece was.
enum class PieceFault {
  None,
  Unreadable,    // the file could not be read
  Changed,       // the name no longer led to the file the walk saw: nothing of it was judged
  OutputFailed,  // what the piece writes could not be written
};

// One piece of work: the whole file, or one segment of a file in segments. Kept small, since a
// tree of many small files has one per file: it names what outlives the plan (the file as the
// walk saw it, its manifest entry) and the numbers of what it writes, and JobPlan::TargetOf
// spells out the paths of its job as it starts.
struct PlannedPiece {
  static constexpr uint32_t kWholeFile = UINT32_MAX;
  static constexpr uint32_t kNoBuild = UINT32_MAX;

  size_t owner = 0;                          // who the caller added it for
  const TreeEntry* seen = nullptr;           // the file as the walk saw it
  const ManifestEntry* recorded = nullptr;   // its recorded protection; none for a build
  uint64_t output = 0;                       // the number of the temporary it writes, when it writes one
  uint32_t segment = kWholeFile;             // which segment of the file, in order
  uint32_t build = kNoBuild;                 // what a build builds, into the plan's list of them
  PieceWork work = PieceWork::Verify;
  bool writes = false;      // whether it writes the temporary `output`
  bool startsFile = false;  // the first of its file's pieces
};

// What came of one piece.
struct PieceOutcome {
  // What the piece's job found; a build answers Intact, Failed or TooSmall.
  JobVerdict verdict = JobVerdict::Failed;
  std::string digest;   // of what a build read
  std::string message;  // the tool's last line, or why the piece failed
  PieceFault fault = PieceFault::None;
  // Places of the file that could not be read and were taken as zeros: offset in the whole
  // file, length; in order.
  std::vector<std::pair<int64_t, int64_t>> unreadable{};
};

// A file's answers, one per piece in the order they were added, with the pieces.
using FileDone =
    std::function<void(size_t owner, const std::vector<PieceOutcome>& outcomes, const std::vector<const PlannedPiece*>& pieces)>;

// The pieces of work of one step, gathered per owner (a file, or anything the caller counts).
class JobPlan {
 public:
  // Each piece reads the file `seen` names only while it is that file (its identity), the one
  // the walk saw; one that is not answers PieceFault::Changed. `seen` and `recorded` are
  // referred to, not copied: both outlive the plan and stay where they are while it runs.
  //
  // A check of the file against its protection (a Vok file, or a copy for a file too small for
  // one), a piece per segment; its size orders it.
  // Without `judge` a damaged file answers Damaged without its trial repair: for a caller that repairs
  // it next, which judges it then and spares a pass over it. With `trials`, a piece with parity
  // that one turn of each layer cannot repair may settle it by a repair into a temporary of
  // that store, removed after.
  void AddCheck(size_t owner, const TreeEntry& seen, const ManifestEntry& recorded, bool judge = true,
                const StorePaths* trials = nullptr);
  // A repair of the file into a fresh temporary of the store, from its Vok file or its copy.
  void AddRepair(size_t owner, const TreeEntry& seen, const ManifestEntry& recorded, const StorePaths& store);
  // A repair in place of each segment, its changed blocks into fresh temporaries of the store.
  void AddRepairInPlace(size_t owner, const TreeEntry& seen, const ManifestEntry& recorded, const StorePaths& store);
  // The build of the Vok file (or one per segment) of the file in `mode`, into fresh
  // temporaries of the store.
  void AddBuild(size_t owner, const TreeEntry& seen, int mode, uint32_t redundancy, const StorePaths& store);
  // The copy of a file too small for a Vok file, into a fresh temporary of the store.
  void AddCopyBuild(size_t owner, const TreeEntry& seen, const StorePaths& store);
  // The build of the parity alone at `redundancy` of each range of the file that gets parity,
  // over its recorded protection: each range's parity is written only when its bytes have the
  // recorded digest. False when no range of the file gets parity at that redundancy.
  bool AddParityBuild(size_t owner, const TreeEntry& seen, const ManifestEntry& recorded, uint32_t redundancy,
                      const StorePaths& store);

  // Makes room for `owners` owners with one piece each, so that a plan of many small files is
  // not held twice while it grows.
  void Reserve(size_t owners);

  // Orders the pieces by the bytes they read, largest first, so that the last one does not run alone.
  void LargestFirst();

  // How many pieces the plan holds.
  size_t size() const { return pieces_.size(); }
  // Piece `index` in the order they run.
  const PlannedPiece& piece(size_t index) const { return pieces_[order_.empty() ? index : order_[index]]; }
  // What the piece is done on, its paths spelled out: the file, its protection and parity, what it writes.
  JobTarget TargetOf(const PlannedPiece& piece) const;
  // How many owners have pieces.
  size_t owners() const { return owners_; }

  // Takes the outcome of piece `index` (in the order they run); calls `done` once its owner's last one is in.
  void Deliver(size_t index, const PieceOutcome& outcome, const FileDone& done);

 private:
  // What a build builds beyond its output: the Vok file's mode, the parity's redundancy and
  // the temporary the parity goes to. Held apart: checks, which most plans are, have none.
  struct BuildSettings {
    int mode = 0;
    uint32_t redundancy = 0;
    uint64_t parity = 0;
    bool writesParity = false;
  };
  // Adds one file's pieces, in their order.
  void Add(size_t owner, std::vector<PlannedPiece> pieces);
  // The bytes the piece reads, which orders it.
  int64_t ReadSizeOf(const PlannedPiece& piece) const;
  // Where the pieces of the file of piece `at` (in the order added) begin, and how many there are.
  std::pair<size_t, size_t> FileOf(size_t at) const;

  // The answers of a file of several pieces so far.
  struct Answers {
    std::vector<PieceOutcome> outcomes;
    size_t answered = 0;
  };
  std::vector<PlannedPiece> pieces_;  // in the order added, each file's together
  std::vector<uint32_t> order_;       // the order they run, into pieces_; empty: as added
  std::vector<BuildSettings> builds_;
  std::unordered_map<size_t, Answers> answers_;  // by the file's first piece, while it is answered
  size_t owners_ = 0;
};

// How the pieces run.
struct PlanSettings {
  std::string treeRoot;  // where the paths of the pieces start
  unsigned slots = 1;    // pieces at a time
};

// Runs the plan's pieces in its order, `slots` at a time, calling `done` on this thread as each
// owner's last piece ends, `pieceDone` (if set) as each piece ends, `tick()` about once a second;
// no piece is started once `stop()` says so. A RepairInPlace piece that proves nothing is checked
// once more before its owner is done, so that beyond repair is told from a damaged Vok file.
void RunPlan(const PlanSettings& settings, JobPlan& plan, const FileDone& done,
             const std::function<void(const PlannedPiece&, const PieceOutcome&)>& pieceDone,
             const std::function<void()>& tick, const std::function<bool()>& stop);

// The outcome that stands for a file's pieces: the most severe, as MoreSevereVerdict ranks them.
const PieceOutcome& WorstOutcome(const std::vector<PieceOutcome>& outcomes);
