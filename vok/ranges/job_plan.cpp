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

namespace {

// The tree-relative path of a store-relative name.
std::string StoreName(const std::string& name) { return std::string(kStoreFolderName) + "/" + name; }

// The parity file of the range of `length` bytes protected by `vokFile`, relative to the tree
// root; empty when a range of that length has no parity at `redundancy`.
std::string ParityOf(const ProtectionName& vokFile, int64_t length, uint32_t redundancy) {
  if (!parity::PlanLayout(length, redundancy)) return {};
  const std::string name = ParityNameOf(vokFile);
  return name.empty() ? name : StoreName(name);
}

// Whether the recorded protection is a copy of the file in the store.
bool IsCopy(const ManifestEntry& recorded) { return recorded.protectionMode == 0; }

// The pieces of `work` on the file at `path` against its recorded protection: one per segment
// of a file in segments, else one.
std::vector<PlannedPiece> PiecesAgainstProtection(PieceWork work, const std::string& path, const ManifestEntry& recorded) {
  PlannedPiece piece;
  piece.work = work;
  piece.mode = recorded.protectionMode;
  piece.path = path;
  if (!recorded.segments) {
    piece.protection = StoreName(recorded.protection.Text());
    piece.expectedDigest = recorded.digest;
    piece.parity = ParityOf(recorded.protection, recorded.size, recorded.redundancy);
    return {piece};
  }
  const auto& segments = *recorded.segments;
  std::vector<PlannedPiece> pieces;
  for (size_t i = 0; i < segments.size(); ++i) {
    piece.protection = StoreName(segments[i].protection.Text());
    piece.expectedDigest = segments[i].digest;
    piece.offset = segments[i].offset;
    piece.length = segments[i].length;
    piece.segmentName = SegmentName(path, i, segments.size());
    piece.parity = ParityOf(segments[i].protection, segments[i].length, recorded.redundancy);
    pieces.push_back(piece);
  }
  return pieces;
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
  }
  return JobKind::Verify;
}

JobRequest RequestOf(const PlannedPiece& piece) { return JobRequest{piece, KindOf(piece.work)}; }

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
    if (read.ec == std::errc() && seconds > 0 && static_cast<double>(seconds) <= kLongestDurationSeconds) {
      pool.stallLimit = std::chrono::seconds(seconds);
    }
  }
  return pool;
}

}  // namespace

void JobPlan::Add(size_t owner, int64_t size, std::vector<PlannedPiece> pieces, std::optional<FileIdentity> seenAs) {
  File file;
  file.owner = owner;
  for (size_t i = 0; i < pieces.size(); ++i) {
    pieces[i].owner = owner;
    pieces[i].seenAs = seenAs;
    file.pieceIndex.push_back(pieces_.size());
    sizes_.push_back(pieces[i].length >= 0 ? pieces[i].length : size);
    fileOf_.push_back(files_.size());
    slotInFile_.push_back(i);
    pieces_.push_back(std::move(pieces[i]));
  }
  files_.push_back(std::move(file));
}

void JobPlan::AddCheck(size_t owner, const std::string& path, const ManifestEntry& recorded, int64_t size,
                       bool judge, const StorePaths* trials, std::optional<FileIdentity> seenAs) {
  const PieceWork work = IsCopy(recorded) ? PieceWork::CheckCopy : judge ? PieceWork::Verify : PieceWork::Detect;
  auto pieces = PiecesAgainstProtection(work, path, recorded);
  if (judge && trials != nullptr) {
    for (auto& piece : pieces) {
      if (!piece.parity.empty()) piece.output = StoreName(NewTemporaryName(*trials, ".trial"));
    }
  }
  Add(owner, size, std::move(pieces), seenAs);
}

void JobPlan::AddRepair(size_t owner, const std::string& path, const ManifestEntry& recorded, int64_t size,
                        const StorePaths& store, std::optional<FileIdentity> seenAs) {
  // The whole file, whatever its segments: this repair is for files one Vok file protects.
  ManifestEntry whole = recorded;
  whole.segments = nullptr;
  auto pieces = PiecesAgainstProtection(IsCopy(recorded) ? PieceWork::RepairFromCopy : PieceWork::Repair, path, whole);
  // In the store, which is vok's own: nothing of the tree is ever created or overwritten.
  for (auto& piece : pieces) piece.output = StoreName(NewTemporaryName(store, ".repair"));
  Add(owner, size, std::move(pieces), seenAs);
}

void JobPlan::AddRepairInPlace(size_t owner, const std::string& path, const ManifestEntry& recorded, int64_t size,
                               const StorePaths& store, std::optional<FileIdentity> seenAs) {
  auto pieces = PiecesAgainstProtection(PieceWork::RepairInPlace, path, recorded);
  for (auto& piece : pieces) piece.output = StoreName(NewTemporaryName(store, ".blocks"));
  Add(owner, size, std::move(pieces), seenAs);
}

void JobPlan::AddBuild(size_t owner, const std::string& path, int64_t size, int mode, uint32_t redundancy,
                       const StorePaths& store, std::optional<FileIdentity> seenAs) {
  PlannedPiece piece;
  piece.work = PieceWork::Build;
  piece.mode = mode;
  piece.path = path;
  piece.redundancy = redundancy;
  const auto parityFor = [&](int64_t length) {
    return parity::PlanLayout(length, redundancy) ? StoreName(NewTemporaryName(store, ".par")) : std::string();
  };
  const auto spans = PlanSegments(size, mode);
  if (spans.empty()) {
    piece.output = StoreName(NewTemporaryName(store, ".vok"));
    piece.parity = parityFor(size);
    Add(owner, size, {piece}, seenAs);
    return;
  }
  std::vector<PlannedPiece> pieces;
  for (size_t i = 0; i < spans.size(); ++i) {
    piece.output = StoreName(NewTemporaryName(store, ".vok"));
    piece.parity = parityFor(spans[i].length);
    piece.offset = spans[i].offset;
    piece.length = spans[i].length;
    piece.segmentName = SegmentName(path, i, spans.size());
    pieces.push_back(piece);
  }
  Add(owner, size, std::move(pieces), seenAs);
}

void JobPlan::AddCopyBuild(size_t owner, const std::string& path, int64_t size, const StorePaths& store,
                           std::optional<FileIdentity> seenAs) {
  PlannedPiece piece;
  piece.work = PieceWork::BuildCopy;
  piece.mode = 0;
  piece.path = path;
  piece.output = StoreName(NewTemporaryName(store, ".copy"));
  Add(owner, size, {piece}, seenAs);
}

bool JobPlan::AddParityBuild(size_t owner, const std::string& path, const ManifestEntry& recorded, uint32_t redundancy,
                             const StorePaths& store, std::optional<FileIdentity> seenAs) {
  std::vector<PlannedPiece> pieces;
  for (PlannedPiece& piece : PiecesAgainstProtection(PieceWork::BuildParity, path, recorded)) {
    const int64_t length = piece.length >= 0 ? piece.length : recorded.size;
    if (!parity::PlanLayout(length, redundancy)) continue;
    piece.parity = StoreName(NewTemporaryName(store, ".par"));
    piece.redundancy = redundancy;
    pieces.push_back(std::move(piece));
  }
  if (pieces.empty()) return false;
  Add(owner, recorded.size, std::move(pieces), seenAs);
  return true;
}

void JobPlan::Reserve(size_t owners) {
  files_.reserve(owners);
  pieces_.reserve(owners);
  sizes_.reserve(owners);
  fileOf_.reserve(owners);
  slotInFile_.reserve(owners);
}

void JobPlan::LargestFirst() {
  std::vector<size_t> order(pieces_.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return sizes_[a] > sizes_[b]; });
  // Put in order where they are, cycle by cycle of the permutation: a second list of pieces
  // would hold a plan of many small files twice.
  for (size_t start = 0; start < order.size(); ++start) {
    if (order[start] == start) continue;
    size_t at = start;
    PlannedPiece piece = std::move(pieces_[start]);
    const int64_t size = sizes_[start];
    const size_t fileOf = fileOf_[start];
    const size_t slotInFile = slotInFile_[start];
    while (order[at] != start) {
      const size_t from = order[at];
      pieces_[at] = std::move(pieces_[from]);
      sizes_[at] = sizes_[from];
      fileOf_[at] = fileOf_[from];
      slotInFile_[at] = slotInFile_[from];
      order[at] = at;
      at = from;
    }
    pieces_[at] = std::move(piece);
    sizes_[at] = size;
    fileOf_[at] = fileOf;
    slotInFile_[at] = slotInFile;
    order[at] = at;
  }
  for (size_t i = 0; i < pieces_.size(); ++i) files_[fileOf_[i]].pieceIndex[slotInFile_[i]] = i;
}

void JobPlan::Deliver(size_t index, const PieceOutcome& outcome, const FileDone& done) {
  File& file = files_[fileOf_[index]];
  // Room for the answers only once the first comes: a plan of many files waits for most of them.
  if (file.outcomes.empty()) file.outcomes.resize(file.pieceIndex.size());
  file.outcomes[slotInFile_[index]] = outcome;
  if (++file.answered != file.pieceIndex.size()) return;
  std::vector<const PlannedPiece*> pieces;
  for (const size_t i : file.pieceIndex) pieces.push_back(&pieces_[i]);
  done(file.owner, file.outcomes, pieces);
  // A large tree has many files: what is done with is not kept.
  file.outcomes = std::vector<PieceOutcome>();
}

void RunPlan(const PlanSettings& settings, JobPlan& plan, const FileDone& done,
             const std::function<void(const PlannedPiece&, const PieceOutcome&)>& pieceDone,
             const std::function<void()>& tick, const std::function<bool()>& stop) {
  // Each request is made as its piece starts: a tree of many small files would hold its plan twice.
  const JobList jobs{plan.pieces().size(), [&plan](size_t index) { return RequestOf(plan.pieces()[index]); }};
  RunJobs(
      PoolOf(settings), jobs,
      [&](size_t index, const JobAnswer& answer) {
        const PieceOutcome outcome = OutcomeOf(answer);
        if (pieceDone) pieceDone(plan.pieces()[index], outcome);
        plan.Deliver(index, outcome, done);
      },
      tick, stop);
}

const PieceOutcome& WorstOutcome(const std::vector<PieceOutcome>& outcomes) {
  const PieceOutcome* worst = &outcomes.front();
  for (const auto& outcome : outcomes) {
    if (MoreSevereVerdict(worst->verdict, outcome.verdict) != worst->verdict) worst = &outcome;
  }
  return *worst;
}
