#include "vok/backups.h"

#include <fstream>
#include <optional>

#include "platform/atomic_replace.h"
#include "platform/tree_access.h"
#include "vok/file_ops.h"
#include "vok/manifest.h"
#include "vok/report.h"
#include "vok/tree_reads.h"
#include "vok/tree_state.h"

namespace {

constexpr char kRecordName[] = "backups";
// The longest name of one folder entry most file systems take.
constexpr size_t kLongestName = 255;

std::string Hex64(uint64_t value) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text(16, '0');
  for (int i = 15; i >= 0; --i, value >>= 4) text[static_cast<size_t>(i)] = kDigits[value & 15];
  return text;
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// True for a name of the store's own folder `folder` ("tmp" or "damaged"): one name, no deeper.
bool IsStorePlace(const std::string& place, const std::string& folder) {
  const std::string start = std::string(kStoreFolderName) + "/" + folder + "/";
  if (place.compare(0, start.size(), start) != 0) return false;
  const std::string name = place.substr(start.size());
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Whoever can write the tree can write the store: a record may name only a backup beside its
// file or in the store's folder of backups, and a temporary of the store's or beside the file.
bool IsBackupPlace(const std::string& place) {
  return IsStorePlace(place, "damaged") || (IsTreeRelativePath(place) && EndsWith(place, kDamagedSuffix));
}

bool IsSwapRecord(const SwapRecord& swap) {
  const bool temporaryBeside = IsTreeRelativePath(swap.temporary) && FolderOf(swap.temporary) == FolderOf(swap.file) &&
                               NameOf(swap.temporary).find(".vok-repairing-") != std::string::npos;
  const bool backupBeside = swap.backup.empty() || IsStorePlace(swap.backup, "damaged") ||
                            (IsBackupPlace(swap.backup) && FolderOf(swap.backup) == FolderOf(swap.file));
  return IsTreeRelativePath(swap.file) && (IsStorePlace(swap.temporary, "tmp") || temporaryBeside) && backupBeside;
}

std::string Line(std::vector<std::string> fields) {
  std::string line;
  for (const auto& field : fields) line += EscapeField(field) + '\t';
  line += Hex64(Fnv1a64(line.substr(0, line.size() - 1)));
  return line + '\n';
}

bool Append(const StorePaths& store, const std::string& line, std::string& error) {
  return AppendToStoreFile(store, kRecordName, line, error);
}

struct Ledger {
  RecordedBackups kept;
  std::vector<SwapRecord> unfinished;
};

bool ToNumber(const std::string& text, uint64_t& value) {
  try {
    size_t used = 0;
    value = std::stoull(text, &used);
    return used == text.size();
  } catch (const std::exception&) {
    return false;
  }
}

bool ToSigned(const std::string& text, int64_t& value) {
  uint64_t magnitude = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (!ToNumber(negative ? text.substr(1) : text, magnitude)) return false;
  value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

// One line of the record into the ledger; a line whose checksum fails or that names what a
// record may not is left out.
void TakeLine(const std::string& line, Ledger& ledger) {
  const size_t lastTab = line.rfind('\t');
  if (lastTab == std::string::npos || line.substr(lastTab + 1) != Hex64(Fnv1a64(line.substr(0, lastTab)))) return;
  std::vector<std::string> fields = SplitTabs(line.substr(0, lastTab));
  for (auto& field : fields) field = UnescapeField(field);
  if (fields.size() == 4 && fields[0] == "kept") {
    uint64_t device = 0, inode = 0;
    if (IsBackupPlace(fields[1]) && ToNumber(fields[2], device) && ToNumber(fields[3], inode))
      ledger.kept[fields[1]] = FileIdentity{device, inode};
  } else if (fields.size() == 9 && fields[0] == "swap") {
    SwapRecord swap{fields[1], fields[2], fields[3], {}};
    CheckedFile& original = swap.original;
    if (IsSwapRecord(swap) && ToNumber(fields[4], original.device) && ToNumber(fields[5], original.inode) &&
        ToSigned(fields[6], original.size) && ToSigned(fields[7], original.modifiedNs) &&
        ToSigned(fields[8], original.changedNs))
      ledger.unfinished.push_back(std::move(swap));
  } else if (fields.size() == 2 && fields[0] == "over") {
    std::erase_if(ledger.unfinished, [&](const SwapRecord& swap) { return swap.temporary == fields[1]; });
  }
}

Ledger ReadLedger(const StorePaths& store) {
  Ledger ledger;
  std::ifstream input = OpenForReading(store.InStore(kRecordName));
  for (std::string line; std::getline(input, line);) TakeLine(line, ledger);
  return ledger;
}

// What `place` (tree-relative) is now; nothing when it is gone or cannot be told.
std::optional<TreeEntry> Describe(const StorePaths& store, const std::string& place) {
  std::string error;
  const NameInFolder at = OpenParentBeneath(store.root, place, error);
  if (!at.folder.valid()) return std::nullopt;
  return DescribeIn(at.folder, at.name, error);
}

// Moves the damaged original at `temporary` to a backup name: `preferred` first (recorded
// already), then the other names its file's backups may take.
std::string MoveToBackup(const StorePaths& store, const SwapRecord& swap, std::string& error) {
  const NameInFolder from = OpenParentBeneath(store.root, swap.temporary, error);
  if (!from.folder.valid()) return {};
  std::vector<std::string> names = {swap.backup};
  for (auto& name : BackupCandidates(store, swap.file, IsStorePlace(swap.backup, "damaged"))) {
    if (name != swap.backup) names.push_back(std::move(name));
  }
  return PlaceBackup(store, from.folder, from.name, IdentityOf(swap.original), names, error);
}

// The record rewritten with the backups that still lead to their file and the swaps left.
void RewriteLedger(const StorePaths& store, const Ledger& ledger) {
  std::string bytes;
  for (const auto& [name, identity] : ledger.kept) {
    const auto now = Describe(store, name);
    if (now && now->kind == EntryKind::File && HasIdentity(*now, identity))
      bytes += Line({"kept", name, std::to_string(identity.volume), std::to_string(identity.index)});
  }
  for (const auto& swap : ledger.unfinished) {
    const CheckedFile& original = swap.original;
    bytes += Line({"swap", swap.file, swap.temporary, swap.backup, std::to_string(original.device),
                   std::to_string(original.inode), std::to_string(original.size),
                   std::to_string(original.modifiedNs), std::to_string(original.changedNs)});
  }
  const std::string record = store.InStore(kRecordName);
  if (bytes.empty()) {
    RemoveIfPresent(record);
    return;
  }
  std::string ignored;
  WriteBytesAtomically(record + ".new", record, bytes, ignored);
}

}  // namespace

CheckedFile CheckedFileOf(const TreeEntry& entry) {
  return {entry.device, entry.inode, entry.size, entry.modifiedNs, entry.changedNs};
}

bool IsCheckedFile(const TreeEntry& entry, const CheckedFile& checked) {
  return entry.kind == EntryKind::File && entry.device == checked.device && entry.inode == checked.inode &&
         entry.size == checked.size && entry.modifiedNs == checked.modifiedNs;
}

bool RecordBackup(const StorePaths& store, const std::string& backup, const FileIdentity& identity,
                  std::string& error) {
  return Append(store, Line({"kept", backup, std::to_string(identity.volume), std::to_string(identity.index)}), error);
}

bool RecordSwap(const StorePaths& store, const SwapRecord& swap, std::string& error) {
  const CheckedFile& original = swap.original;
  return Append(store,
                Line({"swap", swap.file, swap.temporary, swap.backup, std::to_string(original.device),
                      std::to_string(original.inode), std::to_string(original.size),
                      std::to_string(original.modifiedNs), std::to_string(original.changedNs)}),
                error);
}

void RecordSwapOver(const StorePaths& store, const std::string& temporary) {
  std::string ignored;
  Append(store, Line({"over", temporary}), ignored);
}

RecordedBackups ReadRecordedBackups(const StorePaths& store) { return ReadLedger(store).kept; }

bool IsRecordedBackup(const RecordedBackups& backups, const TreeEntry& entry) {
  const auto found = backups.find(entry.path);
  return found != backups.end() && entry.kind == EntryKind::File && HasIdentity(entry, found->second);
}

std::vector<std::string> BackupCandidates(const StorePaths& store, const std::string& path, bool inStore) {
  std::vector<std::string> names;
  // Beside the file, under a name nothing has yet: an earlier repair's backup is never replaced.
  for (int number = 1; !inStore && number <= 100; ++number) {
    std::string name = path;
    if (number > 1) name += '.' + std::to_string(number);
    name += kDamagedSuffix;
    if (NameOf(name).size() > kLongestName) break;
    names.push_back(std::move(name));
  }
  // In the store: a fresh name there, ending in the file's own name where it fits.
  std::string tail = NameOf(path);
  if (tail.size() > 200) tail = tail.substr(tail.size() - 200);
  names.push_back(std::string(kStoreFolderName) + "/damaged/" + NewTemporaryName(store, "").substr(4) + "-" + tail);
  return names;
}

std::string PlaceBackup(const StorePaths& store, const HeldFolder& fromFolder, const std::string& fromName,
                        const FileIdentity& identity, const std::vector<std::string>& names, std::string& error) {
  for (const auto& name : names) {
    std::string reason;
    const NameInFolder to = OpenParentBeneath(store.root, name, reason);
    if (!to.folder.valid() || DescribeIn(to.folder, to.name, reason) || !reason.empty()) continue;
    if (!RecordBackup(store, name, identity, error)) return {};
    const MoveResult moved = MoveBetween(fromFolder, fromName, to.folder, to.name, reason);
    if (moved == MoveResult::Moved) {
      FlushFolder(to.folder);
      FlushFolder(fromFolder);
      return name;
    }
    // Taken meanwhile: the next name; refused (another file system): the next may do.
    if (moved == MoveResult::Failed) error = reason;
  }
  if (error.empty()) error = "no name is free for the damaged original";
  return {};
}

SwapsFinished FinishInterruptedSwaps(const StorePaths& store) {
  SwapsFinished finished;
  Ledger ledger = ReadLedger(store);
  std::vector<SwapRecord> left;
  for (const SwapRecord& swap : ledger.unfinished) {
    const auto waiting = Describe(store, swap.temporary);
    // Only the checked file itself is moved: anything else at the temporary is the repair (a
    // run killed before or after the exchange was put back) or not vok's, and stays for the
    // cleaning of temporaries, which removes only what vok made.
    if (!waiting || !IsCheckedFile(*waiting, swap.original)) continue;
    std::string error;
    if (swap.backup.empty()) {
      // Its copy was kept before the swap: what came out is not needed.
      const NameInFolder at = OpenParentBeneath(store.root, swap.temporary, error);
      if (at.folder.valid()) RemoveIn(at.folder, at.name, error);
      continue;
    }
    const std::string placed = MoveToBackup(store, swap, error);
    const std::string shown = DisplayPath(swap.file) + ": ";
    if (placed.empty()) {
      finished.messages.push_back(shown + "the damaged original of an interrupted repair stays at " +
                                  DisplayPath(swap.temporary) + ": " + error);
      finished.temporariesKept.push_back(swap.temporary);
      left.push_back(swap);
      continue;
    }
    finished.messages.push_back(shown + "finished the repair that an interrupted run had swapped in; damaged original kept as " +
                                DisplayPath(placed));
  }
  ledger = ReadLedger(store);
  ledger.unfinished = std::move(left);
  RewriteLedger(store, ledger);
  return finished;
}
