#include "vok/store_handle.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

#include "platform/store_owner.h"
#include "platform/tree_walk.h"
#include "vok/file_ops.h"
#include "vok/protections.h"
#include "vok/run_progress.h"

namespace {

// How often a long run saves what it has done, so that a kill loses little.
constexpr auto kSaveInterval = std::chrono::seconds(30);
// How often a run publishes how far it has come.
constexpr auto kPublishInterval = std::chrono::seconds(3);

// What a record's protection is known by: its protection text, or for a file its group alone
// protects, its place there.
std::string TakerKey(const JournalRecord& record) {
  return record.protection.empty() ? GroupPlaceText(record.groupNumber, record.groupSlot) : record.protection;
}

// The same for an entry of the manifest.
std::string TakerKey(const ManifestEntry& entry) {
  if (entry.IsGroupOnly()) return GroupPlaceText(entry.groupNumber, entry.groupSlot);
  return entry.segments ? SegmentListText(*entry.segments) : entry.protection.Text();
}

// The path that took each protection last, by TakerKey: a move relinks it.
std::map<std::string, std::string> LastTakers(const std::vector<JournalRecord>& records) {
  std::map<std::string, std::string> takers;
  for (const auto& record : records) {
    const std::string key = TakerKey(record);
    if (!key.empty()) takers[key] = record.path;
  }
  return takers;
}

// The segments a protection text lists; none when it is not such a list.
std::optional<std::vector<SegmentRecord>> SegmentsOfText(const std::string& text) {
  std::vector<SegmentRecord> segments;
  if (!ParseSegmentList(text, segments)) return std::nullopt;
  return segments;
}

// The entry a journal record describes, protected by `segments` when it has them and else by
// the one protection it names; without previous protections.
ManifestEntry EntryOfRecord(const JournalRecord& record, std::optional<std::vector<SegmentRecord>> segments) {
  ManifestEntry entry;
  entry.size = record.size;
  entry.modifiedNs = record.modifiedNs;
  entry.digest = record.digest;
  if (segments) {
    entry.segments = std::make_shared<const std::vector<SegmentRecord>>(std::move(*segments));
  } else {
    entry.protection = record.protection;
  }
  entry.protectionMode = record.protectionMode;
  entry.redundancy = record.redundancy;
  entry.protectedAt = record.protectedAt;
  entry.mode = record.mode;
  entry.owner = record.owner;
  entry.group = record.group;
  entry.ownerKnown = record.ownerKnown;
  entry.groupNumber = record.groupNumber;
  entry.groupSlot = record.groupSlot;
  return entry;
}

// True when both entries record the same content under the same protections.
bool SameContentAndProtection(const ManifestEntry& one, const ManifestEntry& other) {
  return one.ProtectionNames() == other.ProtectionNames() && one.size == other.size &&
         one.modifiedNs == other.modifiedNs && std::string(one.digest) == std::string(other.digest) &&
         one.groupNumber == other.groupNumber && one.groupSlot == other.groupSlot;
}

// The mode most protected entries of the manifest have; `none` when no entry has one.
int CommonestMode(const Manifest& manifest, int none) {
  std::map<int, size_t> modes;
  for (const auto& [path, entry] : manifest.entries) {
    if (entry.HasProtection() && entry.protectionMode != 0) ++modes[entry.protectionMode];
  }
  if (modes.empty()) return none;
  return std::max_element(modes.begin(), modes.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
}

// True when a protected entry of the manifest names a protection no record of the journal does.
bool JournalLacksAnEntry(const std::vector<JournalRecord>& records, const Manifest& manifest) {
  std::set<std::string> journaled;
  for (const auto& record : records) journaled.insert(TakerKey(record));
  return std::any_of(manifest.entries.begin(), manifest.entries.end(), [&](const auto& item) {
    return item.second.HasProtection() && !journaled.count(TakerKey(item.second));
  });
}

}  // namespace

bool StoreHandle::Open() {
  std::vector<std::string> absolute;
  if (!AbsoluteGivenPaths(absolute) || !FindRoot(absolute.front()) || !TakeScopes(absolute)) return false;
  if (!newStore_ && !options_.trustStore && !StoreIsTrusted()) return false;
  if (newStore_ && !CreateNewStore()) return false;
  startedAt_ = NowSeconds();
  lock_.emplace(store_.InStore("lock"));
  // A status needs no lock to read what the running vok saved last.
  if (!lock_->locked() && lock_->heldByAnother() && policy_.mayReadBesideAnotherRun) return OpenBesideAnotherRun();
  if (!TakeLock() || !PrepareStoreFolder()) return false;
  if (const auto folder = DescribeEntry(store_.root, kStoreFolderName)) storeDevice_ = folder->device;
  return LoadOrRebuildManifest();
}

bool StoreHandle::AbsoluteGivenPaths(std::vector<std::string>& absolute) {
  for (const auto& path : options_.paths.empty() ? std::vector<std::string>{"."} : options_.paths) {
    const std::string full = WithoutClosingSeparator(AbsolutePath(path));
    if (!policy_.pathsMayBeGone && !ExistsNoFollow(full)) {
      report_.Error("no such file or folder: " + path);
      return false;
    }
    absolute.push_back(full);
  }
  return true;
}

bool StoreHandle::FindRoot(const std::string& first) {
  std::string searchFrom = IsFolderNoFollow(first) ? first : ParentFolder(first);
  // A path that is gone, its folders with it, lies in the tree of the nearest folder left.
  while (policy_.pathsMayBeGone && !IsFolderNoFollow(searchFrom) && ParentFolder(searchFrom) != searchFrom)
    searchFrom = ParentFolder(searchFrom);
  // Taken out of the optional at once: GCC 12 under ThreadSanitizer took an optional string
  // assigned in a branch for one that may be uninitialized.
  const std::optional<std::string> found = FindTreeRoot(searchFrom);
  if (!found && !policy_.mayCreate) {
    report_.Error("no store (.vok) in " + searchFrom +
                  " or any folder above it; run 'vok protect' in the folder to protect first");
    return false;
  }
  newStore_ = !found;
  store_.root = found ? *found : searchFrom;
  store_.folder = store_.root + "/" + kStoreFolderName;
  return true;
}

bool StoreHandle::TakeScopes(const std::vector<std::string>& absolute) {
  for (const auto& path : absolute) {
    const std::string relative = RelativePath(path, store_.root);
    if (LeadsOutOfBase(relative)) {
      report_.Error(path + " is not inside the protected tree " + store_.root);
      return false;
    }
    const std::string scope = relative == "." ? "" : relative;
    if (scope == kStoreFolderName || scope.rfind(std::string(kStoreFolderName) + "/", 0) == 0) {
      report_.Error(path + " is inside the store; name files of the tree");
      return false;
    }
    scopes_.push_back(scope);
  }
  return true;
}

bool StoreHandle::CreateNewStore() {
  std::string error;
  if (!CreateStoreFolders(store_, error)) {
    report_.Error(error);
    return false;
  }
  // A store that its group may write would not be trusted by the next run.
  DenyWritesByOthersIfPossible(store_.folder);
  return true;
}

bool StoreHandle::TakeLock() {
  // A scheduled run that meets another at work on the store waits its turn, for a bounded time.
  const auto giveUp = Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(options_.waitForLockSeconds * 1000));
  while (!lock_->locked() && lock_->heldByAnother() && Clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    lock_.reset();
    lock_.emplace(store_.InStore("lock"));
  }
  if (!lock_->locked() && lock_->storeReadOnly()) {
    // A snapshot or a write-protected disk can still be looked at: nothing that only reads
    // needs the lock, since nobody can change such a store meanwhile.
    if (!policy_.mayReadOnly) {
      report_.Error("the store " + store_.folder + " cannot be written (" + lock_->reason() + "); " +
                    policy_.writer + " needs to write to it");
      return false;
    }
    report_.Warning("the store " + store_.folder + " cannot be written (" + lock_->reason() +
                    "); going on without saving anything, verdicts included");
    storeReadOnly_ = true;
  } else if (!lock_->locked()) {
    report_.Error("the store " + store_.folder + " is locked (" + lock_->reason() +
                  "); one vok at a time may use a store");
    return false;
  }
  return true;
}

bool StoreHandle::PrepareStoreFolder() {
  if (storeReadOnly_) return true;
  // Folders a store of an older run may lack.
  std::string error;
  if (!CreateStoreFolders(store_, error)) {
    report_.Error(error);
    return false;
  }
  for (const auto& message : CleanStoreTemporaries(store_)) report_.Warning(message);
  // What a killed run published is no news; a run that works publishes its own at once.
  if (!policy_.publishesProgress) {
    RemoveIfPresent(store_.InStore(kRunProgressName));
  } else {
    publishing_ = true;
    PublishProgress();
  }
  return true;
}

bool StoreHandle::LoadOrRebuildManifest() {
  if (policy_.rebuildManifest) {
    RebuildFromJournal();
    return true;
  }
  std::optional<ManifestLoad> loaded = LoadManifestCopies();
  if (!loaded) return false;
  ManifestLoad& load = *loaded;
  if (load.fresh && !ReadJournal(store_).empty()) {
    // No copy was ever written (the first run was killed) or both were deleted: the journal
    // still knows every protection built.
    RebuildFromJournal();
    return true;
  }
  manifest_ = std::move(load.manifest);
  if (!load.fresh) {
    CatchUpWithJournal();
    return true;
  }
  manifest_.storeMode = policy_.newStoreMode.value_or(12);
  // Protections without a manifest or a journal to name them: kept, never swept as orphans.
  if (!newStore_) {
    if (const size_t unnamed = CountUnnamedProtections(store_, manifest_); unnamed > 0) {
      report_.Warning("the store has no manifest and no journal, but " + std::to_string(unnamed) +
                      " protections; they are kept, and the files they protected show as new");
      rebuilt_ = true;
    }
  }
  return true;
}

StoreHandle::~StoreHandle() {
  if (publishing_) RemoveIfPresent(store_.InStore(kRunProgressName));
}

bool StoreHandle::OpenBesideAnotherRun() {
  storeReadOnly_ = true;
  report_.AnotherRun(ReadRunProgress(store_));
  if (const auto folder = DescribeEntry(store_.root, kStoreFolderName)) storeDevice_ = folder->device;
  // The journal is the running vok's to append to and to catch up with: read now, its last
  // records may be half written, and they are not the manifest's yet.
  std::optional<ManifestLoad> load = LoadManifestCopies();
  if (!load) return false;
  manifest_ = std::move(load->manifest);
  return true;
}

std::optional<ManifestLoad> StoreHandle::LoadManifestCopies() {
  ManifestLoad load = LoadManifest(store_.folder);
  for (const auto& warning : load.warnings) report_.Warning(warning);
  manifestWarned_ = !load.warnings.empty();
  if (!load.ok) {
    report_.Error(load.error);
    return std::nullopt;
  }
  return load;
}

void StoreHandle::PublishProgress() {
  if (!publishing_) return;
  lastPublished_ = Clock::now();
  std::string error;
  // A status that cannot see the progress still sees the store: no reason to stop the run.
  PublishRunProgress(store_,
                     {.command = policy_.command, .startedAt = startedAt_, .updatedAt = NowSeconds(),
                      .counts = report_.progressSoFar()},
                     error);
}

bool StoreHandle::StoreIsTrusted() {
  const auto ownership = DescribeStoreOwnership(store_.folder);
  if (!ownership) return true;  // what cannot be looked at fails at the lock with its reason
  std::string doubt;
  if (ownership->isSymlink) {
    doubt = "is a symbolic link";
  } else if (ownership->ownedByAnother) {
    doubt = "is owned by " + ownership->owner + ", not by the user running vok";
  } else if (ownership->writableByOthers) {
    doubt = "may be written by its group or by others";
  }
  if (doubt.empty()) return true;
  // As git does with a repository: whoever may change a store may make vok, run by somebody
  // else, read and write where they choose.
  report_.Error("the store " + store_.folder + " " + doubt +
                " (detected dubious ownership); give --trust-store to use it all the same");
  return false;
}

size_t StoreHandle::TakeJournalRecords(const std::vector<JournalRecord>& records, JournalTake rule) {
  const JournalTakers takers = LastTakers(records);
  size_t taken = 0;
  for (const auto& record : records) {
    // A folder's record is only how to make it again: the last one of a path wins.
    if (record.isFolder) {
      if (record.folderGone) manifest_.folders.erase(record.path);
      if (!record.folderGone) manifest_.folders[record.path] = FolderOfRecord(record);
      continue;
    }
    if (record.isOtherName) {
      if (record.otherNameOf.empty()) manifest_.otherNames.erase(record.path);
      if (!record.otherNameOf.empty()) manifest_.otherNames[record.path] = record.otherNameOf;
      continue;
    }
    // A record with neither a protection nor a group is a prune.
    const bool changed = TakerKey(record).empty() ? TakeJournaledDrop(record, rule)
                                                  : TakeJournaledProtection(record, takers, rule);
    if (changed) ++taken;
  }
  DropEntriesTakenOver(takers);
  return taken;
}

bool StoreHandle::JournalRecordWins(const JournalRecord& record, JournalTake rule) const {
  if (rule == JournalTake::Newer) return true;
  const auto found = manifest_.entries.find(record.path);
  return found == manifest_.entries.end() || !found->second.HasProtection() ||
         found->second.protectedAt <= record.protectedAt;
}

bool StoreHandle::TakeJournaledDrop(const JournalRecord& record, JournalTake rule) {
  if (!manifest_.entries.count(record.path) || !JournalRecordWins(record, rule)) return false;
  manifest_.entries.erase(record.path);
  return true;
}

bool StoreHandle::TakeJournaledProtection(const JournalRecord& record, const JournalTakers& takers,
                                          JournalTake rule) {
  // A file in segments has a list of them; a name the store never gives is no protection of ours.
  std::optional<std::vector<SegmentRecord>> segments = SegmentsOfText(record.protection);
  if (!segments && !ProtectionName::IsValidText(record.protection)) return false;
  if (takers.at(TakerKey(record)) != record.path || !JournalRecordWins(record, rule)) return false;
  ManifestEntry entry = EntryOfRecord(record, std::move(segments));
  if (!AllInStore(entry.ProtectionNames())) return false;
  // Previous protections still in the store come back with their entry, so that no later
  // sweep takes them for orphans.
  entry.previous = PreviousStillInStore(record.previous);
  // A group is in place before a record names it; one gone since (a crash of the system took
  // its rename) is no place of the entry, which joins a group again at the next protect.
  if (entry.groupNumber != 0 && !Exists(store_.InStore(GroupFileName(entry.groupNumber)))) entry.groupNumber = 0;
  const auto found = manifest_.entries.find(record.path);
  if (found != manifest_.entries.end() && SameContentAndProtection(found->second, entry)) return false;
  manifest_.entries[record.path] = entry;
  return true;
}

bool StoreHandle::AllInStore(const std::vector<ProtectionName>& names) const {
  return std::all_of(names.begin(), names.end(),
                     [&](const ProtectionName& name) { return Exists(store_.InStore(name.Text())); });
}

std::shared_ptr<const std::vector<ProtectionName>> StoreHandle::PreviousStillInStore(const std::string& text) const {
  std::vector<ProtectionName> previous;
  if (!ParsePreviousText(text, previous)) return nullptr;
  std::erase_if(previous, [&](const ProtectionName& name) { return !Exists(store_.InStore(name.Text())); });
  if (previous.empty()) return nullptr;
  return std::make_shared<const std::vector<ProtectionName>>(std::move(previous));
}

void StoreHandle::DropEntriesTakenOver(const JournalTakers& takers) {
  // Each protection name a file in segments took belongs to that file as a whole.
  std::map<ProtectionName, std::string> takerOfName;
  for (const auto& [protection, path] : takers) {
    if (const auto segments = SegmentsOfText(protection)) {
      for (const auto& segment : *segments) takerOfName[segment.protection] = path;
    } else {
      takerOfName[ProtectionName(protection)] = path;
    }
  }
  takerOfName.erase(ProtectionName());
  // An entry that names a protection another path took since (a move) gives it up; so does
  // one whose group alone protects it, when another path took its place there.
  std::erase_if(manifest_.entries, [&](const auto& item) {
    if (item.second.IsGroupOnly()) {
      const auto taker = takers.find(TakerKey(item.second));
      return taker != takers.end() && taker->second != item.first;
    }
    for (const auto& name : item.second.ProtectionNames()) {
      const auto taker = takerOfName.find(name);
      if (taker != takerOfName.end() && taker->second != item.first) return true;
    }
    return false;
  });
}

void StoreHandle::RewriteJournalFromManifest(const std::string& why) {
  std::string error;
  if (!RewriteJournal(store_, manifest_, error)) {
    report_.Warning("the store's journal " + why + ", and it cannot be rewritten: " + error);
    return;
  }
  report_.Warning("the store's journal " + why + "; rewritten from the manifest");
  // The manifest records the journal's new length at once: a kill now must not make the
  // next run take the rewritten journal for a damaged one.
  Save();
}

void StoreHandle::CatchUpWithJournal() {
  const bool writes = policy_.savesManifest;
  // The whole journal is looked over for damage: it is what a lost manifest is rebuilt from.
  const JournalState whole = ScanJournal(store_);
  JournalState tail;
  const auto records = ReadJournal(store_, std::max<int64_t>(manifest_.journalLength, 0), &tail);
  std::string trouble;
  const bool anyProtection = std::any_of(manifest_.entries.begin(), manifest_.entries.end(),
                                         [](const auto& item) { return item.second.HasProtection(); });
  if (!tail.exists) {
    if (anyProtection) trouble = "is missing";
  } else if (manifest_.journalLength > tail.length || tail.misaligned) {
    trouble = "is not the one the manifest was saved with (cut short or replaced)";
  } else if (whole.damaged > 0) {
    trouble = "has " + std::to_string(whole.damaged) + " damaged records";
  }
  if (!tail.misaligned) {
    const size_t taken = TakeJournalRecords(
        records, manifest_.journalLength >= 0 ? JournalTake::Newer : JournalTake::IfNotOlder);
    if (taken > 0) {
      report_.Warning("took " + std::to_string(taken) +
                      " protections from the store's journal that the manifest lacked"
                      " (a run was killed before it saved them)");
      dirty_ = true;
    }
  }
  if (trouble.empty()) {
    if (writes) CutTornJournalTail(store_, tail);
  } else if (writes) {
    RewriteJournalFromManifest(trouble);
  } else {
    report_.Warning("the store's journal " + trouble +
                    "; the next protect, scrub or repair rewrites it from the manifest");
  }
}

void StoreHandle::RebuildFromJournal() {
  RebuildSources from;
  // What a copy of the manifest still holds is kept where the journal knows nothing newer:
  // a journal that lost records must not turn their files into new ones.
  manifest_ = SalvageManifest(store_.folder, from.copiesRead);
  std::erase_if(manifest_.entries, [&](const auto& item) { return !AllInStore(item.second.ProtectionNames()); });
  from.fromCopies = manifest_.entries.size();
  const auto records = ReadJournal(store_, 0, &from.journal);
  from.records = records.size();
  TakeJournalRecords(records, JournalTake::IfNotOlder);
  manifest_.storeMode = policy_.newStoreMode.value_or(CommonestMode(manifest_, 12));
  // The protections no rebuilt entry names: their files come back as new.
  const size_t unnamed = CountUnnamedProtections(store_, manifest_);
  report_.Warning(RebuiltManifestText(from, unnamed));
  rebuilt_ = true;
  dirty_ = true;
  if (!policy_.savesManifest) return;
  // The journal is rebuilt too when it lost what the copies held.
  const JournalState& state = from.journal;
  if (!state.exists || state.damaged > 0 || JournalLacksAnEntry(records, manifest_)) {
    RewriteJournalFromManifest(!state.exists        ? "was missing"
                               : state.damaged > 0 ? "was damaged"
                                                   : "lacked protections a manifest copy held");
  } else {
    CutTornJournalTail(store_, state);
  }
}

std::string StoreHandle::RebuiltManifestText(const RebuildSources& from, size_t unnamed) const {
  std::string what = policy_.rebuildManifest ? "rebuilt the manifest" : "found no copy of the manifest; rebuilt it";
  what += " from the store's journal (" + std::to_string(from.records) + " records";
  if (!from.journal.exists) what += ": it is missing";
  if (from.journal.damaged > 0) what += ", " + std::to_string(from.journal.damaged) + " damaged";
  what += ")";
  if (from.copiesRead > 0)
    what += " and what " + std::string(from.copiesRead == 1 ? "a copy" : "the copies") +
            " of the manifest still held (" + std::to_string(from.fromCopies) + " entries)";
  what += ": " + std::to_string(manifest_.entries.size()) + " entries";
  if (unnamed > 0)
    what += "; " + std::to_string(unnamed) +
            " protections in the store belong to no entry and are kept; the files they protected show as new";
  if (policy_.rebuildManifest) what += "; every file that kept its size and time is checked now";
  return what;
}

bool StoreHandle::Save() {
  // What a run over a store that cannot be written found is reported, not kept.
  if (storeReadOnly_) return true;
  std::string error;
  manifest_.journalLength = std::max<int64_t>(JournalLength(store_), 0);
  if (!SaveManifest(store_.folder, manifest_, error)) {
    report_.Error("cannot save the manifest: " + error);
    return false;
  }
  dirty_ = false;
  lastSave_ = Clock::now();
  return true;
}

void StoreHandle::SaveNowAndThen() {
  static const Clock::duration interval = [] {
    // A test may want the saves that a long run makes without waiting for one.
    const char* seconds = std::getenv("VOK_SAVE_SECONDS");
    return seconds != nullptr && *seconds != '\0' ? Clock::duration(std::chrono::seconds(std::atoi(seconds)))
                                                   : Clock::duration(kSaveInterval);
  }();
  if (dirty_ && Clock::now() - lastSave_ >= interval) Save();
  if (Clock::now() - lastPublished_ >= kPublishInterval) PublishProgress();
}

void StoreHandle::Relink(const std::string& from, const TreeEntry& seen) {
  ManifestEntry entry = manifest_.entries.at(from);
  manifest_.entries.erase(from);
  entry.missing = false;
  entry.modifiedNs = seen.modifiedNs;
  entry.device = seen.device;
  entry.inode = seen.inode;
  entry.mode = seen.mode;
  entry.owner = seen.owner;
  entry.group = seen.group;
  entry.ownerKnown = seen.ownerKnown;
  manifest_.entries[seen.path] = entry;
  AppendJournal(store_, JournalRecordOf(seen.path, entry));
  dirty_ = true;
}
