/*
 * Turns the work wanted on files of a tree into pieces, one for a whole file or one per segment,
 * runs each as a pool job and hands a file's outcomes back together once its last piece has
 * answered. The Add methods append a file's pieces side by side, and later steps find the file
 * again from that. Job requests are derived from a piece only when asked for, by joining what the
 * walk saw, what the manifest recorded and any build settings. Pieces hold pointers to the tree
 * and manifest entries, so those must outlive the plan. Sorting belongs after the last Add and
 * before the run.
 */
#include "vok/ranges/job_plan.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <numeric>
#include <string_view>

#include "parity/layout.h"
#include "vok/budget.h"
#include "vok/classes.h"
#include "vok/ranges/jobs.h"
#include "vok/manifest.h"
#include "vok/ranges/segments.h"
#include "vok/tree_reads.h"

namespace {

// The tree-relative path of a store-relative name.
std::string StoreName(const std::string& name) { return std::string(kStoreFolderName) + "/" + name; }

// The parity file of the range of `length` bytes protected by `vokFile`, relative to the tree
// root; empty when a range of that length has no parity at `redundancy`.
std::string ParityOf(const ProtectionName& vokFile, int64_t length, uint32_t redundancy) {
  if (!parity::PlanLayout(length, redundancy)) return {};
  const std::string name = ParityNameOf(vokFile);
  // An empty name stays empty, because prefixing it would give the bare store folder, which
  // callers testing for "no parity" would take for a file.
  return name.empty() ? name : StoreName(name);
}

// Whether the recorded protection is a copy of the file in the store.
bool IsCopy(const ManifestEntry& recorded) { return recorded.protectionMode == 0; }

// The pieces of `work` on the file `seen` against its recorded protection: one per segment of
// a file in segments, else one.
std::vector<PlannedPiece> PiecesAgainstProtection(PieceWork work, const TreeEntry& seen, const ManifestEntry& recorded) {
  // One piece serves as the pattern for all: the copies differ only in their segment number. A
  // segment list that is present but empty gives no pieces.
  PlannedPiece piece;
  piece.work = work;
  piece.seen = &seen;
  piece.recorded = &recorded;
  if (!recorded.segments) return {piece};
  std::vector<PlannedPiece> pieces;
  for (size_t i = 0; i < recorded.segments->size(); ++i) {
    piece.segment = static_cast<uint32_t>(i);
    pieces.push_back(piece);
  }
  return pieces;
}

// What a piece of `work` calls the temporary it writes.
const char* OutputSuffixOf(PieceWork work) {
  // The suffix is used twice, when a temporary number is drawn and when TargetOf builds the name
  // from that number, so both must get it from here. BuildParity has none because its file is
  // named through its build settings with ".par".
  switch (work) {
    case PieceWork::Build: return ".vok";
    case PieceWork::BuildCopy: return ".copy";
    case PieceWork::Verify: return ".trial";
    case PieceWork::RepairInPlace: return ".blocks";
    case PieceWork::Repair:
    case PieceWork::RepairFromCopy: return ".repair";
    case PieceWork::Detect:
    case PieceWork::CheckCopy:
    case PieceWork::CheckDigest:
    case PieceWork::BuildParity: break;
  }
  return "";
}

// The range of the file `target` names that its recorded protection protects: the whole file,
// or segment `segment` of it.
void SetRecordedRange(JobTarget& target, const ManifestEntry& recorded, uint32_t segment) {
  target.mode = recorded.protectionMode;
  // Offset and length keep their defaults for a whole file; only a segment sets them.
  if (segment == PlannedPiece::kWholeFile) {
    target.protection = StoreName(recorded.protection.Text());
    target.expectedDigest = recorded.digest;
    target.parity = ParityOf(recorded.protection, recorded.size, recorded.redundancy);
    return;
  }
  const auto& segments = *recorded.segments;
  const SegmentRecord& range = segments[segment];
  target.protection = StoreName(range.protection.Text());
  target.expectedDigest = range.digest;
  target.offset = range.offset;
  target.length = range.length;
  target.segmentName = SegmentName(target.path, segment, segments.size());
  // Parity is decided by the segment's own length, so one segment of a file can have parity while
  // another has none.
  target.parity = ParityOf(range.protection, range.length, recorded.redundancy);
}

JobKind KindOf(PieceWork work) {
  switch (work) {
    case PieceWork::Build: return JobKind::Build;
    case PieceWork::Verify: return JobKind::Verify;
    case PieceWork::Detect: return JobKind::Detect;
    case PieceWork::Repair: return JobKind::Repair;
    case PieceWork::RepairInPlace: return JobKind::RepairInPlace;
    case PieceWork::BuildParity: return JobKind::BuildParity;
    case PieceWork::CheckCopy: return JobKind::CheckCopy;
    case PieceWork::RepairFromCopy: return JobKind::RepairFromCopy;
    case PieceWork::BuildCopy: return JobKind::BuildCopy;
    case PieceWork::CheckDigest: return JobKind::CheckDigest;
  }
  // Reached only by a value outside the enum; with no default case, a compiler can warn when a new
  // kind of work is not handled above.
  return JobKind::Verify;
}

PieceOutcome OutcomeOf(const JobAnswer& answer) {
  PieceOutcome outcome;
  outcome.verdict = answer.verdict;
  outcome.digest = answer.digest;
  outcome.message = answer.lastLine;
  switch (answer.fault) {
    case JobFault::None: outcome.fault = PieceFault::None; break;
    case JobFault::HostUnreadable: outcome.fault = PieceFault::Unreadable; break;
    case JobFault::HostChanged: outcome.fault = PieceFault::Changed; break;
    case JobFault::OutputFailed: outcome.fault = PieceFault::OutputFailed; break;
  }
  // Offsets are handed on as the answer gives them; a segment's start is not added here.
  for (const auto& range : answer.unreadable) outcome.unreadable.emplace_back(range.offset, range.length);
  return outcome;
}

PoolSettings PoolOf(const PlanSettings& settings) {
  PoolSettings pool;
  pool.treeRoot = settings.treeRoot;
  pool.slots = settings.slots;
  // A slow disk or a test may want another limit than a minute without an answer.
  // A number the clocks cannot add to a time point is ignored like any other bad one.
  if (const char* stall = std::getenv("VOK_STALL_SECONDS")) {
    const std::string_view text(stall);
    int64_t seconds = 0;
    const auto read = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // Parsing needs digits at the very start: "90" sets 90 seconds, while "", " 90", "0", "-5" and
    // a number too large for 64 bits leave the pool's own limit in place.
    if (read.ec == std::errc() && seconds > 0 && static_cast<double>(seconds) <= kLongestDurationSeconds) {
      pool.stallLimit = std::chrono::seconds(seconds);
    }
  }
  return pool;
}

}  // namespace

void JobPlan::Add(size_t owner, std::vector<PlannedPiece> pieces) {
  for (size_t i = 0; i < pieces.size(); ++i) {
    pieces[i].owner = owner;
    // Only the first piece carries the mark; FileOf finds the borders between files by it, so a
    // file's pieces must never be separated or reordered in this list.
    pieces[i].startsFile = i == 0;
    pieces_.push_back(pieces[i]);
  }
  ++owners_;
}

void JobPlan::AddCheck(size_t owner, const TreeEntry& seen, const ManifestEntry& recorded, bool judge,
                       const StorePaths* trials) {
  // The order of the tests matters: a group-only entry gets a digest check even if its mode is 0,
  // and a copy is compared as a copy whatever `judge` says.
  const PieceWork work = recorded.IsGroupOnly() ? PieceWork::CheckDigest
                         : IsCopy(recorded)    ? PieceWork::CheckCopy
                         : judge               ? PieceWork::Verify
                                               : PieceWork::Detect;
  auto pieces = PiecesAgainstProtection(work, seen, recorded);
  if (judge && trials != nullptr) {
    for (auto& piece : pieces) {
      // TargetOf can be asked already, since the entries and the segment are set. A range without
      // parity gets no trial output.
      if (TargetOf(piece).parity.empty()) continue;
      piece.output = NewTemporaryNumber(*trials, OutputSuffixOf(piece.work));
      piece.writes = true;
    }
  }
  Add(owner, std::move(pieces));
}

void JobPlan::AddRepair(size_t owner, const TreeEntry& seen, const ManifestEntry& recorded, const StorePaths& store) {
  PlannedPiece piece;
  // A mode of 0 means the store holds the content itself, so the repair reads that copy instead of
  // a Vok file.
  piece.work = IsCopy(recorded) ? PieceWork::RepairFromCopy : PieceWork::Repair;
  piece.seen = &seen;
  piece.recorded = &recorded;
  // The whole file, whatever its segments: this repair is for files one Vok file protects.
  piece.segment = PlannedPiece::kWholeFile;
  // In the store, which is vok's own: nothing of the tree is ever created or overwritten.
  piece.output = NewTemporaryNumber(store, OutputSuffixOf(piece.work));
  piece.writes = true;
  Add(owner, {piece});
}

void JobPlan::AddRepairInPlace(size_t owner, const TreeEntry& seen, const ManifestEntry& recorded,
                               const StorePaths& store) {
  auto pieces = PiecesAgainstProtection(PieceWork::RepairInPlace, seen, recorded);
  for (auto& piece : pieces) {
    // Each segment gets its own temporary, so no two jobs of one file share an output.
    piece.output = NewTemporaryNumber(store, OutputSuffixOf(piece.work));
    piece.writes = true;
  }
  Add(owner, std::move(pieces));
}

void JobPlan::AddBuild(size_t owner, const TreeEntry& seen, int mode, uint32_t redundancy, const StorePaths& store) {
  const auto spans = PlanSegments(seen.size, mode);
  std::vector<PlannedPiece> pieces;
  // No spans means the file is not split, and the maximum still yields one piece. Three spans give
  // segments 0, 1 and 2, each with its own output and build settings.
  for (size_t i = 0; i < std::max<size_t>(spans.size(), 1); ++i) {
    PlannedPiece& piece = pieces.emplace_back();
    piece.work = PieceWork::Build;
    piece.seen = &seen;
    if (!spans.empty()) piece.segment = static_cast<uint32_t>(i);
    piece.output = NewTemporaryNumber(store, OutputSuffixOf(piece.work));
    piece.writes = true;
    BuildSettings build{mode, redundancy};
    if (parity::PlanLayout(spans.empty() ? seen.size : spans[i].length, redundancy)) {
      build.parity = NewTemporaryNumber(store, ".par");
      build.writesParity = true;
    }
    // The index is taken before the push, so the first build gets 0. An index stays valid when the
    // vector grows, where a pointer would not.
    piece.build = static_cast<uint32_t>(builds_.size());
    builds_.push_back(build);
  }
  Add(owner, std::move(pieces));
}

void JobPlan::AddCopyBuild(size_t owner, const TreeEntry& seen, const StorePaths& store) {
  PlannedPiece piece;
  piece.work = PieceWork::BuildCopy;
  piece.seen = &seen;
  piece.output = NewTemporaryNumber(store, OutputSuffixOf(piece.work));
  piece.writes = true;
  Add(owner, {piece});
}

// Returns false and adds nothing when no range gets parity, so `done` is never called for that
// owner.
bool JobPlan::AddParityBuild(size_t owner, const TreeEntry& seen, const ManifestEntry& recorded, uint32_t redundancy,
                             const StorePaths& store) {
  std::vector<PlannedPiece> pieces;
  for (PlannedPiece& piece : PiecesAgainstProtection(PieceWork::BuildParity, seen, recorded)) {
    const int64_t length = piece.segment == PlannedPiece::kWholeFile ? recorded.size
                                                                      : (*recorded.segments)[piece.segment].length;
    // Skipped ranges leave gaps: if segment 1 of three has no layout, the pieces are for segments
    // 0 and 2. Use a piece's segment number, not its place in the list.
    if (!parity::PlanLayout(length, redundancy)) continue;
    piece.build = static_cast<uint32_t>(builds_.size());
    builds_.push_back({recorded.protectionMode, redundancy, NewTemporaryNumber(store, ".par"), true});
    pieces.push_back(piece);
  }
  if (pieces.empty()) return false;
  Add(owner, std::move(pieces));
  return true;
}

// Fills the target in layers, later ones overriding earlier ones: the recorded range, then the
// output, then the build settings. A check or repair thus keeps the recorded parity file, while a
// build replaces it with its new temporary or clears it.
JobTarget JobPlan::TargetOf(const PlannedPiece& piece) const {
  JobTarget target;
  target.path = piece.seen->path;
  target.seenAs = IdentityOf(*piece.seen);
  if (piece.recorded != nullptr) SetRecordedRange(target, *piece.recorded, piece.segment);
  if (piece.writes) target.output = StoreName(TemporaryNameOf(piece.output, OutputSuffixOf(piece.work)));
  if (piece.work == PieceWork::BuildCopy) target.mode = 0;
  if (piece.build == PlannedPiece::kNoBuild) return target;
  const BuildSettings& build = builds_[piece.build];
  target.mode = build.mode;
  target.redundancy = build.redundancy;
  target.parity = build.writesParity ? StoreName(TemporaryNameOf(build.parity, ".par")) : std::string();
  if (piece.work != PieceWork::Build || piece.segment == PlannedPiece::kWholeFile) return target;
  // The spans are planned again rather than stored, from the same size and mode as in AddBuild;
  // the segment number is a valid index only while both calls agree.
  const auto spans = PlanSegments(piece.seen->size, build.mode);
  target.offset = spans[piece.segment].offset;
  target.length = spans[piece.segment].length;
  target.segmentName = SegmentName(target.path, piece.segment, spans.size());
  return target;
}

int64_t JobPlan::ReadSizeOf(const PlannedPiece& piece) const {
  if (piece.work == PieceWork::Build && piece.segment != PlannedPiece::kWholeFile) {
    return PlanSegments(piece.seen->size, builds_[piece.build].mode)[piece.segment].length;
  }
  if (piece.recorded == nullptr) return piece.seen->size;
  if (piece.segment != PlannedPiece::kWholeFile) return (*piece.recorded->segments)[piece.segment].length;
  // A parity build reads the recorded content, whatever the file's size now.
  return piece.work == PieceWork::BuildParity ? piece.recorded->size : piece.seen->size;
}

// Gives the first index and the number of pieces, counted in the order of adding, not of running.
// With files of three pieces and one, positions 0 to 2 all give {0, 3} and position 3 gives {3,
// 1}.
std::pair<size_t, size_t> JobPlan::FileOf(size_t at) const {
  size_t first = at;
  while (!pieces_[first].startsFile) --first;
  size_t end = at + 1;
  while (end < pieces_.size() && !pieces_[end].startsFile) ++end;
  return {first, end - first};
}

// Room for one piece per owner; files in segments need more, and the vector then grows as usual.
void JobPlan::Reserve(size_t owners) { pieces_.reserve(owners); }

// Sorts indices and leaves the pieces where they are, since FileOf needs a file's pieces adjacent.
// Sizes 5, 9, 9 give the order 1, 2, 0: equal sizes keep the order of adding. Pieces added
// afterwards would be missing from the order.
void JobPlan::LargestFirst() {
  std::vector<int64_t> sizes(pieces_.size());
  for (size_t i = 0; i < pieces_.size(); ++i) sizes[i] = ReadSizeOf(pieces_[i]);
  order_.resize(pieces_.size());
  std::iota(order_.begin(), order_.end(), uint32_t{0});
  std::stable_sort(order_.begin(), order_.end(), [&](uint32_t a, uint32_t b) { return sizes[a] > sizes[b]; });
}

// `index` is the place in the run and is mapped back to the place of adding first. Nothing here
// locks, so calls must not overlap, and each piece must be delivered exactly once or the count
// would complete a file early.
void JobPlan::Deliver(size_t index, const PieceOutcome& outcome, const FileDone& done) {
  const size_t at = order_.empty() ? index : order_[index];
  const auto [first, count] = FileOf(at);
  if (count == 1) {
    done(pieces_[at].owner, {outcome}, {&pieces_[at]});
    return;
  }
  // Room for the answers only while they come: a plan of many files waits for most of them.
  Answers& answers = answers_[first];
  if (answers.outcomes.empty()) answers.outcomes.resize(count);
  // Answers may come in any order and are stored by segment position: for a file at 4 to 6, the
  // answer of piece 5 goes to slot 1.
  answers.outcomes[at - first] = outcome;
  if (++answers.answered != count) return;
  std::vector<const PlannedPiece*> pieces;
  for (size_t i = first; i < first + count; ++i) pieces.push_back(&pieces_[i]);
  // Moved out and erased before `done` runs, so the map no longer holds the file; `answers` must
  // not be used after this.
  const Answers finished = std::move(answers);
  answers_.erase(first);
  done(pieces_[first].owner, finished.outcomes, pieces);
}

void RunPlan(const PlanSettings& settings, JobPlan& plan, const FileDone& done,
             const std::function<void(const PlannedPiece&, const PieceOutcome&)>& pieceDone,
             const std::function<void()>& tick, const std::function<bool()>& stop) {
  // Each request is made as its piece starts: a tree of many small files would hold its plan twice.
  const JobList jobs{plan.size(), [&plan](size_t index) {
                       const PlannedPiece& piece = plan.piece(index);
                       return JobRequest{plan.TargetOf(piece), KindOf(piece.work)};
                     }};
  RunJobs(
      PoolOf(settings), jobs,
      [&](size_t index, const JobAnswer& answer) {
        const PieceOutcome outcome = OutcomeOf(answer);
        // The piece is reported before Deliver, so a file's last piece is announced ahead of the
        // file itself. This callback may be empty; `done` is called without a test.
        if (pieceDone) pieceDone(plan.piece(index), outcome);
        plan.Deliver(index, outcome, done);
      },
      tick, stop);
}

// Needs at least one outcome. On equal severity the earliest stays, and the result refers into
// `outcomes`, so it lives only as long as that vector.
const PieceOutcome& WorstOutcome(const std::vector<PieceOutcome>& outcomes) {
  const PieceOutcome* worst = &outcomes.front();
  for (const auto& outcome : outcomes) {
    if (MoreSevereVerdict(worst->verdict, outcome.verdict) != worst->verdict) worst = &outcome;
  }
  return *worst;
}
