#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "vok/commands/command_context.h"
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

}  // namespace

void CheckContent(CommandContext& context, std::vector<Item*> items, bool reportAsFound, bool judge) {
  const StorePaths& store = context.store.paths();
  Manifest& manifest = context.store.manifest();
  Report& report = context.report;
  JobPlan plan;
  std::vector<Item*> copies;
  uint64_t bytesTotal = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    const ManifestEntry& recorded = manifest.entries.at(items[i]->seen.path);
    bytesTotal += static_cast<uint64_t>(items[i]->seen.size);
    if (recorded.protectionMode == 0) {
      copies.push_back(items[i]);
      continue;
    }
    plan.AddCheck(i, items[i]->seen.path, recorded, items[i]->seen.size, judge, &store, IdentityOf(items[i]->seen));
  }
  uint64_t filesDone = 0;
  uint64_t bytesDone = 0;
  const auto record = [&](Item& item, FileClass verdict, const std::string& message) {
    ManifestEntry& recorded = manifest.entries.at(item.seen.path);
    if (verdict != FileClass::Unreadable && !context.SameStat(item.seen.path, item.seen)) {
      verdict = FileClass::ChangedDuringCheck;
    }
    item.fileClass = verdict;
    item.message = message;
    item.checked = true;
    if (verdict != FileClass::Unreadable) report.CountBytes(static_cast<uint64_t>(item.seen.size), 0);
    // A file that could not be read keeps that verdict for later runs, but was not verified.
    if (verdict != FileClass::ChangedDuringCheck) {
      recorded.verdict = ClassWord(verdict);
      if (verdict != FileClass::Unreadable) recorded.checkedAt = NowSeconds();
      context.store.MarkChanged();
    }
    if (reportAsFound) context.ReportItem(item, item.fileClass, context.NoteFor(item.seen.path));
    ++filesDone;
    // A file in segments has counted its bytes segment by segment as they were checked.
    if (!manifest.entries.at(item.seen.path).segments) bytesDone += static_cast<uint64_t>(item.seen.size);
    report.Progress(filesDone, items.size(), bytesDone, bytesTotal, item.seen.path);
  };
  const double seconds = context.budget.seconds;
  // A time budget keeps the caller's order (the known bad, then those verified longest ago):
  // what it leaves out must be what matters least.
  if (seconds <= 0) plan.LargestFirst();
  const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
  const auto outOfTime = [&] { return seconds > 0 && Clock::now() > deadline; };
  // Files too small for a Vok file are checked here against their copy, on a thread of
  // their own while the plan checks the others.
  // Kept small: a tree of many small files has one of these per file.
  struct CopyCheck {
    const ManifestEntry* recorded = nullptr;  // read by the thread, never written meanwhile
    bool done = false;
    bool readable = false;
    bool changed = false;      // the name led to another file than the walk saw
    bool fileMatches = false;  // the file's digest is the recorded one
    bool copyIntact = false;   // the copy's digest is the recorded one
    SparseText error;
    std::unique_ptr<std::vector<engine::ByteRange>> unreadable;  // places of the file read as zeros
  };
  std::vector<CopyCheck> copyChecks(copies.size());
  for (size_t i = 0; i < copies.size(); ++i) copyChecks[i].recorded = &manifest.entries.at(copies[i]->seen.path);
  std::thread copyThread([&store, &copies, &copyChecks, &outOfTime] {
    for (size_t i = 0; i < copies.size(); ++i) {
      if (outOfTime()) break;
      CopyCheck& check = copyChecks[i];
      std::string error;
      std::vector<engine::ByteRange> unreadable;
      const std::string shown = store.InTree(copies[i]->seen.path);
      FileHandle file = kNoFile;
      const SeenOpen opened = OpenSeenFile(SeenFileOf(store.root, copies[i]->seen), shown, file, error);
      check.changed = opened == SeenOpen::Changed;
      std::optional<std::string> fileDigest;
      if (opened == SeenOpen::Opened) {
        fileDigest = DigestReadingThrough(file, shown, unreadable, error);
        CloseFileHandle(file);
      }
      check.error = std::move(error);
      check.readable = fileDigest.has_value();
      if (!unreadable.empty()) check.unreadable = std::make_unique<std::vector<engine::ByteRange>>(std::move(unreadable));
      if (check.readable) {
        std::string copyError;
        const auto copyDigest = DigestOfFile(store.InStore(check.recorded->protection), copyError);
        // Zeros read in place of a sector the disk cannot give back are damage even where they match.
        check.fileMatches = *fileDigest == check.recorded->digest && check.unreadable == nullptr;
        check.copyIntact = copyDigest && *copyDigest == check.recorded->digest;
      }
      check.done = true;
    }
  });
  RunPlan(
      context.Plan(), plan,
      [&](size_t owner, const std::vector<PieceOutcome>& outcomes, const auto&) {
        const PieceOutcome& worst = WorstOutcome(outcomes);
        bool unreadablePlaces = false;
        for (const PieceOutcome& outcome : outcomes) {
          context.NoteUnreadable(items[owner]->seen.path, outcome.unreadable);
          unreadablePlaces = unreadablePlaces || !outcome.unreadable.empty();
        }
        FileClass verdict = ClassOfCheck(worst.verdict);
        // A place that held zeros checks out as zeros, but a sector the disk cannot give back is
        // damage all the same: its repair writes it anew.
        if (unreadablePlaces && verdict == FileClass::Intact) {
          verdict = FileClass::Damaged;
        }
        if (std::any_of(outcomes.begin(), outcomes.end(),
                        [](const PieceOutcome& each) { return each.fault == PieceFault::Changed; })) {
          verdict = FileClass::ChangedDuringCheck;
        }
        record(*items[owner], verdict, verdict == FileClass::Unreadable ? worst.message : std::string());
      },
      [&](const PlannedPiece& piece, const PieceOutcome&) {
        if (piece.length >= 0) {
          bytesDone += static_cast<uint64_t>(piece.length);
          report.Progress(filesDone, items.size(), bytesDone, bytesTotal);
        }
      },
      [&] { context.store.SaveNowAndThen(); }, outOfTime);
  copyThread.join();
  for (size_t i = 0; i < copies.size(); ++i) {
    const CopyCheck& check = copyChecks[i];
    if (!check.done) continue;
    if (check.unreadable != nullptr) {
      std::vector<std::pair<int64_t, int64_t>> places;
      for (const auto& range : *check.unreadable) places.emplace_back(range.offset, range.length);
      context.NoteUnreadable(copies[i]->seen.path, places);
    }
    if (check.changed) {
      record(*copies[i], FileClass::ChangedDuringCheck, "");
    } else if (!check.readable) {
      record(*copies[i], FileClass::Unreadable, check.error.str());
    } else if (check.fileMatches) {
      record(*copies[i], check.copyIntact ? FileClass::Intact : FileClass::ProtectionDamaged, "");
    } else {
      record(*copies[i], check.copyIntact ? FileClass::Damaged : FileClass::BeyondRepair, "");
    }
  }
}
