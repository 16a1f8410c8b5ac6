#include "vok/protections.h"

#include <algorithm>
#include <string>

#include "platform/atomic_replace.h"
#include "vok/ranges/ranges.h"
#include "vok/file_ops.h"
#include "vok/content_sources.h"
#include "vok/tree_layer.h"
#include "vok/tree_reads.h"

namespace {

// Gives the entry of a file of `entry.size` bytes the protections moved into place at `names`
// and their digests: one Vok file or copy, or a Vok file for each segment of the file in `mode`.
void SetProtection(ManifestEntry& entry, int mode, const std::vector<std::string>& names,
                   const std::vector<std::string>& digests) {
  if (!NeedsSegments(entry.size)) {
    entry.digest = digests.front();
    entry.protection = names.front();
    return;
  }
  std::vector<SegmentRecord> segments;
  const auto spans = PlanSegments(entry.size, mode);
  for (size_t i = 0; i < names.size(); ++i) {
    segments.push_back({ProtectionName(names[i]), DigestText(digests[i]), spans[i].offset, spans[i].length});
  }
  entry.digest = DigestOfDigests(digests);
  entry.segments = std::make_shared<const std::vector<SegmentRecord>>(std::move(segments));
}

}  // namespace

void Protections::StoreFailed(const std::string& path, const std::string& reason) {
  report_.Error("cannot keep the protection of " + DisplayPath(path) + " in the store: " + reason);
  // Each failure is reported, but only the first reason is kept. A filled storeFailure_ is also
  // the stop signal that the plans and the copy loop look at, and nothing here empties it again.
  if (storeFailure_.empty()) storeFailure_ = reason;
}

bool Protections::MoveIntoPlace(const TreeEntry& seen, const std::vector<std::string>& temporaries, bool isCopy,
                                const std::vector<std::string>& parities, std::vector<std::string>& names) {
  const StorePaths& store = handle_.paths();
  const bool segmented = NeedsSegments(seen.size);
  for (size_t i = 0; i < temporaries.size(); ++i) {
    const std::string name =
        NewProtectionName(store, isCopy, segmented ? SegmentName(seen.path, i, temporaries.size()) : seen.path);
    // Not flushed one by one: a protection that a crash cuts short fails its own check at the
    // next scrub and is rebuilt, while a flush per file would cost more than building it.
    std::string reason;
    const bool withParity = i < parities.size() && !parities[i].empty();
    const std::string parityName = withParity ? ParityNameOf(ProtectionName(name)) : std::string();
    // The parity goes in first: a Vok file in place is taken as whole, its parity as optional.
    if ((withParity && !RenameFile(store.InStore(parities[i]), store.InStore(parityName), reason)) ||
        !RenameFile(store.InStore(temporaries[i]), store.InStore(name), reason)) {
      for (const auto& placed : names) {
        RemoveIfPresent(store.InStore(placed));
        RemoveIfPresent(store.InStore(ParityNameOf(ProtectionName(placed))));
      }
      if (withParity) RemoveIfPresent(store.InStore(parityName));
      StoreFailed(seen.path, reason);
      return false;
    }
    names.push_back(name);
  }
  return true;
}

std::vector<ProtectionName> Protections::OldContentKept(const std::string& path, const ManifestEntry& entry) {
  if (!entry.IsGroupOnly()) return entry.ProtectionNames();
  const StorePaths& store = handle_.paths();
  const std::string copy = NewProtectionName(store, true, path);
  std::string why;
  const TreeLayerSource layer(store, handle_.manifest(), {path});
  if (layer.WriteToNewFile(entry, store.InStore(copy), why)) return {ProtectionName(copy)};
  report_.Warning("the previous content of " + DisplayPath(path) + " could not be kept: " + why);
  return {};
}

ManifestEntry& Protections::RenewEntry(Item& item) {
  ManifestEntry& entry = handle_.manifest().entries[item.seen.path];
  // A size change with the time kept may be damage: the old content stays as the way back.
  const bool sizeChangedInPlace = !entry.isSymlink && entry.HasProtection() && entry.size != item.seen.size &&
                                  entry.modifiedNs == item.seen.modifiedNs;
  // Its group alone cannot keep it for long: other members change. It is kept as a copy.
  const std::vector<ProtectionName> old =
      sizeChangedInPlace ? OldContentKept(item.seen.path, entry) : entry.ProtectionNames();
  const bool keepOld = sizeChangedInPlace && !old.empty();
  std::vector<ProtectionName> previous = entry.PreviousNames();
  if (keepOld) previous.insert(previous.end(), old.begin(), old.end());
  entry = ManifestEntry{};
  if (!previous.empty()) entry.previous = std::make_shared<const std::vector<ProtectionName>>(std::move(previous));
  entry.size = item.seen.size;
  entry.modifiedNs = item.seen.modifiedNs;
  entry.device = item.seen.device;
  entry.inode = item.seen.inode;
  entry.mode = item.seen.mode;
  entry.owner = item.seen.owner;
  entry.group = item.seen.group;
  entry.ownerKnown = item.seen.ownerKnown;
  entry.protectedAt = NowSeconds();
  // The old protection belongs to content that is gone, unless another path shares it.
  if (!keepOld) {
    for (const auto& name : old) dropped_.push_back(name);
  }
  return entry;
}

void Protections::Recorded(Item& item, const ManifestEntry& entry) {
  AppendJournal(handle_.paths(), JournalRecordOf(item.seen.path, entry));
  handle_.MarkChanged();
  item.protectedNow = true;
}

bool Protections::Install(Item& item, const std::vector<std::string>& temporaries, bool isCopy, int mode,
                          const std::vector<std::string>& digests, const std::vector<std::string>& parities,
                          uint32_t redundancy) {
  std::vector<std::string> names;
  if (!MoveIntoPlace(item.seen, temporaries, isCopy, parities, names)) return false;
  ManifestEntry& entry = RenewEntry(item);
  entry.protectionMode = isCopy ? 0 : mode;
  entry.redundancy = isCopy ? 0 : static_cast<uint16_t>(redundancy);
  SetProtection(entry, mode, names, digests);
  Recorded(item, entry);
  return true;
}

void Protections::InstallGroupOnly(Item& item, const std::string& digest, uint64_t groupNumber, uint8_t groupSlot) {
  ManifestEntry& entry = RenewEntry(item);
  entry.digest = digest;
  entry.groupNumber = groupNumber;
  entry.groupSlot = groupSlot;
  Recorded(item, entry);
}

void Protections::TakeIntoGroupAlone(const std::string& path) {
  ManifestEntry& entry = handle_.manifest().entries.at(path);
  const bool copy = entry.protectionMode == 0;
  if (entry.protection.empty() || entry.segments || entry.groupNumber == 0) return;
  if (!copy && !ProtectedByItsGroupAlone(entry.size)) return;
  // A new group was left to the system; before it is all that protects a content the store
  // protected otherwise, it must outlast a crash of the system.
  if (durableGroups_.insert(entry.groupNumber).second) {
    std::string error;
    if (!FlushPlacedFileToDisk(handle_.paths().InStore(GroupFileName(entry.groupNumber)), error)) {
      durableGroups_.erase(entry.groupNumber);
      return;
    }
  }
  dropped_.push_back(entry.protection);
  entry.protection = ProtectionName();
  entry.protectionMode = 0;
  entry.redundancy = 0;
}

bool ProtectedByItsGroupAlone(int64_t size) { return size < kGroupAloneBelow; }

namespace {

// The length of ".vok/", which the plan's paths of the store's files begin with.
constexpr size_t kStorePrefix = std::char_traits<char>::length(kStoreFolderName) + 1;

// Removes what a build's pieces wrote to their temporaries in the store.
void RemoveBuilt(const StorePaths& store, const JobPlan& plan, const std::vector<const PlannedPiece*>& pieces) {
  for (const PlannedPiece* piece : pieces) {
    const JobTarget built = plan.TargetOf(*piece);
    RemoveIfPresent(store.InStore(built.output.substr(kStorePrefix)));
    if (!built.parity.empty()) RemoveIfPresent(store.InStore(built.parity.substr(kStorePrefix)));
  }
}

// Whether the build of a file was refused as too small for a Vok file: it gets a copy instead.
bool TooSmallForVokFile(const std::vector<PieceOutcome>& outcomes) {
  return outcomes.size() == 1 && outcomes.front().verdict == JobVerdict::TooSmall;
}

}  // namespace

void Protections::Build(std::vector<Item*> items, int mode, uint32_t redundancy, const PlanSettings& settings) {
  std::stable_sort(items.begin(), items.end(), [](Item* a, Item* b) { return a->seen.size > b->seen.size; });
  // A file too small for a Vok file is protected by its group alone; an empty one, which no
  // group can hold, by its (empty) copy.
  std::vector<Item*> empty;
  for (Item* item : BuildVokFiles(items, mode, redundancy, settings)) {
    (item->seen.size == 0 ? empty : smallFiles_).push_back(item);
  }
  BuildCopies(empty, settings);
}

std::vector<Item*> Protections::BuildVokFiles(const std::vector<Item*>& items, int mode, uint32_t redundancy,
                                              const PlanSettings& settings) {
  const StorePaths& store = handle_.paths();
  JobPlan plan;
  plan.Reserve(items.size());
  // A file below the size where a Vok file pays for itself gets none without trying.
  std::vector<Item*> copies;
  for (size_t i = 0; i < items.size(); ++i) {
    if (ProtectedByItsGroupAlone(items[i]->seen.size)) {
      copies.push_back(items[i]);
      continue;
    }
    plan.AddBuild(i, items[i]->seen, mode, redundancy, store);
  }
  plan.LargestFirst();
  uint64_t filesDone = 0;
  uint64_t bytesDone = 0;
  uint64_t bytesTotal = 0;
  for (Item* item : items) bytesTotal += static_cast<uint64_t>(item->seen.size);
  RunPlan(
      settings, plan,
      [&](size_t owner, const std::vector<PieceOutcome>& outcomes, const std::vector<const PlannedPiece*>& pieces) {
        Item& item = *items[owner];
        ++filesDone;
        bytesDone += static_cast<uint64_t>(item.seen.size);
        report_.CountBytes(static_cast<uint64_t>(item.seen.size), 0);
        report_.Progress(filesDone, items.size(), bytesDone, bytesTotal, item.seen.path);
        if (TooSmallForVokFile(outcomes)) {
          copies.push_back(&item);
          RemoveBuilt(store, plan, pieces);
          return;
        }
        InstallBuilt(item, outcomes, plan, pieces, mode, redundancy);
      },
      nullptr, [&] { handle_.SaveNowAndThen(); }, [&] { return !storeFailure_.empty(); });
  return copies;
}

void Protections::BuildCopies(const std::vector<Item*>& copies, const PlanSettings& settings) {
  if (!storeFailure_.empty()) return;
  const StorePaths& store = handle_.paths();
  JobPlan plan;
  plan.Reserve(copies.size());
  for (size_t i = 0; i < copies.size(); ++i) {
    plan.AddCopyBuild(i, copies[i]->seen, store);
  }
  RunPlan(
      settings, plan,
      [&](size_t owner, const std::vector<PieceOutcome>& outcomes, const std::vector<const PlannedPiece*>& pieces) {
        // Once the store failed no copy is kept: those still running as it failed are dropped.
        if (!storeFailure_.empty()) {
          RemoveBuilt(store, plan, pieces);
          return;
        }
        InstallBuilt(*copies[owner], outcomes, plan, pieces, 0, 0);
      },
      nullptr, [&] { handle_.SaveNowAndThen(); }, [&] { return !storeFailure_.empty(); });
}

void Protections::InstallBuilt(Item& item, const std::vector<PieceOutcome>& outcomes, const JobPlan& plan,
                               const std::vector<const PlannedPiece*>& pieces, int mode, uint32_t redundancy) {
  std::vector<std::string> built;
  std::vector<std::string> parities;
  std::vector<std::string> digests;
  const PieceOutcome* failed = nullptr;
  bool changed = false;
  for (size_t i = 0; i < outcomes.size(); ++i) {
    const JobTarget piece = plan.TargetOf(*pieces[i]);
    built.push_back(piece.output.substr(kStorePrefix));
    parities.push_back(piece.parity.empty() ? std::string() : piece.parity.substr(kStorePrefix));
    digests.push_back(outcomes[i].digest);
    if (outcomes[i].verdict != JobVerdict::Intact && failed == nullptr) failed = &outcomes[i];
    changed = changed || outcomes[i].fault == PieceFault::Changed;
  }
  const bool isCopy = pieces.front()->work == PieceWork::BuildCopy;
  if (failed != nullptr && failed->fault == PieceFault::OutputFailed) {
    StoreFailed(item.seen.path, failed->message);
  } else if (changed) {
    item.fileClass = FileClass::ChangedDuringCheck;
  } else if (failed != nullptr) {
    item.fileClass = FileClass::Unreadable;
    item.message = failed->message;
  } else if (!StillAsSeen(handle_.paths().root, item.seen.path, item.seen)) {
    item.fileClass = FileClass::ChangedDuringCheck;
  } else if (Install(item, built, isCopy, mode, digests, parities, redundancy)) {
    return;
  }
  RemoveBuilt(handle_.paths(), plan, pieces);
}

void Protections::RenewParity(std::vector<Item*> items, uint32_t redundancy, const PlanSettings& settings) {
  const StorePaths& store = handle_.paths();
  Manifest& manifest = handle_.manifest();
  const auto record = [&](const std::string& path) {
    ManifestEntry& entry = manifest.entries.at(path);
    entry.redundancy = static_cast<uint16_t>(redundancy);
    AppendJournal(store, JournalRecordOf(path, entry));
    handle_.MarkChanged();
  };
  const auto removeParity = [&](const ManifestEntry& entry) {
    for (const auto& name : entry.ProtectionNames()) {
      const std::string parityName = ParityNameOf(name);
      if (!parityName.empty()) RemoveIfPresent(store.InStore(parityName));
    }
  };
  JobPlan plan;
  std::vector<Item*> planned;
  for (Item* item : items) {
    const ManifestEntry& entry = manifest.entries.at(item->seen.path);
    if (plan.AddParityBuild(planned.size(), item->seen, entry, redundancy, store)) {
      planned.push_back(item);
      continue;
    }
    // No range of the file gets parity at this redundancy: recorded first, so that a crash
    // leaves a missing parity file the record no longer asks for.
    record(item->seen.path);
    removeParity(manifest.entries.at(item->seen.path));
  }
  if (planned.empty()) return;
  const size_t prefix = kStorePrefix;
  RunPlan(
      settings, plan,
      [&](size_t owner, const std::vector<PieceOutcome>& outcomes, const std::vector<const PlannedPiece*>& pieces) {
        Item& item = *planned[owner];
        bool allBuilt = storeFailure_.empty();
        for (const auto& outcome : outcomes) allBuilt = allBuilt && outcome.verdict == JobVerdict::Intact;
        for (size_t i = 0; i < pieces.size(); ++i) {
          const JobTarget built = plan.TargetOf(*pieces[i]);
          const std::string temporary = built.parity.substr(prefix);
          const std::string name = ParityNameOf(ProtectionName(built.protection.substr(prefix)));
          std::string reason;
          // Content that no longer has its recorded digest keeps the parity it had: rot is
          // never made the new truth.
          if (allBuilt && !name.empty() && !RenameFile(store.InStore(temporary), store.InStore(name), reason)) {
            StoreFailed(item.seen.path, reason);
            allBuilt = false;
          }
          RemoveIfPresent(store.InStore(temporary));
        }
        if (allBuilt) record(item.seen.path);
      },
      nullptr, [&] { handle_.SaveNowAndThen(); }, [&] { return !storeFailure_.empty(); });
}

void Protections::RemoveUnnamed(bool sweepOrphans) {
  if (dropped_.empty() && !sweepOrphans) return;
  const StorePaths& store = handle_.paths();
  const Manifest& manifest = handle_.manifest();
  // The entries' names, sorted: a set of them would cost a node per file.
  std::vector<ProtectionName> named;
  named.reserve(manifest.entries.size());
  for (const auto& [path, entry] : manifest.entries) {
    for (const auto& name : entry.ProtectionNames()) named.push_back(name);
    for (const auto& name : entry.PreviousNames()) named.push_back(name);
  }
  std::sort(named.begin(), named.end());
  const auto unnamed = [&](const ProtectionName& name) {
    return name.empty() || !std::binary_search(named.begin(), named.end(), name);
  };
  // A sweep of the store meets the dropped protections too.
  if (!sweepOrphans) {
    for (const auto& name : dropped_) {
      if (!unnamed(name)) continue;
      RemoveIfPresent(store.InStore(name.Text()));
      const std::string parityName = ParityNameOf(name);
      if (!parityName.empty()) RemoveIfPresent(store.InStore(parityName));
    }
    dropped_.clear();
    return;
  }
  dropped_.clear();
  RemoveUnnamedGroups(store, manifest);
  for (const char* folder : {"p", "c"}) {
    ForEachFileUnder(store.InStore(folder), store.folder, [&](const std::string& name) {
      // A parity file lives as long as its Vok file is named.
      const ProtectionName vokFile = VokFileOfParityName(name);
      if (unnamed(vokFile.empty() ? ProtectionName(name) : vokFile)) RemoveIfPresent(store.InStore(name));
    });
  }
}

size_t CountUnnamedProtections(const StorePaths& store, const Manifest& manifest) {
  std::vector<ProtectionName> named;
  for (const auto& [path, entry] : manifest.entries) {
    for (const auto& name : entry.ProtectionNames()) named.push_back(name);
  }
  std::sort(named.begin(), named.end());
  size_t unnamed = 0;
  for (const char* folder : {"p", "c"}) {
    ForEachFileUnder(store.InStore(folder), store.folder, [&](const std::string& path) {
      const ProtectionName vokFile = VokFileOfParityName(path);
      const ProtectionName name = vokFile.empty() ? ProtectionName(path) : vokFile;
      if (!name.empty() && !std::binary_search(named.begin(), named.end(), name)) ++unnamed;
    });
  }
  return unnamed;
}

std::optional<uint32_t> ParseRedundancy(const std::string& text) {
  uint32_t whole = 0;
  uint32_t hundredths = 0;
  size_t at = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9' && at < 3; ++at) whole = whole * 10 + uint32_t(text[at] - '0');
  if (at == 0) return std::nullopt;
  if (at < text.size() && text[at] == '.') {
    const size_t point = at++;
    for (uint32_t scale = 10; at < text.size() && text[at] >= '0' && text[at] <= '9' && at - point <= 2; ++at, scale /= 10) {
      hundredths += scale * uint32_t(text[at] - '0');
    }
    if (at == point + 1) return std::nullopt;
  }
  const uint32_t redundancy = whole * 100 + hundredths;
  if (at != text.size() || redundancy > HighestRedundancy()) return std::nullopt;
  return redundancy;
}

// The inverse of ParseRedundancy, without trailing zeros: 300 gives "3", 250 gives "2.5", and 205
// gives "2.05", because its tens digit is written even when it is zero.
std::string RedundancyText(uint32_t redundancy) {
  std::string text = std::to_string(redundancy / 100);
  if (redundancy % 100 != 0) {
    text += '.' + std::to_string(redundancy % 100 / 10);
    if (redundancy % 10 != 0) text += std::to_string(redundancy % 10);
  }
  return text;
}
