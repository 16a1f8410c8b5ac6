#pragma once
// The plan of the jobs one step of a command runs over files: which pieces of work for which
// file (a file in segments gets one per segment), the order they run in, and the answers given
// back per file. The only place that knows what runs the pieces.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/files_platform.h"
#include "vok/store.h"
#include "vok/ranges/jobs.h"

struct ManifestEntry;

// What a piece of work does with a file.
enum class PieceWork {
  Build,          // a Vok file of the file (or segment) into `output`; answers its digest
  Verify,         // a check of the file against its Vok file
  Detect,         // the same, stopping at the first sign of damage without judging it
  Repair,         // a repaired copy into `output`, checked
  RepairInPlace,  // the blocks that a repair changes, into `output`, nothing else written
  BuildParity,    // the parity of the file (or segment) into `parity`, when its bytes have `expectedDigest`
  CheckCopy,       // a check of the file against its copy in the store, `protection`
  RepairFromCopy,  // its copy in the store into `output`, checked
  BuildCopy,       // a copy of the file into `output`; answers its digest
};

// Whose failure a failed piece was.
enum class PieceFault {
  None,
  Unreadable,    // the file could not be read
  Changed,       // the name no longer led to the file the walk saw: nothing of it was judged
  OutputFailed,  // what the piece writes could not be written
};

// One piece of work: the whole file, or one segment of a file in segments; `seenAs` is the
// file's identity as the walk saw it (none: any file at `path`).
struct PlannedPiece : JobTarget {
  size_t owner = 0;  // who the caller added it for
  PieceWork work = PieceWork::Verify;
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
  // Each piece reads the file at `path` only while it is the file `seenAs` (when given), the
  // one the walk saw; one that is not answers PieceFault::Changed.
  //
  // A check of the file at `path` against its protection (a Vok file, or a copy for a file too
  // small for one), a piece per segment; `size` orders it.
  // Without `judge` a damaged file answers Damaged without its trial repair: for a caller that repairs
  // it next, which judges it then and spares a pass over it. With `trials`, a piece with parity
  // that one turn of each layer cannot repair may settle it by a repair into a temporary of
  // that store, removed after.
  void AddCheck(size_t owner, const std::string& path, const ManifestEntry& recorded, int64_t size, bool judge = true,
                const StorePaths* trials = nullptr, std::optional<FileIdentity> seenAs = {});
  // A repair of the file into a fresh temporary of the store, from its Vok file or its copy.
  void AddRepair(size_t owner, const std::string& path, const ManifestEntry& recorded, int64_t size,
                 const StorePaths& store, std::optional<FileIdentity> seenAs = {});
  // A repair in place of each segment, its changed blocks into fresh temporaries of the store.
  void AddRepairInPlace(size_t owner, const std::string& path, const ManifestEntry& recorded, int64_t size,
                        const StorePaths& store, std::optional<FileIdentity> seenAs = {});
  // The build of the Vok file (or one per segment) of a file of `size` bytes in `mode`, into
  // fresh temporaries of the store.
  void AddBuild(size_t owner, const std::string& path, int64_t size, int mode, uint32_t redundancy,
                const StorePaths& store, std::optional<FileIdentity> seenAs = {});
  // The copy of a file of `size` bytes too small for a Vok file, into a fresh temporary of the store.
  void AddCopyBuild(size_t owner, const std::string& path, int64_t size, const StorePaths& store,
                    std::optional<FileIdentity> seenAs = {});
  // The build of the parity alone at `redundancy` of each range of the file that gets parity,
  // over its recorded protection: each range's parity is written only when its bytes have the
  // recorded digest. False when no range of the file gets parity at that redundancy.
  bool AddParityBuild(size_t owner, const std::string& path, const ManifestEntry& recorded, uint32_t redundancy,
                      const StorePaths& store, std::optional<FileIdentity> seenAs = {});

  // Makes room for `owners` owners with one piece each, so that a plan of many small files is
  // not held twice while it grows.
  void Reserve(size_t owners);

  // Orders the pieces by the bytes they read, largest first, so that the last one does not run alone.
  void LargestFirst();

  // The pieces in the order they run.
  const std::vector<PlannedPiece>& pieces() const { return pieces_; }
  // How many owners have pieces.
  size_t owners() const { return files_.size(); }

  // Takes piece `index`'s outcome; calls `done` once its owner's last one is in.
  void Deliver(size_t index, const PieceOutcome& outcome, const FileDone& done);

 private:
  void Add(size_t owner, int64_t size, std::vector<PlannedPiece> pieces, std::optional<FileIdentity> seenAs);

  struct File {
    size_t owner = 0;
    std::vector<size_t> pieceIndex;  // into pieces_, in the order added
    std::vector<PieceOutcome> outcomes;
    size_t answered = 0;
  };
  std::vector<File> files_;
  std::vector<PlannedPiece> pieces_;
  std::vector<int64_t> sizes_;       // of each piece, for the order
  std::vector<size_t> fileOf_;       // of each piece, into files_
  std::vector<size_t> slotInFile_;   // of each piece, among its file's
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
