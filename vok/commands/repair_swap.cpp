#include "vok/commands/repair_swap.h"

#include <algorithm>

#include "platform/atomic_replace.h"
#include "vok/backups.h"
#include "vok/commands/repair_options.h"
#include "vok/file_ops.h"
#include "vok/ranges/ranges.h"
#include "vok/tree_reads.h"
#include "vok/undo.h"

namespace {

// The folder part of a tree-relative path ("" at the root).
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// True when `entry` is the file as the walk saw it, before the check: identity, size, both times.
bool AsSeen(const TreeEntry& entry, const TreeEntry& seen) {
  return IsCheckedFile(entry, CheckedFileOf(seen)) && entry.changedNs == seen.changedNs;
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
  const std::string placed = PlaceBackup(store, *copy.folder, copy.name, IdentityOf(made), names, error);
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
  } else if (linkable && RecordBackup(store, first, IdentityOf(original), result.error) &&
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
    PlaceBackup(store, *temporary.folder, temporary.name, IdentityOf(*back), names, error);
  }
  return false;
}

// A backup that cannot be reached by a rename from the file (the store's folder of backups on
// another file system) is a copy kept before the swap; what the swap gives back then goes.
// False when that copy could not be kept (`result.error` says why).
bool KeepUnreachableBackup(CommandContext& context, const Item& item, const CheckedPlace& checked,
                           const Temporary& temporary, const std::vector<std::string>& names, SwapRecord& swap,
                           SwapResult& result) {
  if (temporary.place.starts_with(std::string(kStoreFolderName) + "/") || !context.Own<RepairOptions>().backupInStore)
    return true;
  result.backup = KeepCopy(context, item, checked, names, result.error);
  if (result.backup.empty()) return false;
  swap.backup.clear();
  return true;
}

// After an exchange that held: the damaged original that came out goes to its backup, or goes
// when a copy of it was kept before; true when it could not be placed and waits at the temporary.
bool KeepWhatCameOut(const StorePaths& store, const CheckedPlace& checked, const Temporary& temporary,
                     const SwapRecord& swap, const std::vector<std::string>& names, SwapResult& result) {
  FlushFolder(checked.at.folder);
  AtRepairMoment("exchanged");
  result.verdict = SwapVerdict::Swapped;
  if (swap.backup.empty()) {
    RemoveIn(*temporary.folder, temporary.name, result.error);
    return false;
  }
  result.backup = PlaceBackup(store, *temporary.folder, temporary.name, IdentityOf(swap.original), names, result.error);
  if (!result.backup.empty()) return false;
  // Not placed: it waits at the temporary, where the next run finds it by the record.
  result.backup = temporary.place;
  return true;
}

// Exchanges the prepared repair with the checked file where its name still leads to the file as
// seen (by a rename where the system has no exchange), and settles what came out; true when the
// damaged original waits at the temporary for the next run.
bool ExchangeRepairIn(CommandContext& context, const Item& item, CheckedPlace& checked, Temporary& temporary,
                      const TreeEntry& made, const std::vector<std::string>& names, const SwapRecord& swap,
                      SwapResult& result) {
  const StorePaths& store = context.store.paths();
  const auto now = Look(checked.at.folder, checked.at.name);
  AtRepairMoment("swap");
  const bool asSeen = now && AsSeen(*now, item.seen);
  const ExchangeResult exchanged =
      asSeen ? ExchangeBetween(*temporary.folder, temporary.name, checked.at.folder, checked.at.name, result.error)
             : ExchangeResult::Failed;
  if (exchanged == ExchangeResult::Unsupported) {
    result = SwapByRename(context, item, checked, temporary, made, names, result.backup);
  } else if (exchanged == ExchangeResult::Failed) {
    result.verdict = asSeen ? SwapVerdict::Failed : SwapVerdict::ChangedMeanwhile;
  } else if (!ExchangeHeld(store, item, checked, temporary, made, names)) {
    result.verdict = SwapVerdict::ChangedMeanwhile;
  } else {
    return KeepWhatCameOut(store, checked, temporary, swap, names, result);
  }
  return false;
}

// Ends a swap: its record is over unless the damaged original waits at the temporary, and a
// repair that did not go in is not left there.
void EndSwap(const StorePaths& store, const Temporary& temporary, const TreeEntry& made, bool waiting,
             SwapResult& result) {
  if (!waiting) RecordSwapOver(store, temporary.place);
  if (result.verdict != SwapVerdict::Swapped) {
    std::string ignored;
    const auto left = Look(*temporary.folder, temporary.name);
    if (left && SameFile(*left, made)) RemoveIn(*temporary.folder, temporary.name, ignored);
  }
  // Only an in-place repair's journal note explains a change; a swap's reasons are not the user's.
  if (result.verdict == SwapVerdict::ChangedMeanwhile) result.error.clear();
}

}  // namespace

bool ReopenChecked(const StorePaths& store, const TreeEntry& seen, FileAccess access, CheckedPlace& place) {
  std::string error;
  place.at = OpenParentBeneath(store.root, seen.path, error);
  if (!place.at.folder.valid()) return false;
  place.file = OpenFileIn(place.at.folder, place.at.name, access, error);
  TreeEntry now;
  return place.file != kNoFile && DescribeOpenFile(place.file, now) && AsSeen(now, seen);
}

std::function<bool()> StillNamed(const CheckedPlace& checked, const TreeEntry& seen) {
  return [&checked, &seen] {
    const auto named = Look(checked.at.folder, checked.at.name);
    return named && AsSeen(*named, seen);
  };
}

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
  const std::vector<std::string> names = FreeBackupNames(context, item.seen.path);
  SwapRecord swap{item.seen.path, temporary.place, names.front(), CheckedFileOf(item.seen)};
  if (!KeepUnreachableBackup(context, item, checked, temporary, names, swap, result)) return result;
  checked.Close();
  if (!RecordSwap(store, swap, result.error)) return result;
  const bool waiting = ExchangeRepairIn(context, item, checked, temporary, made, names, swap, result);
  EndSwap(store, temporary, made, waiting, result);
  return result;
}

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
