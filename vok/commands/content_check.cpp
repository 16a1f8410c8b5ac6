#include <algorithm>
#include <chrono>
#include <map>
#include <optional>

#include "vok/commands/command_context.h"
#include "vok/content_sources.h"
#include "vok/ranges/ranges.h"
#include "vok/tree_reads.h"

namespace {

using Clock = std::chrono::steady_clock;

// The class of a file whose check found `verdict`; a check that could not judge it leaves it unreadable.
FileClass ClassOfCheck(JobVerdict verdict) {
  switch (verdict) {
    case JobVerdict::Intact: return FileClass::Intact;
    case JobVerdict::Damaged: return FileClass::Damaged;
    case JobVerdict::BeyondRepair: return FileClass::BeyondRepair;
    case JobVerdict::ProtectionDamaged: return FileClass::ProtectionDamaged;
    case JobVerdict::Failed:
    case JobVerdict::TooSmall: break;
  }
  return FileClass::Unreadable;
}

// The class that the outcomes of a file's pieces give it.
FileClass ClassOfOutcomes(const std::vector<PieceOutcome>& outcomes) {
  FileClass found = ClassOfCheck(WorstOutcome(outcomes).verdict);
  // A place that held zeros checks out as zeros, but a sector the disk cannot give back is
  // damage all the same: its repair writes it anew.
  const bool unreadablePlaces = std::any_of(outcomes.begin(), outcomes.end(),
                                            [](const PieceOutcome& each) { return !each.unreadable.empty(); });
  if (unreadablePlaces && found == FileClass::Intact) found = FileClass::Damaged;
  if (std::any_of(outcomes.begin(), outcomes.end(),
                  [](const PieceOutcome& each) { return each.fault == PieceFault::Changed; })) {
    found = FileClass::ChangedDuringCheck;
  }
  return found;
}

// What the check of a file against its copy found, kept until the others are recorded.
// Kept small: a tree of many small files has one of these per file.
struct CopyFinding {
  size_t owner = 0;
  FileClass found = FileClass::Unreadable;
  SparseText message;
};

// One run of CheckContent: the plan of its checks, the verdicts recorded and the progress counted.
class ContentCheck {
 public:
  ContentCheck(CommandContext& context, std::vector<Item*> items, bool reportAsFound)
      : context_(context), items_(std::move(items)), reportAsFound_(reportAsFound) {}

  // Plans the check of every item against its protection, a Vok file or a copy.
  void PlanChecks(bool judge);
  // Runs the checks within the budget's time, recording each file's verdict as its check ends;
  // the files checked against a copy are recorded after the others, in the caller's order.
  void Run();

 private:
  void FileChecked(size_t owner, const std::vector<PieceOutcome>& outcomes, const PlannedPiece& first);
  void PieceChecked(const PlannedPiece& piece);
  void RecordCopies();
  void Record(Item& item, FileClass verdict, const std::string& message);

  // Why the file's group cannot rebuild it as the tree stands; empty when it can.
  std::string GroupRefusal(const ManifestEntry& recorded);
  // What is wrong with the file of group `number`, read whole once per run; empty when sound.
  const std::string& GroupProblem(uint64_t number);

  CommandContext& context_;
  const std::vector<Item*> items_;
  const bool reportAsFound_;
  std::optional<TreeLayerSource> layer_;  // made at the first file that needs it
  std::map<uint64_t, std::string> groupProblems_;  // by group, once read
  JobPlan plan_;
  uint64_t filesDone_ = 0;
  uint64_t bytesDone_ = 0;
  uint64_t bytesTotal_ = 0;
  std::vector<CopyFinding> copyFindings_;
};

void ContentCheck::PlanChecks(bool judge) {
  const Manifest& manifest = context_.store.manifest();
  plan_.Reserve(items_.size());
  for (size_t i = 0; i < items_.size(); ++i) {
    const TreeEntry& seen = items_[i]->seen;
    bytesTotal_ += static_cast<uint64_t>(seen.size);
    plan_.AddCheck(i, seen, manifest.entries.at(seen.path), judge, &context_.store.paths());
  }
}

void ContentCheck::Run() {
  const double seconds = context_.budget.seconds;
  // A time budget keeps the caller's order (the known bad, then those verified longest ago):
  // what it leaves out must be what matters least.
  if (seconds <= 0) plan_.LargestFirst();
  const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
  RunPlan(
      context_.Plan(), plan_,
      [&](size_t owner, const std::vector<PieceOutcome>& outcomes, const std::vector<const PlannedPiece*>& pieces) {
        FileChecked(owner, outcomes, *pieces.front());
      },
      [&](const PlannedPiece& piece, const PieceOutcome&) { PieceChecked(piece); },
      [&] { context_.store.SaveNowAndThen(); }, [&] { return seconds > 0 && Clock::now() > deadline; });
  RecordCopies();
}

void ContentCheck::FileChecked(size_t owner, const std::vector<PieceOutcome>& outcomes, const PlannedPiece& first) {
  const std::string& path = items_[owner]->seen.path;
  for (const PieceOutcome& outcome : outcomes) context_.NoteUnreadable(path, outcome.unreadable);
  const FileClass found = ClassOfOutcomes(outcomes);
  const std::string message = found == FileClass::Unreadable ? WorstOutcome(outcomes).message : std::string();
  // The lines of the files checked against a copy keep the caller's order, after the others.
  if (first.work == PieceWork::CheckCopy || first.work == PieceWork::CheckDigest) {
    CopyFinding finding;
    finding.owner = owner;
    finding.found = found;
    finding.message = message;
    copyFindings_.push_back(std::move(finding));
    return;
  }
  Record(*items_[owner], found, message);
}

void ContentCheck::PieceChecked(const PlannedPiece& piece) {
  // A whole file counts its bytes once it is checked.
  if (piece.segment == PlannedPiece::kWholeFile) return;
  bytesDone_ += static_cast<uint64_t>(plan_.TargetOf(piece).length);
  context_.report.Progress(filesDone_, items_.size(), bytesDone_, bytesTotal_);
}

void ContentCheck::RecordCopies() {
  std::sort(copyFindings_.begin(), copyFindings_.end(),
            [](const CopyFinding& a, const CopyFinding& b) { return a.owner < b.owner; });
  for (const CopyFinding& finding : copyFindings_) Record(*items_[finding.owner], finding.found, finding.message.str());
  copyFindings_.clear();
}

const std::string& ContentCheck::GroupProblem(uint64_t number) {
  const auto found = groupProblems_.find(number);
  if (found != groupProblems_.end()) return found->second;
  return groupProblems_[number] = GroupFileProblem(context_.store.paths().InStore(GroupFileName(number)));
}

std::string ContentCheck::GroupRefusal(const ManifestEntry& recorded) {
  if (!layer_) layer_.emplace(context_.store.paths(), context_.store.manifest());
  return layer_->RebuildRefusal(recorded);
}

void ContentCheck::Record(Item& item, FileClass verdict, const std::string& message) {
  Manifest& manifest = context_.store.manifest();
  ManifestEntry& recorded = manifest.entries.at(item.seen.path);
  if (verdict != FileClass::Unreadable && !context_.SameStat(item.seen.path, item.seen)) {
    verdict = FileClass::ChangedDuringCheck;
  }
  std::string why = message;
  // Damage past what the file's own protection mends is still repairable while its group
  // holds enough of the others.
  if (verdict == FileClass::BeyondRepair && recorded.groupNumber != 0 && GroupRefusal(recorded).empty()) {
    verdict = FileClass::Damaged;
    why = "beyond what its own protection mends; its group can rebuild it";
  }
  // The group is part of the file's protection: damaged, it is renewed like a Vok file.
  if (verdict == FileClass::Intact && recorded.groupNumber != 0 && !GroupProblem(recorded.groupNumber).empty()) {
    verdict = FileClass::ProtectionDamaged;
    why = "its group's file is damaged (" + GroupProblem(recorded.groupNumber) + ")";
  }
  // A file its group alone protects is damaged while the group can rebuild it.
  if (verdict == FileClass::Damaged && recorded.IsGroupOnly()) {
    const std::string refusal = GroupRefusal(recorded);
    if (!refusal.empty()) {
      verdict = FileClass::BeyondRepair;
      why = "not repairable: " + refusal;
    }
  }
  item.fileClass = verdict;
  item.message = why;
  item.checked = true;
  if (verdict != FileClass::Unreadable) context_.report.CountBytes(static_cast<uint64_t>(item.seen.size), 0);
  // A file that could not be read keeps that verdict for later runs, but was not verified.
  if (verdict != FileClass::ChangedDuringCheck) {
    recorded.verdict = ClassWord(verdict);
    if (verdict != FileClass::Unreadable) recorded.checkedAt = NowSeconds();
    context_.store.MarkChanged();
  }
  if (reportAsFound_) context_.ReportItem(item, item.fileClass, context_.NoteFor(item.seen.path));
  ++filesDone_;
  // A file in segments has counted its bytes segment by segment as they were checked.
  if (!recorded.segments) bytesDone_ += static_cast<uint64_t>(item.seen.size);
  context_.report.Progress(filesDone_, items_.size(), bytesDone_, bytesTotal_, item.seen.path);
}

}  // namespace

void CheckContent(CommandContext& context, std::vector<Item*> items, bool reportAsFound, bool judge) {
  ContentCheck check(context, std::move(items), reportAsFound);
  check.PlanChecks(judge);
  check.Run();
}
