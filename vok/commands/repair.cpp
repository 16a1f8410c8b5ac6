#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "platform/atomic_replace.h"
#include "platform/tree_access.h"
#include "platform/tree_walk.h"
#include "vok/backups.h"
#include "vok/commands/command_context.h"
#include "vok/ranges/ranges.h"
#include "vok/file_ops.h"
#include "vok/tree_reads.h"
#include "vok/undo.h"

namespace {

// What only repair takes on its command line.
struct RepairOptions final : OwnOptions {
  bool dryRun = false;
  bool backupInStore = false;

  void AddTo(CLI::App& command, SharedOptionLine& shared) override {
    shared.AddJobs(command);
    shared.AddOutputAndStore(command);
    command.add_flag("--dry-run", dryRun, "say what would be repaired, change nothing");
    command.add_flag("--backup-in-store", backupInStore,
                     "keep damaged originals in the store instead of beside the file");
  }

  // Nothing that only reads needs to write the store.
  void Adjust(StorePolicy& policy) const override { policy.mayReadOnly = dryRun; }
};

// The line of a file that something else wrote, renamed or linked while its repair wrote it in
// place, given what became of the repair's undo journal.
std::string ChangedWhileRepaired(const std::string& journalNote) {
  return "changed while it was repaired (written, renamed or linked); it keeps its new time, and " + journalNote;
}

// How putting a verified repair in the place of a damaged file went.
enum class SwapVerdict {
  Swapped,           // the repair is in place, the damaged original kept as `backup`
  ChangedMeanwhile,  // the file or its name changed since the check: nothing of it was replaced
  Failed,            // `error` says why
};

struct SwapResult {
  SwapVerdict verdict = SwapVerdict::Failed;
  std::string backup;  // tree-relative
  std::string error;
};

// The folder part of a tree-relative path ("" at the root).
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// True when `entry` is the file as the walk saw it, before the check: identity, size, both times.
bool AsSeen(const TreeEntry& entry, const TreeEntry& seen) {
  return IsCheckedFile(entry, CheckedFileOf(seen)) && entry.changedNs == seen.changedNs;
}

// The checked file reached again: its folder held, the file open.
struct CheckedPlace {
  NameInFolder at;
  FileHandle file = kNoFile;

  CheckedPlace() = default;
  CheckedPlace(const CheckedPlace&) = delete;
  CheckedPlace& operator=(const CheckedPlace&) = delete;
  ~CheckedPlace() { Close(); }
  // Lets the file go (Windows renames no file that is held open without leave to).
  void Close() {
    if (file != kNoFile) CloseFileHandle(file);
    file = kNoFile;
  }
};

// Opens the checked file again beneath the tree's root, following no link, and proves it is the
// file the walk saw and the check read; false when it is not (it changed during the check).
bool ReopenChecked(const StorePaths& store, const TreeEntry& seen, FileAccess access, CheckedPlace& place) {
  std::string error;
  place.at = OpenParentBeneath(store.root, seen.path, error);
  if (!place.at.folder.valid()) return false;
  place.file = OpenFileIn(place.at.folder, place.at.name, access, error);
  TreeEntry now;
  return place.file != kNoFile && DescribeOpenFile(place.file, now) && AsSeen(now, seen);
}

// A new file of vok's, in the store's temporaries or beside the file checked.
struct Temporary {
  HeldFolder own;
  const HeldFolder* folder = nullptr;
  std::string name;
  std::string place;  // tree-relative
  FileHandle file = kNoFile;

  ~Temporary() {
    if (file != kNoFile) CloseFileHandle(file);
  }
};

// Creates a temporary in the store's temporaries, or with `beside`, beside the file (recorded
// first, so that a killed run's is deleted), on the file's own file system.
bool CreateTemporary(const StorePaths& store, const CheckedPlace& checked, const std::string& path, bool beside,
                     Temporary& temporary, std::string& error) {
  if (beside) {
    if (!RecordOutsideTemporary(store, path, temporary.place, error)) return false;
    temporary.folder = &checked.at.folder;
  } else {
    temporary.place = std::string(kStoreFolderName) + "/" + NewTemporaryName(store, ".damaged");
    temporary.own = OpenFolderBeneath(store.root, std::string(kStoreFolderName) + "/tmp", error);
    if (!temporary.own.valid()) return false;
    temporary.folder = &temporary.own;
  }
  temporary.name = NameOf(temporary.place);
  temporary.file = CreateFileIn(*temporary.folder, temporary.name, error);
  return temporary.file != kNoFile;
}

// Copies the open file `from` into the open file `to`, reading on past the places its disk
// cannot give back (zeros in the copy); whole blocks of zeros but the last stay holes.
bool CopyThrough(FileHandle from, const std::string& shown, FileHandle to, std::string& error) {
  MediaReader reader(shown);
  std::vector<char> buffer(1 << 20);
  const int64_t block = AllocationBlockSize(to);
  const int64_t size = SizeOfFile(from);
  for (int64_t at = 0;;) {
    const int64_t got = reader.Read(from, at, buffer.data(), static_cast<int64_t>(buffer.size()));
    if (got < 0) {
      error = reader.error();
      return false;
    }
    if (got == 0) break;
    for (int64_t done = 0; done < got;) {
      const int64_t length = std::min(block, got - done);
      const char* bytes = buffer.data() + done;
      const bool last = at + done + length >= size;
      if (last || std::any_of(bytes, bytes + length, [](char byte) { return byte != 0; })) {
        if (!WriteOutputAt(to, at + done, bytes, static_cast<size_t>(length), error)) return false;
      }
      done += length;
    }
    at += got;
  }
  if (!FlushFileToDisk(to)) {
    error = "cannot flush the copy of " + shown;
    return false;
  }
  return true;
}

// Keeps a copy of the checked file, read through `checked.file`, under the first free name of
// `names` (each recorded before it is taken); the name, or "" with `error` set.
std::string KeepCopy(CommandContext& context, const Item& item, const CheckedPlace& checked,
                     const std::vector<std::string>& names, std::string& error) {
  const StorePaths& store = context.store.paths();
  const bool inStore = names.front().compare(0, std::string(kStoreFolderName).size() + 1,
                                             std::string(kStoreFolderName) + "/") == 0;
  Temporary copy;
  if (!CreateTemporary(store, checked, item.seen.path, !inStore && item.seen.device != context.store.device(), copy,
                       error) ||
      !CopyThrough(checked.file, DisplayPath(item.seen.path), copy.file, error)) {
    if (copy.file != kNoFile) RemoveIn(*copy.folder, copy.name, error);
    return {};
  }
  TreeEntry made;
  DescribeOpenFile(copy.file, made);
  CloseFileHandle(copy.file);
  copy.file = kNoFile;
  const std::string placed = PlaceBackup(store, *copy.folder, copy.name, made.device, made.inode, names, error);
  std::string ignored;
  if (placed.empty()) RemoveIn(*copy.folder, copy.name, ignored);
  return placed;
}

// Removes the backup copy `name` again, if it is still the file `made` recorded.
void RemoveBackupCopy(const StorePaths& store, const std::string& name) {
  std::string ignored;
  const NameInFolder at = OpenParentBeneath(store.root, name, ignored);
  if (at.folder.valid()) RemoveIn(at.folder, at.name, ignored);
}

// The backup names not taken yet of the file, in the order they are tried.
std::vector<std::string> FreeBackupNames(CommandContext& context, const std::string& path) {
  const StorePaths& store = context.store.paths();
  std::vector<std::string> names = BackupCandidates(store, path, context.Own<RepairOptions>().backupInStore);
  std::erase_if(names, [&](const std::string& name) {
    std::string error;
    const NameInFolder at = OpenParentBeneath(store.root, name, error);
    return !at.folder.valid() || DescribeIn(at.folder, at.name, error) || !error.empty();
  });
  if (names.empty()) names = BackupCandidates(store, path, true);
  return names;
}

// Makes the repair ready to swap in: in the store's temporaries where they are on the file's
// file system (the repair itself), else copied beside the file; given the original's owner,
// attributes, time and mode through its descriptor and flushed. `made` is its identity.
bool PrepareRepair(CommandContext& context, const Item& item, const std::string& repaired, const CheckedPlace& checked,
                   Temporary& temporary, TreeEntry& made, std::string& error) {
  const StorePaths& store = context.store.paths();
  if (item.seen.device != context.store.device()) {
    // A file system entered across a mount point: a rename from the store cannot reach it.
    if (!CreateTemporary(store, checked, item.seen.path, true, temporary, error)) return false;
    const FileHandle source = OpenRegularFileByUtf8Path(repaired.c_str(), FileAccess::ReadDenyWrite);
    const bool copied = source != kNoFile && CopyThrough(source, repaired, temporary.file, error);
    if (source != kNoFile) CloseFileHandle(source);
    if (!copied) {
      if (error.empty()) error = "cannot read " + repaired;
      return false;
    }
  } else {
    temporary.place = std::string(kStoreFolderName) + "/tmp/" + NameOf(repaired);
    temporary.name = NameOf(repaired);
    temporary.own = OpenFolderBeneath(store.root, std::string(kStoreFolderName) + "/tmp", error);
    temporary.folder = &temporary.own;
    if (!temporary.own.valid()) return false;
    temporary.file = OpenFileIn(temporary.own, temporary.name, FileAccess::ReadWriteShared, error);
    if (temporary.file == kNoFile) return false;
  }
  // The owner first: a change of owner clears set-user-ID bits.
  if (!CopyOwnerAndAttributesOf(checked.file, temporary.file, error) ||
      !SetTimeAndModeOf(temporary.file, item.seen.modifiedNs, item.seen.mode, error))
    return false;
  if (!FlushFileToDisk(temporary.file) || !DescribeOpenFile(temporary.file, made)) {
    error = "cannot flush the repair of " + DisplayPath(item.seen.path);
    return false;
  }
  CloseFileHandle(temporary.file);
  temporary.file = kNoFile;
  return true;
}

std::optional<TreeEntry> Look(const HeldFolder& folder, const std::string& name) {
  std::string ignored;
  return DescribeIn(folder, name, ignored);
}

// A proof that the checked file's name still leads to it, for the moment before a write.
std::function<bool()> StillNamed(const CheckedPlace& checked, const TreeEntry& seen) {
  return [&checked, &seen] {
    const auto named = Look(checked.at.folder, checked.at.name);
    return named && AsSeen(*named, seen);
  };
}

// Where the system has no exchange: the damaged original is kept first (a second name of it,
// or a copy; `kept` when one was made already), then its name is proven to lead to it still,
// and the repair is renamed over it.
// A save landing between that proof and the rename is replaced: the window vok(1) names.
SwapResult SwapByRename(CommandContext& context, const Item& item, CheckedPlace& checked, Temporary& temporary,
                        const TreeEntry& made, const std::vector<std::string>& names, const std::string& kept) {
  const StorePaths& store = context.store.paths();
  const CheckedFile original = CheckedFileOf(item.seen);
  SwapResult result;
  const std::string& first = names.front();
  const bool linkable = FolderOf(first) == FolderOf(item.seen.path);
  if (!kept.empty()) {
    result.backup = kept;
  } else if (linkable && RecordBackup(store, first, original.device, original.inode, result.error) &&
      LinkIn(checked.at.folder, checked.at.name, NameOf(first), result.error)) {
    result.backup = first;
  } else if (ReopenChecked(store, item.seen, FileAccess::ReadDenyWrite, checked)) {
    // No second name here (a file system without hard links, or the store's folder of backups).
    result.backup = KeepCopy(context, item, checked, names, result.error);
    checked.Close();
    if (result.backup.empty()) return result;
  } else {
    result.verdict = SwapVerdict::ChangedMeanwhile;
    return result;
  }
  const auto now = Look(checked.at.folder, checked.at.name);
  if (!now || !IsCheckedFile(*now, original)) {
    // The backup stays: it may be all that is left of the file as it was checked.
    result.verdict = SwapVerdict::ChangedMeanwhile;
    return result;
  }
  if (!RenameBetween(*temporary.folder, temporary.name, checked.at.folder, checked.at.name, result.error)) return result;
  FlushFolder(checked.at.folder);
  const auto placed = Look(checked.at.folder, checked.at.name);
  result.verdict = placed && SameFile(*placed, made) ? SwapVerdict::Swapped : SwapVerdict::ChangedMeanwhile;
  return result;
}

// After an exchange: what came out must be the checked file and what went in the repair; else
// the exchange is undone, and whatever is then at the temporary that is not the repair is kept.
bool ExchangeHeld(const StorePaths& store, const Item& item, CheckedPlace& checked, Temporary& temporary,
                  const TreeEntry& made, const std::vector<std::string>& names) {
  const auto out = Look(*temporary.folder, temporary.name);
  const auto in = Look(checked.at.folder, checked.at.name);
  if (out && IsCheckedFile(*out, CheckedFileOf(item.seen)) && in && SameFile(*in, made)) return true;
  std::string error;
  ExchangeBetween(*temporary.folder, temporary.name, checked.at.folder, checked.at.name, error);
  const auto back = Look(*temporary.folder, temporary.name);
  if (back && SameFile(*back, made)) {
    RemoveIn(*temporary.folder, temporary.name, error);
  } else if (back) {
    PlaceBackup(store, *temporary.folder, temporary.name, back->device, back->inode, names, error);
  }
  return false;
}

// Puts the verified repair `repaired` (absolute, in the store's temporaries) of a file with one
// name in the file's place in one step that keeps whatever it replaces: an exchange, after
// which the file that came out must be the one checked, else it is swapped back.
SwapResult SwapRepairIn(CommandContext& context, const Item& item, const std::string& repaired) {
  const StorePaths& store = context.store.paths();
  SwapResult result;
  CheckedPlace checked;
  if (!ReopenChecked(store, item.seen, FileAccess::ReadDenyWrite, checked)) {
    result.verdict = SwapVerdict::ChangedMeanwhile;
    return result;
  }
  Temporary temporary;
  TreeEntry made;
  if (!PrepareRepair(context, item, repaired, checked, temporary, made, result.error)) {
    if (temporary.folder != nullptr) RemoveIn(*temporary.folder, temporary.name, result.error);
    return result;
  }
  std::vector<std::string> names = FreeBackupNames(context, item.seen.path);
  SwapRecord swap{item.seen.path, temporary.place, names.front(), CheckedFileOf(item.seen)};
  // A backup that cannot be reached by a rename from the file (the store's folder of backups on
  // another file system) is a copy kept before the swap; what the swap gives back then goes.
  if (!temporary.place.starts_with(std::string(kStoreFolderName) + "/") && context.Own<RepairOptions>().backupInStore) {
    result.backup = KeepCopy(context, item, checked, names, result.error);
    if (result.backup.empty()) return result;
    swap.backup.clear();
  }
  checked.Close();
  if (!RecordSwap(store, swap, result.error)) return result;
  const auto now = Look(checked.at.folder, checked.at.name);
  AtRepairMoment("swap");
  const ExchangeResult exchanged =
      now && AsSeen(*now, item.seen)
          ? ExchangeBetween(*temporary.folder, temporary.name, checked.at.folder, checked.at.name, result.error)
          : ExchangeResult::Failed;
  bool waiting = false;
  if (exchanged == ExchangeResult::Unsupported) {
    result = SwapByRename(context, item, checked, temporary, made, names, result.backup);
  } else if (exchanged == ExchangeResult::Failed) {
    result.verdict = now && AsSeen(*now, item.seen) ? SwapVerdict::Failed : SwapVerdict::ChangedMeanwhile;
  } else if (!ExchangeHeld(store, item, checked, temporary, made, names)) {
    result.verdict = SwapVerdict::ChangedMeanwhile;
  } else {
    FlushFolder(checked.at.folder);
    AtRepairMoment("exchanged");
    result.verdict = SwapVerdict::Swapped;
    if (swap.backup.empty()) {
      RemoveIn(*temporary.folder, temporary.name, result.error);
    } else {
      const CheckedFile& original = swap.original;
      result.backup = PlaceBackup(store, *temporary.folder, temporary.name, original.device, original.inode, names,
                                  result.error);
      // Not placed: it waits at the temporary, where the next run finds it by the record.
      waiting = result.backup.empty();
      if (waiting) result.backup = temporary.place;
    }
  }
  if (!waiting) RecordSwapOver(store, temporary.place);
  if (result.verdict != SwapVerdict::Swapped) {
    std::string ignored;
    const auto left = Look(*temporary.folder, temporary.name);
    if (left && SameFile(*left, made)) RemoveIn(*temporary.folder, temporary.name, ignored);
  }
  // Only an in-place repair's journal note explains a change; a swap's reasons are not the user's.
  if (result.verdict == SwapVerdict::ChangedMeanwhile) result.error.clear();
  return result;
}

// Repairs a file with several names in place, so that every name keeps the one file: the
// damaged original is kept as a copy read through the descriptor the repair then writes
// through, and the file is written only where nothing but the repair wrote it since its check.
SwapResult RepairLinkedFileInPlace(CommandContext& context, Item& item, const std::string& repaired) {
  const StorePaths& store = context.store.paths();
  const ManifestEntry& recorded = context.store.manifest().entries.at(item.seen.path);
  SwapResult result;
  result.verdict = SwapVerdict::ChangedMeanwhile;
  CheckedPlace checked;
  if (!ReopenChecked(store, item.seen, FileAccess::ReadWriteShared, checked)) return result;
  result.backup = KeepCopy(context, item, checked, FreeBackupNames(context, item.seen.path), result.error);
  if (result.backup.empty()) {
    result.verdict = SwapVerdict::Failed;
    return result;
  }
  TreeEntry now;
  const auto named = Look(checked.at.folder, checked.at.name);
  // A name that no longer leads to the file (renamed away, a link planted there) is not written.
  if (!DescribeOpenFile(checked.file, now) || !AsSeen(now, item.seen) || !named || !AsSeen(*named, item.seen)) {
    RemoveBackupCopy(store, result.backup);
    result.backup.clear();
    return result;
  }
  InPlaceRepairPlan plan = PlanForFile(item.seen);
  plan.ranges.push_back({0, item.seen.size, recorded.digest});
  if (!BlocksThatDiffer(checked.file, DisplayPath(item.seen.path), repaired, kMediaReadPiece, plan.blocks,
                        result.error))
    result.verdict = SwapVerdict::Failed;
  else
    switch (WriteRepairInPlace(store, checked.file, plan, StillNamed(checked, item.seen), result.error)) {
      case InPlaceOutcome::Written:
        result.verdict = SwapVerdict::Swapped;
        break;
      case InPlaceOutcome::ChangedMeanwhile:
        result.verdict = SwapVerdict::ChangedMeanwhile;
        // Nothing written: the copy of a file left as it was is no backup of anything.
        if (result.error.empty()) RemoveBackupCopy(store, result.backup);
        break;
      case InPlaceOutcome::Failed:
        result.verdict = SwapVerdict::Failed;
        break;
    }
  // Written in place, or not at all: the repaired copy is no longer needed.
  RemoveIfPresent(repaired);
  return result;
}

// Puts a verified repair (`repaired`, absolute) in place of the damaged original, which is
// kept; the repair's temporary is gone after it, whatever came of it.
void SwapInRepair(CommandContext& context, Item& item, const std::string& repaired) {
  // The repair was proven by the digest of its bytes as they were written: no second read.
  // A file with several names keeps its one inode, so that every name gets the repair.
  const bool inPlace = item.seen.linkCount > 1;
  const SwapResult swap =
      inPlace ? RepairLinkedFileInPlace(context, item, repaired) : SwapRepairIn(context, item, repaired);
  // Gone, unless the damaged original waits there for the next run to keep it.
  if (swap.backup != std::string(kStoreFolderName) + "/" + "tmp/" + NameOf(repaired)) RemoveIfPresent(repaired);
  if (swap.verdict == SwapVerdict::ChangedMeanwhile) {
    item.fileClass = FileClass::ChangedDuringCheck;
    if (!swap.error.empty()) item.message = ChangedWhileRepaired(swap.error);
    return;
  }
  if (swap.verdict == SwapVerdict::Failed) {
    item.fileClass = FileClass::Damaged;
    item.message = "repair failed: " + swap.error;
    return;
  }
  const auto now = DescribeEntry(context.store.paths().root, item.seen.path);
  ManifestEntry& entry = context.store.manifest().entries.at(item.seen.path);
  if (now) {
    entry.modifiedNs = now->modifiedNs;
    entry.device = now->device;
    entry.inode = now->inode;
  }
  entry.verdict = "intact";
  entry.checkedAt = NowSeconds();
  context.store.MarkChanged();
  item.fileClass = FileClass::Repaired;
  item.message = (inPlace ? "repaired in place, keeping its " + std::to_string(item.seen.linkCount) +
                                " names; damaged original kept as "
                          : std::string("damaged original kept as ")) +
                 DisplayPath(swap.backup);
  if (context.unreadable.count(item.seen.path) > 0) {
    item.message = item.message.str() + (inPlace ? " (a copy, with zeros where the file could not be read)"
                                                 : " (its unreadable places stay unreadable there)");
  }
}

// What the answer of a file's repair into the store's temporary `piece.output` makes of the
// file: the repair swapped in, or its class and why; the temporary goes either way.
void SettleRepair(CommandContext& context, Item& item, const PieceOutcome& answer, const PlannedPiece& piece) {
  context.NoteUnreadable(item.seen.path, answer.unreadable);
  const std::string temporary = context.store.paths().InTree(piece.output);
  if (answer.verdict == JobVerdict::Intact) {
    SwapInRepair(context, item, temporary);
    return;
  } else if (answer.fault == PieceFault::Changed) {
    // The name led to another file when the repair opened it: nothing of that file is judged.
    item.fileClass = FileClass::ChangedDuringCheck;
  } else if (answer.verdict == JobVerdict::BeyondRepair) {
    item.fileClass = FileClass::BeyondRepair;
    // A repair from a copy says that the copy is damaged too.
    if (!answer.message.empty()) item.message = answer.message;
  } else if (answer.fault == PieceFault::OutputFailed) {
    // Nothing wrong with the file that a repair elsewhere would not fix: the run failed.
    context.report.Error("cannot write the repair of " + DisplayPath(item.seen.path) + ": " + answer.message);
    item.message = "not repaired: " + answer.message;
  } else if (answer.fault == PieceFault::Unreadable) {
    item.fileClass = FileClass::Unreadable;
    item.message = answer.message;
  } else {
    item.fileClass = FileClass::Damaged;
    item.message = "repair failed: " + answer.message;
  }
  RemoveIfPresent(temporary);
}

// Repairs each damaged item from its protection into the store and swaps the proven repair in.
void RepairItems(CommandContext& context, std::vector<Item*> items) {
  const StorePaths& store = context.store.paths();
  const Manifest& manifest = context.store.manifest();
  JobPlan plan;
  // The repairs from a Vok file start first: a repair from a copy is a short copy, which fills
  // the slots that the long ones leave at the end.
  for (const bool fromCopy : {false, true}) {
    for (size_t i = 0; i < items.size(); ++i) {
      const ManifestEntry& recorded = manifest.entries.at(items[i]->seen.path);
      if ((recorded.protectionMode == 0) != fromCopy) continue;
      plan.AddRepair(i, items[i]->seen.path, recorded, items[i]->seen.size, store, IdentityOf(items[i]->seen));
    }
  }
  RunPlan(
      context.Plan(), plan,
      [&](size_t owner, const std::vector<PieceOutcome>& outcomes, const std::vector<const PlannedPiece*>& pieces) {
        SettleRepair(context, *items[owner], outcomes.front(), *pieces.front());
      },
      nullptr, [&] { context.store.SaveNowAndThen(); }, [] { return false; });
}

// Records what the repair found of a file it could not mend (the check before it stopped at
// "damaged"), so that later runs tell it until a check, a repair or a protect settles it.
void RecordWhatRepairsFound(CommandContext& context, const std::vector<Item*>& items) {
  for (Item* item : items) {
    if (item->fileClass != FileClass::BeyondRepair && item->fileClass != FileClass::Unreadable) continue;
    ManifestEntry& entry = context.store.manifest().entries.at(item->seen.path);
    entry.verdict = ClassWord(item->fileClass);
    // A file that could not be read was not verified.
    if (item->fileClass == FileClass::BeyondRepair) entry.checkedAt = NowSeconds();
    context.store.MarkChanged();
  }
}

void RepairSegmentsInPlace(CommandContext& context, const std::vector<Item*>& items) {
  const StorePaths& store = context.store.paths();
  Manifest& manifest = context.store.manifest();
  JobPlan jobs;
  for (size_t i = 0; i < items.size(); ++i) {
    jobs.AddRepairInPlace(i, items[i]->seen.path, manifest.entries.at(items[i]->seen.path), items[i]->seen.size, store,
                          IdentityOf(items[i]->seen));
  }
  jobs.LargestFirst();
  // The segments whose repair failed or did not come out with their digest: beyond repair, or
  // an error and what it was.
  std::vector<JobVerdict> unprovenVerdicts;
  std::vector<std::string> unprovenWhy;
  std::map<const Item*, InPlaceRepairPlan> plans;
  std::map<const Item*, std::string> failures;
  std::map<const Item*, std::vector<size_t>> unproven;  // index into `unprovenVerdicts`
  std::map<const Item*, size_t> protectionDamagedSegments;
  std::map<const Item*, size_t> touchedSegments;
  std::set<const Item*> changedMeanwhile;  // a segment's name led to another file when it was opened
  RunPlan(
      context.Plan(), jobs,
      [&](size_t owner, const std::vector<PieceOutcome>& answers, const std::vector<const PlannedPiece*>& fileJobs) {
          Item& item = *items[owner];
          InPlaceRepairPlan& plan = plans[&item];
          plan = PlanForFile(item.seen);
          for (size_t i = 0; i < answers.size(); ++i) {
            const PieceOutcome& each = answers[i];
            const PlannedPiece& job = *fileJobs[i];
            context.NoteUnreadable(item.seen.path, each.unreadable);
            std::vector<RebuiltBlock> blocks;
            if (each.fault == PieceFault::Changed) changedMeanwhile.insert(&item);
            const bool proven = each.verdict == JobVerdict::Intact || each.verdict == JobVerdict::ProtectionDamaged;
            if (proven && ReadRebuiltBlocks(store.InTree(job.output), blocks)) {
              if (each.verdict == JobVerdict::ProtectionDamaged) ++protectionDamagedSegments[&item];
              if (!blocks.empty()) ++touchedSegments[&item];
              for (auto& block : blocks) plan.blocks.push_back(std::move(block));
            } else if (!proven) {
              unproven[&item].push_back(unprovenVerdicts.size());
              unprovenVerdicts.push_back(each.verdict);
              unprovenWhy.push_back(each.message);
            } else if (failures[&item].empty()) {
              failures[&item] = "cannot read the repaired blocks";
            }
            RemoveIfPresent(store.InTree(job.output));
          }
      },
      nullptr, [&] { context.store.SaveNowAndThen(); }, [] { return false; });
  for (Item* item : items) {
    InPlaceRepairPlan& plan = plans[item];
    size_t beyond = 0;
    size_t protectionDamaged = protectionDamagedSegments[item];
    for (const size_t i : unproven[item]) {
      if (unprovenVerdicts[i] == JobVerdict::BeyondRepair) ++beyond;
      if (unprovenVerdicts[i] != JobVerdict::BeyondRepair && failures[item].empty()) failures[item] = unprovenWhy[i];
    }
    ManifestEntry& entry = manifest.entries.at(item->seen.path);
    const size_t segments = entry.segments->size();
    CheckedPlace checked;
    if (changedMeanwhile.count(item) > 0 ||
        !ReopenChecked(store, item->seen, plan.blocks.empty() ? FileAccess::ReadDenyWrite : FileAccess::ReadWriteShared,
                       checked)) {
      item->fileClass = FileClass::ChangedDuringCheck;
      continue;
    }
    // A file beyond repair is left as it is, like any other: the untouched bytes are what other
    // means of recovery need, and a part repaired would not make it intact.
    if (beyond > 0) {
      item->fileClass = FileClass::BeyondRepair;
      item->message = std::to_string(beyond) + " of its " + std::to_string(segments) + " segments beyond repair";
      entry.verdict = ClassWord(FileClass::BeyondRepair);
      entry.checkedAt = NowSeconds();
      context.store.MarkChanged();
      continue;
    }
    if (!failures[item].empty()) {
      item->fileClass = FileClass::Damaged;
      item->message = "repair failed: " + failures[item];
      continue;
    }
    std::string error;
    // Every segment's recorded digest goes into the journal: a later run that must finish the
    // repair proves by them that the file is still the one repaired.
    for (const auto& segment : *entry.segments) plan.ranges.push_back({segment.offset, segment.length, segment.digest});
    const InPlaceOutcome written =
        plan.blocks.empty() ? InPlaceOutcome::Written
                            : WriteRepairInPlace(store, checked.file, plan, StillNamed(checked, item->seen), error);
    if (written == InPlaceOutcome::ChangedMeanwhile) {
      item->fileClass = FileClass::ChangedDuringCheck;
      if (!error.empty()) item->message = ChangedWhileRepaired(error);
      continue;
    }
    if (written == InPlaceOutcome::Failed) {
      item->fileClass = FileClass::Damaged;
      item->message = "repair failed: " + error;
      continue;
    }
    if (protectionDamaged > 0) {
      item->fileClass = FileClass::ProtectionDamaged;
      if (!plan.blocks.empty())
        item->message = "repaired in place (" + std::to_string(touchedSegments[item]) + " of " + std::to_string(segments) +
                        " segments), but the protection of " + std::to_string(protectionDamaged) + " is damaged";
      entry.verdict = ClassWord(FileClass::ProtectionDamaged);
    } else if (!plan.blocks.empty()) {
      item->fileClass = FileClass::Repaired;
      item->message = "repaired in place (" + std::to_string(touchedSegments[item]) + " of " + std::to_string(segments) +
                      " segments)";
      entry.verdict = ClassWord(FileClass::Intact);
    } else {
      item->fileClass = FileClass::Intact;
      entry.verdict = ClassWord(FileClass::Intact);
    }
    entry.checkedAt = NowSeconds();
    context.store.MarkChanged();
  }
}

}  // namespace

std::unique_ptr<OwnOptions> NewRepairOptions() { return std::make_unique<RepairOptions>(); }

void Repair(CommandContext& context) {
  const RepairOptions& options = context.Own<RepairOptions>();
  Report& report = context.report;
  Manifest& manifest = context.store.manifest();
  StoreEvidence evidence = context.Evidence();
  FindMoves(context.tree, manifest, context.store.scopes(), false, evidence);
  // A move keeps size and time, so a file that rotted before it was moved is found only by
  // reading it: it is relinked here as protect would relink it, and checked.
  if (!options.dryRun) {
    for (auto& item : context.tree.items()) {
      if (item.fileClass != FileClass::Moved) continue;
      context.store.Relink(item.from.str(), item.seen);
      manifest.entries.at(item.seen.path).checkedAt = 0;
      item.unchanged = true;
      item.fileClass = FileClass::Intact;
    }
  }
  std::vector<Item*> toCheck;
  std::vector<Item*> inPlace;
  for (auto& item : context.tree.items()) {
    if (!item.unchanged) continue;
    const ManifestEntry& recorded = manifest.entries.at(item.seen.path);
    // Anything that touched the file since its last check (rot with its time put back does)
    // calls for a fresh verdict before repairing.
    const bool stale = recorded.checkedAt == 0 || item.seen.changedNs > recorded.checkedAt * 1000000000 ||
                       recorded.verdict == "beyond-repair" || recorded.verdict == "unreadable";
    // A file in segments goes straight to its repair, which checks as it goes: the tool's R
    // proves each segment before anything is written, so a check first would read it twice.
    if (recorded.segments && !options.dryRun) {
      if (stale || item.fileClass == FileClass::Damaged) inPlace.push_back(&item);
      continue;
    }
    if (stale) toCheck.push_back(&item);
  }
  // What is found damaged is repaired next, and the repair judges it: the check stops at the
  // damage (a dry run, which repairs nothing, judges it here).
  CheckContent(context, toCheck, false, options.dryRun);
  std::vector<Item*> toRepair;
  for (auto& item : context.tree.items()) {
    if (std::find(inPlace.begin(), inPlace.end(), &item) != inPlace.end()) continue;
    if (item.fileClass == FileClass::Damaged && item.unchanged) {
      if (options.dryRun) {
        FileNote note = context.NoteFor(item.seen.path);
        note.action = "would repair";
        context.ReportItem(item, item.fileClass, note);
      } else {
        toRepair.push_back(&item);
      }
      continue;
    }
    if (!item.from.empty() && item.fileClass == FileClass::Intact) {
      FileNote note = context.NoteFor(item.seen.path);
      note.action = "relinked";
      note.countsForExit = false;
      context.ReportItem(item, FileClass::Moved, note);
      continue;
    }
    context.ReportItem(item, item.fileClass, context.NoteFor(item.seen.path));
  }
  RepairItems(context, toRepair);
  RecordWhatRepairsFound(context, toRepair);
  RepairSegmentsInPlace(context, inPlace);
  for (Item* item : toRepair) context.ReportItem(*item, item->fileClass, context.NoteFor(item->seen.path));
  for (Item* item : inPlace) context.ReportItem(*item, item->fileClass, context.NoteFor(item->seen.path));
  for (const auto& path : context.tree.missing()) report.File(path, FileClass::Missing, context.NoteFor(path));
}
