#include "vok/moves.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "vok/ranges/ranges.h"
#include "vok/file_ops.h"
#include "vok/tree_reads.h"
#include "vok/walk.h"

std::optional<std::string> ContentDigest(FileHandle file, const std::string& shown, const ManifestEntry& recorded,
                                         std::string& error) {
  if (!recorded.segments) return DigestOfOpenFile(file, shown, 0, -1, error);
  std::vector<std::string> digests;
  for (const auto& segment : *recorded.segments) {
    auto digest = DigestOfOpenFile(file, shown, segment.offset, segment.length, error);
    if (!digest) return std::nullopt;
    digests.push_back(std::move(*digest));
  }
  return DigestOfDigests(digests);
}

namespace {

// The open file's bytes from its start; nothing when they cannot all be read.
std::optional<std::string> BytesOf(FileHandle file) {
  if (!SeekFileHandle(file, 0)) return std::nullopt;
  std::string bytes;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const int64_t got = ReadFromFile(file, buffer.data(), static_cast<int64_t>(buffer.size()));
    if (got < 0) return std::nullopt;
    if (got == 0) return bytes;
    bytes.append(buffer.data(), static_cast<size_t>(got));
  }
}

}  // namespace

std::optional<std::string> StoreEvidence::ContentDigest(const Item& item, const ManifestEntry& recorded) {
  std::string error;
  FileHandle file = kNoFile;
  const std::string shown = store_.InTree(item.seen.path);
  if (OpenSeenFile(SeenFileOf(store_.root, item.seen), shown, file, error) != SeenOpen::Opened) return std::nullopt;
  auto digest = ::ContentDigest(file, shown, recorded, error);
  CloseFileHandle(file);
  return digest;
}

std::optional<std::string> StoreEvidence::RecordedBytes(const ManifestEntry& recorded, bool& proven) {
  proven = false;
  if (!recorded.IsGroupOnly()) {
    std::ifstream copy = OpenForReading(store_.InStore(recorded.protection.Text()));
    if (!copy || recorded.protection.empty()) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(copy)), std::istreambuf_iterator<char>());
    std::string error;
    const auto digest = DigestOfFile(store_.InStore(recorded.protection.Text()), error);
    proven = digest && *digest == recorded.digest;
    return bytes;
  }
  // Its group rebuilds it into a temporary of the store, proven by its digest.
  if (!layer_) layer_.emplace(store_, manifest_);
  const std::string temporary = store_.InStore(NewTemporaryName(store_, ".proof"));
  std::string why;
  if (!layer_->WriteToNewFile(recorded, temporary, why)) return std::nullopt;
  const FileHandle file = OpenRegularFileByUtf8Path(temporary.c_str(), FileAccess::ReadDenyWrite);
  std::optional<std::string> bytes = file == kNoFile ? std::nullopt : BytesOf(file);
  if (file != kNoFile) CloseFileHandle(file);
  RemoveIfPresent(temporary);
  proven = bytes.has_value();
  return bytes;
}

FileClass StoreEvidence::ProveByWholeContent(const Item& item, const ManifestEntry& recorded) {
  // The recorded content proves the file when only a small share of the bytes differ: an
  // unrelated file of the same size differs in most of them.
  std::string error;
  FileHandle file = kNoFile;
  if (OpenSeenFile(SeenFileOf(store_.root, item.seen), item.seen.path, file, error) != SeenOpen::Opened) {
    return FileClass::New;
  }
  const std::optional<std::string> read = BytesOf(file);
  CloseFileHandle(file);
  bool proven = false;
  const std::optional<std::string> recordedBytes = read ? RecordedBytes(recorded, proven) : std::nullopt;
  if (!recordedBytes) return FileClass::New;
  const std::string& fileBytes = *read;
  const std::string& copyBytes = *recordedBytes;
  size_t differing = std::max(fileBytes.size(), copyBytes.size()) - std::min(fileBytes.size(), copyBytes.size());
  for (size_t at = 0; at < std::min(fileBytes.size(), copyBytes.size()); ++at) differing += fileBytes[at] != copyBytes[at];
  if (differing * 16 > fileBytes.size() || differing * 2 >= fileBytes.size()) return FileClass::New;
  return proven ? FileClass::Damaged : FileClass::BeyondRepair;
}

std::vector<std::vector<FileClass>> StoreEvidence::ProveRot(const std::vector<RotSuspect>& suspects) {
  // verdicts[i][j]: what candidate j proved of suspect i (New when nothing).
  std::vector<std::vector<FileClass>> verdicts(suspects.size());
  JobPlan plan;
  std::vector<std::pair<size_t, size_t>> owners;  // (suspect, candidate) of each owner of the plan
  for (size_t i = 0; i < suspects.size(); ++i) {
    const auto& [item, candidates] = suspects[i];
    verdicts[i].assign(candidates.size(), FileClass::New);
    for (size_t j = 0; j < candidates.size(); ++j) {
      const ManifestEntry& recorded = manifest_.entries.at(candidates[j]);
      if (recorded.protectionMode != 0) {
        plan.AddCheck(owners.size(), item->seen, recorded);
        owners.emplace_back(i, j);
        continue;
      }
      verdicts[i][j] = ProveByWholeContent(*item, recorded);
    }
  }
  // A Vok file tells its own file with rot (repairable) from another file (beyond repair,
  // which proves nothing); every segment must be intact or repairable and one repairable.
  RunPlan(
      settings_, plan,
      [&](size_t owner, const std::vector<PieceOutcome>& outcomes, const auto&) {
        const bool repairable = std::any_of(outcomes.begin(), outcomes.end(),
                                            [](const PieceOutcome& each) { return each.verdict == JobVerdict::Damaged; });
        const bool allKnown = std::all_of(outcomes.begin(), outcomes.end(), [](const PieceOutcome& each) {
          return each.verdict == JobVerdict::Intact || each.verdict == JobVerdict::Damaged ||
                 each.verdict == JobVerdict::ProtectionDamaged;
        });
        if (repairable && allKnown) verdicts[owners[owner].first][owners[owner].second] = FileClass::Damaged;
      },
      nullptr, tick_, [] { return false; });
  return verdicts;
}

std::vector<std::string> RotCandidates(const std::string& path, std::vector<std::string> candidates) {
  const auto folderOf = [](const std::string& each) {
    const auto slash = each.rfind('/');
    return slash == std::string::npos ? std::string() : each.substr(0, slash);
  };
  const auto likeness = [&](const std::string& each) {
    if (NameOf(each) == NameOf(path)) return 0;
    return folderOf(each) == folderOf(path) ? 1 : 2;
  };
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](const std::string& a, const std::string& b) { return likeness(a) < likeness(b); });
  if (candidates.size() > kRotCandidates) candidates.resize(kRotCandidates);
  return candidates;
}

namespace {

// Missing entries by their size, for a new file to be matched with those of its own size.
using MissingBySize = std::multimap<int64_t, std::string>;

// The entries a new file may have moved from: the protected entries, not links, of the paths
// missing in the scopes, and those marked missing anywhere outside them.
MissingBySize MissingEntriesBySize(const std::vector<std::string>& missing, const Manifest& manifest,
                                   const std::vector<std::string>& scopes) {
  MissingBySize missingBySize;
  for (const auto& path : missing) {
    const auto& recorded = manifest.entries.at(path);
    if (!recorded.isSymlink && recorded.HasProtection()) missingBySize.emplace(recorded.size, path);
  }
  for (const auto& [path, recorded] : manifest.entries) {
    if (recorded.missing && recorded.HasProtection() && !InScope(path, scopes))
      missingBySize.emplace(recorded.size, path);
  }
  return missingBySize;
}

// Takes `path` off the list of missing paths.
void NoLongerMissing(std::vector<std::string>& missing, const std::string& path) {
  missing.erase(std::remove(missing.begin(), missing.end(), path), missing.end());
}

// The first of the missing entries from `first` to `last` (all of the item's size) whose
// content the item has, or without `readContent` whose time; `last` when none.
MissingBySize::iterator MatchingEntry(const Item& item, MissingBySize::iterator first, MissingBySize::iterator last,
                                      const Manifest& manifest, bool readContent, MoveEvidence& evidence) {
  std::optional<std::string> digest;
  for (auto candidate = first; candidate != last; ++candidate) {
    const ManifestEntry& recorded = manifest.entries.at(candidate->second);
    bool same = false;
    if (readContent) {
      // Digests of one size and one form compare; a file in segments is digested per range.
      if (!digest || recorded.segments) digest = evidence.ContentDigest(item, recorded);
      same = digest && *digest == recorded.digest;
    } else {
      // Without reading content, a move is told by size and time, which a move keeps.
      same = recorded.modifiedNs == item.seen.modifiedNs;
    }
    if (same) return candidate;
  }
  return last;
}

// Makes each suspect a damaged move from the first of its candidates that its verdicts prove to
// be the same file with rot and no other file took; those entries are no longer missing.
void TakeProvenRot(TreeState& tree, const std::vector<RotSuspect>& suspects,
                   const std::vector<std::vector<FileClass>>& verdicts) {
  // An entry a file took over by its digest is that file's, whatever rot another shows.
  std::set<std::string> taken;
  for (const auto& item : tree.items()) {
    if (item.fileClass == FileClass::Moved) taken.insert(item.from.str());
  }
  for (size_t i = 0; i < suspects.size(); ++i) {
    const auto& [item, candidates] = suspects[i];
    for (size_t j = 0; j < candidates.size(); ++j) {
      if (verdicts[i][j] == FileClass::New || taken.count(candidates[j])) continue;
      taken.insert(candidates[j]);
      item->fileClass = verdicts[i][j];
      item->from = candidates[j];
      item->message = "its content differs from the protection it came with";
      NoLongerMissing(tree.missing(), candidates[j]);
      break;
    }
  }
}

}  // namespace

void FindMoves(TreeState& tree, const Manifest& manifest, const std::vector<std::string>& scopes, bool readContent,
               MoveEvidence& evidence) {
  std::vector<std::string>& missing = tree.missing();
  MissingBySize missingBySize = MissingEntriesBySize(missing, manifest, scopes);
  if (missingBySize.empty()) return;
  std::vector<RotSuspect> suspects;
  for (auto& item : tree.items()) {
    if (item.fileClass != FileClass::New || item.seen.kind != EntryKind::File) continue;
    const auto [first, last] = missingBySize.equal_range(item.seen.size);
    if (first == last) continue;
    if (const auto match = MatchingEntry(item, first, last, manifest, readContent, evidence); match != last) {
      item.fileClass = FileClass::Moved;
      item.from = match->second;
      // The old path is reported through its new one, not as missing too.
      NoLongerMissing(missing, item.from.str());
      missingBySize.erase(match);
      continue;
    }
    if (!readContent || item.seen.size == 0) continue;
    // Rot breaks the digest: the entries most likely to be this file (its name, then its
    // folder) are checked the slow way, a few at most.
    std::vector<std::string> candidates;
    for (auto candidate = first; candidate != last; ++candidate) candidates.push_back(candidate->second);
    suspects.push_back({&item, RotCandidates(item.seen.path, std::move(candidates))});
  }
  if (suspects.empty()) return;
  TakeProvenRot(tree, suspects, evidence.ProveRot(suspects));
}
