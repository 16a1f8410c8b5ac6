#include "vok/commands.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "platform/atomic_replace.h"
#include "platform/store_lock.h"
#include "platform/store_owner.h"
#include "platform/terminal.h"
#include "platform/tree_walk.h"
#include "vok/classes.h"
#include "vok/digest.h"
#include "vok/jobs.h"
#include "vok/manifest.h"
#include "vok/metrics.h"
#include "vok/report.h"
#include "vok/segments.h"
#include "vok/store.h"
#include "vok/undo.h"
#include "vok/walk.h"

namespace {

// The longest name of one folder entry most file systems take.
constexpr size_t kLongestName = 255;
// The share of the entries one --prune may drop without --force.
constexpr double kPruneGuardShare = 0.20;
// How often a long run saves what it has done, so that a kill loses little.
constexpr auto kSaveInterval = std::chrono::seconds(30);
// How many missing entries of its size a new file is checked against for rot, each a full read.
constexpr size_t kRotCandidates = 4;

using Clock = std::chrono::steady_clock;

// A text that few items ever get: it takes no room until it is set.
class SparseText {
 public:
  SparseText& operator=(std::string text) {
    value_ = text.empty() ? nullptr : std::make_unique<std::string>(std::move(text));
    return *this;
  }
  const std::string& str() const {
    static const std::string kNone;
    return value_ ? *value_ : kNone;
  }
  bool empty() const { return value_ == nullptr; }

 private:
  std::unique_ptr<std::string> value_;
};

// A worker's job on the file at `path` against its recorded Vok file.
JobRequest JobAgainstProtection(JobKind kind, const std::string& path, const ManifestEntry& recorded) {
  JobRequest job;
  job.kind = kind;
  job.mode = recorded.protectionMode;
  job.host = path;
  job.vokFile = std::string(kStoreFolderName) + "/" + recorded.protection.Text();
  job.expectedDigest = recorded.digest;
  return job;
}

// The worker's jobs on the file at `path`: one per segment of a file in segments, else one.
std::vector<JobRequest> JobsAgainstProtection(JobKind kind, const std::string& path, const ManifestEntry& recorded) {
  if (!recorded.segments) return {JobAgainstProtection(kind, path, recorded)};
  const auto& segments = *recorded.segments;
  std::vector<JobRequest> jobs;
  for (size_t i = 0; i < segments.size(); ++i) {
    JobRequest job;
    job.kind = kind;
    job.mode = recorded.protectionMode;
    job.host = path;
    job.vokFile = std::string(kStoreFolderName) + "/" + segments[i].protection.Text();
    job.expectedDigest = segments[i].digest;
    job.offset = segments[i].offset;
    job.length = segments[i].length;
    job.segmentName = SegmentName(path, i, segments.size());
    jobs.push_back(std::move(job));
  }
  return jobs;
}

// The check value of a file's content in the form of `recorded`'s: for a file in segments,
// the digest of the digests of the same ranges.
std::optional<std::string> ContentDigest(const std::string& file, const ManifestEntry& recorded, std::string& error) {
  if (!recorded.segments) return DigestOfFile(file, error);
  std::vector<std::string> digests;
  for (const auto& segment : *recorded.segments) {
    auto digest = DigestOfRange(file, segment.offset, segment.length, error);
    if (!digest) return std::nullopt;
    digests.push_back(std::move(*digest));
  }
  return DigestOfDigests(digests);
}


// One file of the tree as this run sees it; what the walk saw stays in the walk's list, so
// that a large tree is not held twice.
struct Item {
  explicit Item(TreeEntry& entry) : seen(entry) {}
  TreeEntry& seen;
  FileClass fileClass = FileClass::Intact;
  bool unchanged = false;  // stat as recorded: its content may be checked
  bool checked = false;    // its content was checked in this run
  bool protectedNow = false;  // its protection was built and recorded in this run
  SparseText from;         // the entry a moved file takes over
  SparseText message;      // why, for the report
};

// A list of jobs where one file may have several (its segments), with the answers gathered
// per file: `finished` gets a file's answers, in segment order, once all are in.
class FileJobList {
 public:
  // Adds the jobs of one file.
  void Add(Item* item, std::vector<JobRequest> jobs) {
    const auto file = static_cast<uint32_t>(files_.size());
    files_.push_back({item, jobs.size(), 0, std::vector<JobAnswer>(jobs.size()), std::vector<size_t>(jobs.size())});
    for (uint32_t i = 0; i < jobs.size(); ++i) {
      jobs_.push_back(std::move(jobs[i]));
      owners_.push_back({file, i});
    }
  }
  // Orders the jobs by the size of what they read, largest first, so that the last job does
  // not run alone.
  void LargestFirst() {
    std::vector<size_t> order(jobs_.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    const auto size = [&](size_t i) { return jobs_[i].length >= 0 ? jobs_[i].length : files_[owners_[i].first].item->seen.size; };
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return size(a) > size(b); });
    std::vector<JobRequest> jobs;
    std::vector<std::pair<uint32_t, uint32_t>> owners;
    jobs.reserve(order.size());
    owners.reserve(order.size());
    for (const size_t i : order) {
      jobs.push_back(std::move(jobs_[i]));
      owners.push_back(owners_[i]);
    }
    jobs_ = std::move(jobs);
    owners_ = std::move(owners);
  }
  const std::vector<JobRequest>& jobs() const { return jobs_; }
  // Files the list holds.
  size_t size() const { return files_.size(); }
  // The answers of one file's jobs and the jobs, both in the order they were added.
  using Finished = std::function<void(Item&, const std::vector<JobAnswer>&, const std::vector<const JobRequest*>&)>;
  // Takes job `index`'s answer; calls `finished` when its file's last one is in.
  void Answer(size_t index, const JobAnswer& answer, const Finished& finished) {
    File& file = files_[owners_[index].first];
    file.answers[owners_[index].second] = answer;
    file.jobIndex[owners_[index].second] = index;
    if (++file.answered == file.count) {
      std::vector<const JobRequest*> jobs;
      for (const size_t i : file.jobIndex) jobs.push_back(&jobs_[i]);
      finished(*file.item, file.answers, jobs);
      file.answers = std::vector<JobAnswer>();
    }
  }

 private:
  struct File {
    Item* item;
    size_t count;
    size_t answered;
    std::vector<JobAnswer> answers;
    std::vector<size_t> jobIndex;  // in jobs_
  };
  std::vector<File> files_;
  std::vector<JobRequest> jobs_;
  std::vector<std::pair<uint32_t, uint32_t>> owners_;  // (file, segment) of each job
};

// The answer that stands for a file's segments: the most severe, as exit codes rank them.
const JobAnswer& WorstAnswer(const std::vector<JobAnswer>& answers) {
  const JobAnswer* worst = &answers.front();
  for (const auto& answer : answers) {
    if (MoreSevereExit(worst->code, answer.code) != worst->code) worst = &answer;
  }
  return *worst;
}

std::string NameOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Everything one command works with, and the steps that several commands share.
class Run {
 public:
  Run(const CommandOptions& options, Report& report) : options_(options), report_(report) {}

  int Execute();
  // The root of the tree the run worked on; empty when it found none.
  const std::string& treeRoot() const { return store_.root; }

 private:
  // Finds or creates the store, takes its lock and loads the manifest; false after an error.
  bool OpenStore();
  // True when the store belongs to the user running vok (or the administrator), only its
  // owner may write it and it is no link; else false after an error that says which.
  bool StoreIsTrusted();
  // Looks at the tree under the scopes: items_ for what is there, missing_ for what is gone.
  void Scan();
  // Gives each item its class from its stat and its entry.
  void Classify();
  // Turns new files into moved ones where a missing entry matches (content, or size and time);
  // reading content, also into damaged ones where a missing entry proves to be the same file
  // with rot.
  void FindMoves(bool readContent);
  // Checks each new file against the missing entries of its size (`candidates`, best first)
  // and makes it damaged, from the first one it proves to be with rot.
  void FindRottedMoves(const std::vector<std::pair<Item*, std::vector<std::string>>>& suspects);
  // Moves the entry of the path an item came from to the item's own path.
  void Relink(Item& item);
  // Checks unchanged files against their protection and records the verdicts; with
  // `reportAsFound` each file's line is written as its check ends.
  void CheckContent(std::vector<Item*> items, bool reportAsFound);
  // The four commands.
  void Protect();
  void Scrub();
  void Repair();
  void Status();
  // Builds the manifest again from the journal, what the manifest copies still hold and the
  // protections in the store, and says what it was built from.
  void RebuildFromJournal();
  // The protections in the store that no entry of the manifest names.
  size_t CountUnnamedProtections() const;
  // Takes over the journal's records that the loaded manifest lacks (a run killed before it
  // saved them), and reports a journal that is missing or damaged and rewrites it.
  void CatchUpWithJournal();
  // How a journal record meets the entry already there.
  enum class JournalTake {
    Newer,     // the record came after the manifest was saved: it wins
    IfNotOlder  // which came later is unknown: the record wins unless the entry is newer
  };
  // Applies the records in order, the last path to take a protection owning it and a record
  // without one dropping its path; returns how many changed the manifest.
  size_t TakeJournalRecords(const std::vector<JournalRecord>& records, JournalTake rule);
  // Replaces the journal by the manifest's protections and saves the manifest with its new
  // length; warns when it cannot.
  void RewriteJournalFromManifest(const std::string& why);
  // Writes an item's line.
  void ReportItem(const Item& item, FileClass fileClass, FileNote note);
  // The protection and last check of a path, for its line.
  FileNote NoteFor(const std::string& path) const;
  // True when the file still has the size and time it had before.
  bool SameStat(const std::string& path, const TreeEntry& before) const;
  // Writes the manifest; false (and an error reported) when it cannot.
  bool Save();
  // Saves now and then during a long run, so that a kill loses little.
  void SaveNowAndThen();
  // Moves a protection built in the store's temporary folder into place and records it.
  bool InstallProtection(Item& item, const std::string& temporary, bool isCopy, int mode, const std::string& digest);
  // The same for a file whose protection is in several pieces (its segments), in order.
  bool InstallProtections(Item& item, const std::vector<std::string>& temporaries, bool isCopy, int mode,
                          const std::vector<std::string>& digests);
  // Deletes the protections this run dropped that no entry names any more and, when the run
  // asked for it, every other such protection in the store (left by a killed run). Called
  // once the manifest that no longer names them is saved, so that a crash never leaves a
  // manifest naming a deleted protection.
  void RemoveUnnamedProtections();
  // Builds protection for the items: Vok files in the workers, copies here.
  void BuildProtections(std::vector<Item*> items);
  // Repairs the damaged items of 2 GiB - 1 bytes or less into a copy that replaces them,
  // keeping the originals.
  void RepairItems(std::vector<Item*> items);
  // Keeps the damaged original of an item before its repair: beside it under a name nothing has
  // (NAME.vok-damaged, NAME.2.vok-damaged, ...), or in the store where that cannot be; as a copy
  // when the file is repaired in place. The backup's path from the tree root, or nothing.
  std::optional<std::string> KeepDamagedOriginal(const Item& item, bool asCopy, std::string& error);
  // The repaired bytes where a rename can put them over the item: `repaired` itself when the
  // item is on the store's file system, else a copy beside the item under a name created
  // exclusively and recorded in the store (`placed`, absolute; "" when none was created).
  bool OnTheFilesFileSystem(const Item& item, const std::string& repaired, std::string& placed, std::string& error);
  // Writes the blocks where `repaired` differs into the item's own file, under the undo journal.
  bool RepairLinkedFileInPlace(Item& item, const std::string& repaired, std::string& error);
  // Repairs files in segments in place, block by block, under the undo journal.
  void RepairSegmentsInPlace(const std::vector<Item*>& items);
  // How this run's workers start.
  PoolSettings Pool() const;

  const CommandOptions& options_;
  Report& report_;
  StorePaths store_;
  uint64_t storeDevice_ = 0;  // the file system of the store folder
  std::optional<StoreLock> lock_;
  Manifest manifest_;
  bool newStore_ = false;
  std::vector<std::string> scopes_;
  std::vector<TreeEntry> seen_;  // what the walk saw, never resized once items_ refer to it
  std::vector<Item> items_;
  std::vector<std::string> missing_;
  uint64_t backups_ = 0;
  Clock::time_point lastSave_ = Clock::now();
  bool dirty_ = false;
  bool manifestWarned_ = false;  // a manifest copy was damaged: the other may be older
  bool storeReadOnly_ = false;   // the store cannot be written: this run only reads
  std::vector<ProtectionName> dropped_;  // protections of content that is gone or renewed
  bool sweepOrphans_ = false;            // a protect of the whole tree from a trusted manifest
  // Why the store took no more protections in this run (full, read-only): further builds
  // would fail the same way, so none is started.
  std::string storeFailure_;
  // Records a failure to write in the store for `path` as an error of the run and stops the
  // builds that would fail the same way.
  void StoreFailed(const std::string& path, const std::string& reason);
  bool rebuilt_ = false;                 // the manifest was rebuilt in this run
};

void Run::StoreFailed(const std::string& path, const std::string& reason) {
  report_.Error("cannot keep the protection of " + DisplayPath(path) + " in the store: " + reason);
  if (storeFailure_.empty()) storeFailure_ = reason;
}

PoolSettings Run::Pool() const {
  PoolSettings settings;
  settings.treeRoot = store_.root;
  settings.slots = options_.jobs;
  // A slow disk or a test may want another limit than a minute without an answer.
  if (const char* stall = std::getenv("VOK_STALL_SECONDS")) {
    const int seconds = std::atoi(stall);
    if (seconds > 0) settings.stallLimit = std::chrono::seconds(seconds);
  }
  return settings;
}

bool Run::OpenStore() {
  std::error_code failure;
  const auto current = std::filesystem::current_path(failure);
  std::vector<std::filesystem::path> absolute;
  for (const auto& path : options_.paths.empty() ? std::vector<std::string>{"."} : options_.paths) {
    auto full = (current / NativePath(path)).lexically_normal();
    if (!full.has_filename() && full.has_relative_path()) full = full.parent_path();
    if (!std::filesystem::exists(std::filesystem::symlink_status(full, failure))) {
      report_.Error("no such file or folder: " + path);
      return false;
    }
    absolute.push_back(full);
  }
  const auto searchFrom = [](const std::filesystem::path& path) {
    std::error_code ignored;
    return std::filesystem::is_directory(std::filesystem::symlink_status(path, ignored)) ? path : path.parent_path();
  };
  auto root = FindTreeRoot(PathString(searchFrom(absolute.front())));
  if (!root) {
    if (options_.command != "protect") {
      report_.Error("no store (.vok) in " + PathString(searchFrom(absolute.front())) +
                    " or any folder above it; run 'vok protect' in the folder to protect first");
      return false;
    }
    root = PathString(searchFrom(absolute.front()));
    newStore_ = true;
  }
  store_.root = *root;
  store_.folder = *root + "/" + kStoreFolderName;
  for (const auto& path : absolute) {
    const std::string relative = PathString(path.lexically_relative(NativePath(store_.root)));
    if (relative.rfind("..", 0) == 0) {
      report_.Error(PathString(path) + " is not inside the protected tree " + store_.root);
      return false;
    }
    const std::string scope = relative == "." ? "" : relative;
    if (scope == kStoreFolderName || scope.rfind(std::string(kStoreFolderName) + "/", 0) == 0) {
      report_.Error(PathString(path) + " is inside the store; name files of the tree");
      return false;
    }
    scopes_.push_back(scope);
  }
  if (!newStore_ && !options_.trustStore && !StoreIsTrusted()) return false;
  std::string error;
  if (newStore_ && !CreateStoreFolders(store_, error)) {
    report_.Error(error);
    return false;
  }
  if (newStore_) {
    // A store that its group may write would not be trusted by the next run.
    std::error_code ignored;
    std::filesystem::permissions(NativePath(store_.folder),
                                 std::filesystem::perms::group_write | std::filesystem::perms::others_write,
                                 std::filesystem::perm_options::remove, ignored);
  }
  lock_.emplace(store_.InStore("lock"));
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
    const bool onlyReads =
        options_.command == "status" || options_.command == "scrub" || (options_.command == "repair" && options_.dryRun);
    if (!onlyReads) {
      report_.Error("the store " + store_.folder + " cannot be written (" + lock_->reason() + "); 'vok " +
                    options_.command + (options_.command == "repair" ? "' without --dry-run" : "'") +
                    " needs to write to it");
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
  // Folders a store of an older run may lack.
  if (!storeReadOnly_ && !CreateStoreFolders(store_, error)) {
    report_.Error(error);
    return false;
  }
  if (!storeReadOnly_) CleanStoreTemporaries(store_);
  if (const auto folder = DescribeEntry(store_.root, kStoreFolderName)) storeDevice_ = folder->device;
  if (options_.rebuildManifest) {
    RebuildFromJournal();
    return true;
  }
  ManifestLoad load = LoadManifest(store_.folder);
  for (const auto& warning : load.warnings) report_.Warning(warning);
  manifestWarned_ = !load.warnings.empty();
  if (!load.ok) {
    report_.Error(load.error);
    return false;
  }
  if (load.fresh && !ReadJournal(store_).empty()) {
    // No copy was ever written (the first run was killed) or both were deleted: the journal
    // still knows every protection built.
    RebuildFromJournal();
    return true;
  }
  manifest_ = std::move(load.manifest);
  if (load.fresh) {
    manifest_.storeMode = options_.mode.value_or(12);
    // Protections without a manifest or a journal to name them: kept, never swept as orphans.
    if (!newStore_) {
      if (const size_t unnamed = CountUnnamedProtections(); unnamed > 0) {
        report_.Warning("the store has no manifest and no journal, but " + std::to_string(unnamed) +
                        " protections; they are kept, and the files they protected show as new");
        rebuilt_ = true;
      }
    }
    return true;
  }
  CatchUpWithJournal();
  return true;
}

bool Run::StoreIsTrusted() {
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

size_t Run::TakeJournalRecords(const std::vector<JournalRecord>& records, JournalTake rule) {
  // A protection belongs to the path that took it last (a move relinks it).
  std::map<std::string, std::string> owners;
  for (const auto& record : records) {
    if (!record.protection.empty()) owners[record.protection] = record.path;
  }
  // An entry that names a protection another path took since (a move) gives it up.
  std::map<ProtectionName, std::string> ownerOfName;
  for (const auto& [protection, path] : owners) {
    std::vector<SegmentRecord> segments;
    if (ParseSegmentList(protection, segments)) {
      for (const auto& segment : segments) ownerOfName[segment.protection] = path;
    } else {
      ownerOfName[ProtectionName(protection)] = path;
    }
  }
  ownerOfName.erase(ProtectionName());
  const auto isNewer = [&](const std::string& path, int64_t at) {
    const auto found = manifest_.entries.find(path);
    return rule == JournalTake::Newer || found == manifest_.entries.end() || !found->second.HasProtection() ||
           found->second.protectedAt <= at;
  };
  size_t taken = 0;
  for (const auto& record : records) {
    if (record.protection.empty()) {
      if (manifest_.entries.count(record.path) && isNewer(record.path, record.protectedAt)) {
        manifest_.entries.erase(record.path);
        ++taken;
      }
      continue;
    }
    // A file in segments has a list of them; a name the store never gives is no protection of ours.
    std::vector<SegmentRecord> segments;
    const bool segmented = ParseSegmentList(record.protection, segments);
    if (!segmented && !ProtectionName::IsValidText(record.protection)) continue;
    if (owners[record.protection] != record.path || !isNewer(record.path, record.protectedAt)) continue;
    std::error_code failure;
    bool present = true;
    if (segmented) {
      for (const auto& segment : segments)
        present = present && std::filesystem::exists(NativePath(store_.InStore(segment.protection.Text())), failure);
    } else {
      present = std::filesystem::exists(NativePath(store_.InStore(record.protection)), failure);
    }
    if (!present) continue;
    ManifestEntry entry;
    entry.size = record.size;
    entry.modifiedNs = record.modifiedNs;
    entry.digest = record.digest;
    if (segmented) {
      entry.segments = std::make_shared<const std::vector<SegmentRecord>>(std::move(segments));
    } else {
      entry.protection = record.protection;
    }
    entry.protectionMode = record.protectionMode;
    entry.protectedAt = record.protectedAt;
    // Previous protections still in the store come back with their entry, so that no later
    // sweep takes them for orphans.
    std::vector<ProtectionName> previous;
    if (ParsePreviousText(record.previous, previous)) {
      std::erase_if(previous, [&](const ProtectionName& name) {
        return !std::filesystem::exists(NativePath(store_.InStore(name.Text())), failure);
      });
      if (!previous.empty()) entry.previous = std::make_shared<const std::vector<ProtectionName>>(std::move(previous));
    }
    const auto found = manifest_.entries.find(record.path);
    const bool same = found != manifest_.entries.end() && found->second.ProtectionNames() == entry.ProtectionNames() &&
                      found->second.size == entry.size && found->second.modifiedNs == entry.modifiedNs &&
                      std::string(found->second.digest) == std::string(entry.digest);
    if (same) continue;
    manifest_.entries[record.path] = entry;
    ++taken;
  }
  std::erase_if(manifest_.entries, [&](const auto& item) {
    for (const auto& name : item.second.ProtectionNames()) {
      const auto owner = ownerOfName.find(name);
      if (owner != ownerOfName.end() && owner->second != item.first) return true;
    }
    return false;
  });
  return taken;
}

void Run::RewriteJournalFromManifest(const std::string& why) {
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

void Run::CatchUpWithJournal() {
  const bool writes = options_.command != "status";
  // The whole journal is looked over for damage: it is what a lost manifest is rebuilt from.
  JournalState whole;
  ReadJournal(store_, 0, &whole);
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

size_t Run::CountUnnamedProtections() const {
  std::vector<ProtectionName> named;
  for (const auto& [path, entry] : manifest_.entries) {
    for (const auto& name : entry.ProtectionNames()) named.push_back(name);
  }
  std::sort(named.begin(), named.end());
  size_t unnamed = 0;
  for (const char* folder : {"p", "c"}) {
    std::error_code failure;
    const auto top = NativePath(store_.InStore(folder));
    for (const auto& item : std::filesystem::recursive_directory_iterator(top, failure)) {
      if (!item.is_regular_file(failure)) continue;
      const ProtectionName name(PathString(item.path().lexically_relative(NativePath(store_.folder))));
      if (!name.empty() && !std::binary_search(named.begin(), named.end(), name)) ++unnamed;
    }
  }
  return unnamed;
}

void Run::RebuildFromJournal() {
  int copiesRead = 0;
  // What a copy of the manifest still holds is kept where the journal knows nothing newer:
  // a journal that lost records must not turn their files into new ones.
  manifest_ = SalvageManifest(store_.folder, copiesRead);
  std::erase_if(manifest_.entries, [&](const auto& item) {
    for (const auto& name : item.second.ProtectionNames()) {
      std::error_code failure;
      if (!std::filesystem::exists(NativePath(store_.InStore(name.Text())), failure)) return true;
    }
    return false;
  });
  const size_t fromCopies = manifest_.entries.size();
  JournalState state;
  const auto records = ReadJournal(store_, 0, &state);
  TakeJournalRecords(records, JournalTake::IfNotOlder);
  std::map<int, size_t> modes;
  for (const auto& [path, entry] : manifest_.entries) {
    if (entry.HasProtection() && entry.protectionMode != 0) ++modes[entry.protectionMode];
  }
  manifest_.storeMode = options_.mode.value_or(12);
  if (!options_.mode && !modes.empty()) {
    manifest_.storeMode = std::max_element(modes.begin(), modes.end(), [](auto& a, auto& b) {
                            return a.second < b.second;
                          })->first;
  }
  // The protections no rebuilt entry names: their files come back as new.
  const size_t unnamed = CountUnnamedProtections();
  std::string what = options_.rebuildManifest ? "rebuilt the manifest" : "found no copy of the manifest; rebuilt it";
  what += " from the store's journal (" + std::to_string(records.size()) + " records";
  if (!state.exists) what += ": it is missing";
  if (state.damaged > 0) what += ", " + std::to_string(state.damaged) + " damaged";
  what += ")";
  if (copiesRead > 0)
    what += " and what " + std::string(copiesRead == 1 ? "a copy" : "the copies") + " of the manifest still held (" +
            std::to_string(fromCopies) + " entries)";
  what += ": " + std::to_string(manifest_.entries.size()) + " entries";
  if (unnamed > 0)
    what += "; " + std::to_string(unnamed) +
            " protections in the store belong to no entry and are kept; the files they protected show as new";
  if (options_.rebuildManifest) what += "; every file that kept its size and time is checked now";
  report_.Warning(what);
  rebuilt_ = true;
  dirty_ = true;
  if (options_.command == "status") return;
  // The journal is rebuilt too when it lost what the copies held.
  std::set<std::string> journaled;
  for (const auto& record : records) journaled.insert(record.protection);
  const bool lacking = std::any_of(manifest_.entries.begin(), manifest_.entries.end(), [&](const auto& item) {
    const ManifestEntry& entry = item.second;
    return entry.HasProtection() &&
           !journaled.count(entry.segments ? SegmentListText(*entry.segments) : entry.protection.Text());
  });
  if (!state.exists || state.damaged > 0 || lacking) {
    RewriteJournalFromManifest(!state.exists        ? "was missing"
                               : state.damaged > 0 ? "was damaged"
                                                   : "lacked protections a manifest copy held");
  } else {
    CutTornJournalTail(store_, state);
  }
}

void Run::Scan() {
  TreeScan scan = ScanTree(store_, scopes_, manifest_.entries.size(), manifest_.crossFileSystems);
  for (const auto& folder : scan.leftOut)
    report_.Warning((folder.path.empty() ? store_.root : DisplayPath(folder.path)) + ": " + folder.message);
  backups_ = scan.backups;
  seen_ = std::move(scan.entries);
  const size_t listed = seen_.size();
  seen_.reserve(listed + scan.problems.size());
  for (const auto& problem : scan.problems) {
    TreeEntry unlistable;
    unlistable.path = problem.path;
    seen_.push_back(std::move(unlistable));
  }
  items_.reserve(seen_.size());
  for (size_t i = 0; i < listed; ++i) items_.emplace_back(seen_[i]);
  // The scan comes sorted by path, so a search finds whether a path is there.
  const auto listedEnd = items_.end();
  const auto present = [&](const std::string& path) {
    const auto found = std::lower_bound(items_.begin(), listedEnd, path,
                                        [](const Item& item, const std::string& key) { return item.seen.path < key; });
    return found != listedEnd && found->seen.path == path;
  };
  std::vector<std::string> unlisted;
  for (const auto& problem : scan.problems) unlisted.push_back(problem.path);
  for (const auto& folder : scan.leftOut) unlisted.push_back(folder.path);
  // Entries inside a folder that could not be listed or was left out are not missing: nobody knows.
  for (auto& [path, recorded] : manifest_.entries) {
    if (InScope(path, scopes_) && !present(path) && !InScope(path, unlisted)) missing_.push_back(path);
  }
  for (size_t i = 0; i < scan.problems.size(); ++i) {
    Item& item = items_.emplace_back(seen_[listed + i]);
    item.fileClass = FileClass::Unreadable;
    item.message = scan.problems[i].message;
  }
}

void Run::Classify() {
  for (auto& item : items_) {
    if (item.fileClass == FileClass::Unreadable) continue;
    const auto found = manifest_.entries.find(item.seen.path);
    if (item.seen.kind == EntryKind::Symlink) {
      if (found == manifest_.entries.end()) {
        item.fileClass = FileClass::New;
      } else {
        item.fileClass = found->second.isSymlink && found->second.linkTarget == item.seen.linkTarget && !found->second.missing
                             ? FileClass::Intact
                             : FileClass::Edited;
      }
      continue;
    }
    if (found == manifest_.entries.end() || !found->second.HasProtection()) {
      item.fileClass = FileClass::New;
      continue;
    }
    const ManifestEntry& recorded = found->second;
    if (recorded.isSymlink || recorded.size != item.seen.size || recorded.modifiedNs != item.seen.modifiedNs) {
      item.fileClass = FileClass::Edited;
      if (!recorded.isSymlink && item.seen.modifiedNs < recorded.modifiedNs)
        report_.Warning("the modification time of " + DisplayPath(item.seen.path) + " went backwards");
      // An edit moves the time; a size change without it is what rot or a tool that resets
      // times leaves, so the old content may be the one worth having.
      if (!recorded.isSymlink && item.seen.modifiedNs == recorded.modifiedNs)
        report_.Warning("the size of " + DisplayPath(item.seen.path) +
                        " changed but its modification time did not, which rot or a tool that resets times does;" +
                        (options_.command == "protect" ? " its old protection is kept as its previous one until 'vok protect --prune'"
                                                       : " 'vok protect' keeps its old protection as its previous one"));
      continue;
    }
    item.unchanged = true;
    const auto verdict = ClassFromWord(recorded.verdict);
    item.fileClass = verdict && IsBadVerdict(*verdict) ? *verdict : FileClass::Intact;
  }
}

void Run::FindMoves(bool readContent) {
  std::multimap<int64_t, std::string> missingBySize;
  for (const auto& path : missing_) {
    const auto& recorded = manifest_.entries.at(path);
    if (!recorded.isSymlink && recorded.HasProtection()) missingBySize.emplace(recorded.size, path);
  }
  for (auto& [path, recorded] : manifest_.entries) {
    if (recorded.missing && recorded.HasProtection() && !InScope(path, scopes_))
      missingBySize.emplace(recorded.size, path);
  }
  if (missingBySize.empty()) return;
  std::vector<std::pair<Item*, std::vector<std::string>>> suspects;
  for (auto& item : items_) {
    if (item.fileClass != FileClass::New || item.seen.kind != EntryKind::File) continue;
    const auto [first, last] = missingBySize.equal_range(item.seen.size);
    if (first == last) continue;
    std::optional<std::string> digest;
    for (auto candidate = first; candidate != last; ++candidate) {
      const ManifestEntry& recorded = manifest_.entries.at(candidate->second);
      bool same = false;
      if (readContent) {
        std::string error;
        // Digests of one size and one form compare; a file in segments is digested per range.
        if (!digest || recorded.segments) digest = ContentDigest(store_.InTree(item.seen.path), recorded, error);
        same = digest && *digest == recorded.digest;
      } else {
        // Without reading content, a move is told by size and time, which a move keeps.
        same = recorded.modifiedNs == item.seen.modifiedNs;
      }
      if (same) {
        item.fileClass = FileClass::Moved;
        item.from = candidate->second;
        // The old path is reported through its new one, not as missing too.
        missing_.erase(std::remove(missing_.begin(), missing_.end(), item.from.str()), missing_.end());
        missingBySize.erase(candidate);
        break;
      }
    }
    if (!readContent || item.fileClass != FileClass::New || item.seen.size == 0) continue;
    // Rot breaks the digest: the entries most likely to be this file (its name, then its
    // folder) are checked the slow way, a few at most.
    std::vector<std::string> candidates;
    for (auto candidate = first; candidate != last; ++candidate) candidates.push_back(candidate->second);
    const auto folderOf = [](const std::string& path) {
      const auto slash = path.rfind('/');
      return slash == std::string::npos ? std::string() : path.substr(0, slash);
    };
    const auto likeness = [&](const std::string& path) {
      if (NameOf(path) == NameOf(item.seen.path)) return 0;
      return folderOf(path) == folderOf(item.seen.path) ? 1 : 2;
    };
    std::stable_sort(candidates.begin(), candidates.end(),
                     [&](const std::string& a, const std::string& b) { return likeness(a) < likeness(b); });
    if (candidates.size() > kRotCandidates) candidates.resize(kRotCandidates);
    suspects.emplace_back(&item, std::move(candidates));
  }
  FindRottedMoves(suspects);
}

void Run::FindRottedMoves(const std::vector<std::pair<Item*, std::vector<std::string>>>& suspects) {
  if (suspects.empty()) return;
  // verdicts[i][j]: what candidate j proved of suspect i (New when nothing).
  std::vector<std::vector<FileClass>> verdicts(suspects.size());
  std::vector<JobRequest> jobs;
  std::vector<std::pair<size_t, size_t>> owners;  // (suspect, candidate) of each job
  for (size_t i = 0; i < suspects.size(); ++i) {
    const auto& [item, candidates] = suspects[i];
    verdicts[i].assign(candidates.size(), FileClass::New);
    for (size_t j = 0; j < candidates.size(); ++j) {
      const ManifestEntry& recorded = manifest_.entries.at(candidates[j]);
      if (recorded.protectionMode != 0) {
        for (auto& job : JobsAgainstProtection(JobKind::Verify, item->seen.path, recorded)) {
          jobs.push_back(std::move(job));
          owners.emplace_back(i, j);
        }
        continue;
      }
      // A copy proves the file when only a small share of the bytes differ: an unrelated
      // file of the same size differs in most of them.
      std::ifstream file(NativePath(store_.InTree(item->seen.path)), std::ios::binary);
      std::ifstream copy(NativePath(store_.InStore(recorded.protection)), std::ios::binary);
      if (!file || !copy) continue;
      const std::string fileBytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      const std::string copyBytes((std::istreambuf_iterator<char>(copy)), std::istreambuf_iterator<char>());
      size_t differing = std::max(fileBytes.size(), copyBytes.size()) - std::min(fileBytes.size(), copyBytes.size());
      for (size_t at = 0; at < std::min(fileBytes.size(), copyBytes.size()); ++at) differing += fileBytes[at] != copyBytes[at];
      if (differing * 16 > fileBytes.size() || differing * 2 >= fileBytes.size()) continue;
      std::string error;
      const auto copyDigest = DigestOfFile(store_.InStore(recorded.protection), error);
      verdicts[i][j] = copyDigest && *copyDigest == recorded.digest ? FileClass::Damaged : FileClass::BeyondRepair;
    }
  }
  // A Vok file tells its own file with rot (repairable) from another file (beyond repair,
  // which proves nothing); every segment must be intact or repairable and one repairable.
  std::map<std::pair<size_t, size_t>, std::vector<int>> codes;
  RunJobs(
      Pool(), jobs, [&](size_t index, const JobAnswer& answer) { codes[owners[index]].push_back(answer.code); },
      [&] { SaveNowAndThen(); }, [] { return false; });
  for (const auto& [owner, answers] : codes) {
    const bool repairable = std::any_of(answers.begin(), answers.end(), [](int code) { return code == 2; });
    const bool allKnown = std::all_of(answers.begin(), answers.end(), [](int code) { return code == 0 || code == 2 || code == 4; });
    if (repairable && allKnown) verdicts[owner.first][owner.second] = FileClass::Damaged;
  }
  // An entry a file took over by its digest is that file's, whatever rot another shows.
  std::set<std::string> taken;
  for (const auto& item : items_) {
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
      missing_.erase(std::remove(missing_.begin(), missing_.end(), candidates[j]), missing_.end());
      break;
    }
  }
}

void Run::Relink(Item& item) {
  ManifestEntry entry = manifest_.entries.at(item.from.str());
  manifest_.entries.erase(item.from.str());
  entry.missing = false;
  entry.modifiedNs = item.seen.modifiedNs;
  entry.device = item.seen.device;
  entry.inode = item.seen.inode;
  entry.mode = item.seen.mode;
  manifest_.entries[item.seen.path] = entry;
  AppendJournal(store_, {item.seen.path, entry.size, entry.modifiedNs, entry.digest, entry.ProtectionText(),
                         entry.protectionMode, entry.protectedAt, entry.PreviousText()});
  dirty_ = true;
}

FileNote Run::NoteFor(const std::string& path) const {
  FileNote note;
  const auto found = manifest_.entries.find(path);
  if (found != manifest_.entries.end()) {
    const ManifestEntry& recorded = found->second;
    if (!recorded.protection.empty())
      note.protection = std::string(kStoreFolderName) + "/" + recorded.protection.Text();
    if (recorded.segments) {
      for (const auto& segment : *recorded.segments) {
        note.segments.push_back(
            {segment.offset, segment.length, std::string(kStoreFolderName) + "/" + segment.protection.Text()});
      }
    }
    note.verified = found->second.checkedAt;
  }
  return note;
}

void Run::ReportItem(const Item& item, FileClass fileClass, FileNote note) {
  if (note.message.empty()) note.message = item.message.str();
  if (note.from.empty()) note.from = item.from.str();
  if (fileClass == FileClass::Repaired) report_.CountBytes(0, static_cast<uint64_t>(item.seen.size));
  report_.File(item.seen.path, fileClass, note);
}

bool Run::SameStat(const std::string& path, const TreeEntry& before) const {
  const auto now = DescribeEntry(store_.root, path);
  return now && now->kind == EntryKind::File && now->size == before.size && now->modifiedNs == before.modifiedNs &&
         now->device == before.device && now->inode == before.inode;
}

bool Run::Save() {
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

void Run::SaveNowAndThen() {
  static const Clock::duration interval = [] {
    // A test may want the saves that a long run makes without waiting for one.
    const char* seconds = std::getenv("VOK_SAVE_SECONDS");
    return seconds != nullptr && *seconds != '\0' ? Clock::duration(std::chrono::seconds(std::atoi(seconds)))
                                                   : Clock::duration(kSaveInterval);
  }();
  if (dirty_ && Clock::now() - lastSave_ >= interval) Save();
}

// Checks the content of unchanged files against their protection and records the verdicts.
void Run::CheckContent(std::vector<Item*> items, bool reportAsFound) {
  FileJobList jobs;
  std::vector<Item*> copies;
  uint64_t bytesTotal = 0;
  for (Item* item : items) {
    const ManifestEntry& recorded = manifest_.entries.at(item->seen.path);
    bytesTotal += static_cast<uint64_t>(item->seen.size);
    if (recorded.protectionMode == 0) {
      copies.push_back(item);
      continue;
    }
    jobs.Add(item, JobsAgainstProtection(JobKind::Verify, item->seen.path, recorded));
  }
  uint64_t filesDone = 0;
  uint64_t bytesDone = 0;
  const auto record = [&](Item& item, FileClass verdict, const std::string& message) {
    ManifestEntry& recorded = manifest_.entries.at(item.seen.path);
    if (verdict != FileClass::Unreadable && !SameStat(item.seen.path, item.seen)) {
      verdict = FileClass::ChangedDuringCheck;
    }
    item.fileClass = verdict;
    item.message = message;
    item.checked = true;
    if (verdict != FileClass::Unreadable) report_.CountBytes(static_cast<uint64_t>(item.seen.size), 0);
    if (verdict != FileClass::ChangedDuringCheck && verdict != FileClass::Unreadable) {
      recorded.verdict = ClassWord(verdict);
      recorded.checkedAt = NowSeconds();
      dirty_ = true;
    }
    if (reportAsFound) ReportItem(item, item.fileClass, NoteFor(item.seen.path));
    ++filesDone;
    // A file in segments has counted its bytes segment by segment as they were checked.
    if (!manifest_.entries.at(item.seen.path).segments) bytesDone += static_cast<uint64_t>(item.seen.size);
    report_.Progress(filesDone, items.size(), bytesDone, bytesTotal);
  };
  jobs.LargestFirst();
  const double seconds = options_.budget.seconds;
  const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
  const auto outOfTime = [&] { return seconds > 0 && Clock::now() > deadline; };
  // Files too small for a Vok file are checked here against their copy, on a thread of
  // their own while the workers check the others.
  // Kept small: a tree of many small files has one of these per file.
  struct CopyCheck {
    const ManifestEntry* recorded = nullptr;  // read by the thread, never written meanwhile
    bool done = false;
    bool readable = false;
    bool fileMatches = false;  // the file's digest is the recorded one
    bool copyIntact = false;   // the copy's digest is the recorded one
    SparseText error;
  };
  std::vector<CopyCheck> copyChecks(copies.size());
  for (size_t i = 0; i < copies.size(); ++i) copyChecks[i].recorded = &manifest_.entries.at(copies[i]->seen.path);
  std::thread copyThread([this, &copies, &copyChecks, &outOfTime] {
    for (size_t i = 0; i < copies.size(); ++i) {
      if (outOfTime()) break;
      CopyCheck& check = copyChecks[i];
      std::string error;
      const auto fileDigest = DigestOfFile(store_.InTree(copies[i]->seen.path), error);
      check.error = std::move(error);
      check.readable = fileDigest.has_value();
      if (check.readable) {
        std::string copyError;
        const auto copyDigest = DigestOfFile(store_.InStore(check.recorded->protection), copyError);
        check.fileMatches = *fileDigest == check.recorded->digest;
        check.copyIntact = copyDigest && *copyDigest == check.recorded->digest;
      }
      check.done = true;
    }
  });
  RunJobs(
      Pool(), jobs.jobs(),
      [&](size_t index, const JobAnswer& answer) {
        const JobRequest& job = jobs.jobs()[index];
        if (job.length >= 0) {
          bytesDone += static_cast<uint64_t>(job.length);
          report_.Progress(filesDone, items.size(), bytesDone, bytesTotal);
        }
        jobs.Answer(index, answer, [&](Item& item, const std::vector<JobAnswer>& answers, const auto&) {
          const JobAnswer& worst = WorstAnswer(answers);
          FileClass verdict = FileClass::Unreadable;
          switch (worst.code) {
            case 0: verdict = FileClass::Intact; break;
            case 2: verdict = FileClass::Damaged; break;
            case 3: verdict = FileClass::BeyondRepair; break;
            case 4: verdict = FileClass::ProtectionDamaged; break;
            default: break;
          }
          record(item, verdict, verdict == FileClass::Unreadable ? worst.lastLine : std::string());
        });
      },
      [&] { SaveNowAndThen(); }, outOfTime);
  copyThread.join();
  for (size_t i = 0; i < copies.size(); ++i) {
    const CopyCheck& check = copyChecks[i];
    if (!check.done) continue;
    if (!check.readable) {
      record(*copies[i], FileClass::Unreadable, check.error.str());
    } else if (check.fileMatches) {
      record(*copies[i], check.copyIntact ? FileClass::Intact : FileClass::ProtectionDamaged, "");
    } else {
      record(*copies[i], check.copyIntact ? FileClass::Damaged : FileClass::BeyondRepair, "");
    }
  }
}

bool Run::InstallProtection(Item& item, const std::string& temporary, bool isCopy, int mode,
                            const std::string& digest) {
  return InstallProtections(item, {temporary}, isCopy, mode, {digest});
}

bool Run::InstallProtections(Item& item, const std::vector<std::string>& temporaries, bool isCopy, int mode,
                             const std::vector<std::string>& digests) {
  const bool segmented = NeedsSegments(item.seen.size);
  std::vector<std::string> names;
  for (size_t i = 0; i < temporaries.size(); ++i) {
    const std::string name = NewProtectionName(
        store_, isCopy, segmented ? SegmentName(item.seen.path, i, temporaries.size()) : item.seen.path);
    // Not flushed one by one: a protection that a crash cuts short fails its own check at the
    // next scrub and is rebuilt, while a flush per file would cost more than building it.
    std::error_code failure;
    std::filesystem::rename(NativePath(store_.InStore(temporaries[i])), NativePath(store_.InStore(name)), failure);
    if (failure) {
      const std::string reason = failure.message();
      for (const auto& placed : names) std::filesystem::remove(NativePath(store_.InStore(placed)), failure);
      StoreFailed(item.seen.path, reason);
      return false;
    }
    names.push_back(name);
  }
  ManifestEntry& entry = manifest_.entries[item.seen.path];
  const std::vector<ProtectionName> old = entry.ProtectionNames();
  // A size change with the time kept may be damage: the old protection stays as the way back.
  const bool keepOld = !entry.isSymlink && !old.empty() && entry.size != item.seen.size &&
                       entry.modifiedNs == item.seen.modifiedNs;
  std::vector<ProtectionName> previous = entry.PreviousNames();
  if (keepOld) previous.insert(previous.end(), old.begin(), old.end());
  entry = ManifestEntry{};
  if (!previous.empty()) entry.previous = std::make_shared<const std::vector<ProtectionName>>(std::move(previous));
  entry.size = item.seen.size;
  entry.modifiedNs = item.seen.modifiedNs;
  entry.device = item.seen.device;
  entry.inode = item.seen.inode;
  entry.mode = item.seen.mode;
  entry.protectionMode = isCopy ? 0 : mode;
  entry.protectedAt = NowSeconds();
  if (segmented) {
    std::vector<SegmentRecord> segments;
    const auto spans = PlanSegments(item.seen.size, mode);
    for (size_t i = 0; i < names.size(); ++i) {
      segments.push_back({ProtectionName(names[i]), DigestText(digests[i]), spans[i].offset, spans[i].length});
    }
    entry.digest = DigestOfDigests(digests);
    entry.segments = std::make_shared<const std::vector<SegmentRecord>>(std::move(segments));
  } else {
    entry.digest = digests.front();
    entry.protection = names.front();
  }
  AppendJournal(store_, {item.seen.path, entry.size, entry.modifiedNs, entry.digest, entry.ProtectionText(),
                         entry.protectionMode, entry.protectedAt, entry.PreviousText()});
  // The old protection belongs to content that is gone, unless another path shares it.
  if (!keepOld) {
    for (const auto& name : old) dropped_.push_back(name);
  }
  dirty_ = true;
  item.protectedNow = true;
  return true;
}

void Run::BuildProtections(std::vector<Item*> items) {
  std::stable_sort(items.begin(), items.end(), [](Item* a, Item* b) { return a->seen.size > b->seen.size; });
  FileJobList jobs;
  std::vector<Item*> copies;
  const int mode = options_.mode.value_or(manifest_.storeMode);
  for (Item* item : items) {
    if (item->seen.size == 0) {
      copies.push_back(item);
      continue;
    }
    JobRequest job;
    job.kind = JobKind::Build;
    job.mode = mode;
    job.host = item->seen.path;
    const auto spans = PlanSegments(item->seen.size, mode);
    if (spans.empty()) {
      job.output = std::string(kStoreFolderName) + "/" + NewTemporaryName(store_, ".vok");
      jobs.Add(item, {job});
      continue;
    }
    std::vector<JobRequest> segmentJobs;
    for (size_t i = 0; i < spans.size(); ++i) {
      job.output = std::string(kStoreFolderName) + "/" + NewTemporaryName(store_, ".vok");
      job.offset = spans[i].offset;
      job.length = spans[i].length;
      job.segmentName = SegmentName(item->seen.path, i, spans.size());
      segmentJobs.push_back(job);
    }
    jobs.Add(item, std::move(segmentJobs));
  }
  jobs.LargestFirst();
  uint64_t filesDone = 0;
  uint64_t bytesDone = 0;
  uint64_t bytesTotal = 0;
  for (Item* item : items) bytesTotal += static_cast<uint64_t>(item->seen.size);
  RunJobs(
      Pool(), jobs.jobs(),
      [&](size_t index, const JobAnswer& answer) {
        const size_t prefix = std::string(kStoreFolderName).size() + 1;
        jobs.Answer(index, answer, [&](Item& item, const std::vector<JobAnswer>& answers,
                                       const std::vector<const JobRequest*>& fileJobs) {
          ++filesDone;
          bytesDone += static_cast<uint64_t>(item.seen.size);
          report_.CountBytes(static_cast<uint64_t>(item.seen.size), 0);
          report_.Progress(filesDone, items.size(), bytesDone, bytesTotal);
          std::vector<std::string> built;
          std::vector<std::string> digests;
          const JobAnswer* failed = nullptr;
          for (size_t i = 0; i < answers.size(); ++i) {
            built.push_back(fileJobs[i]->output.substr(prefix));
            digests.push_back(answers[i].digest);
            if (answers[i].code != 0 && failed == nullptr) failed = &answers[i];
          }
          const auto removeBuilt = [&] {
            std::error_code failure;
            for (const auto& temporary : built) std::filesystem::remove(NativePath(store_.InStore(temporary)), failure);
          };
          if (failed != nullptr && failed->code == kAnswerTooSmall && answers.size() == 1) {
            copies.push_back(&item);
            removeBuilt();
            return;
          }
          if (failed != nullptr && failed->fault == JobFault::OutputFailed) {
            StoreFailed(item.seen.path, failed->lastLine);
          } else if (failed != nullptr) {
            item.fileClass = FileClass::Unreadable;
            item.message = failed->lastLine;
          } else if (!SameStat(item.seen.path, item.seen)) {
            item.fileClass = FileClass::ChangedDuringCheck;
          } else if (InstallProtections(item, built, false, mode, digests)) {
            return;
          }
          removeBuilt();
        });
      },
      [&] { SaveNowAndThen(); }, [&] { return !storeFailure_.empty(); });
  for (Item* item : copies) {
    if (!storeFailure_.empty()) break;
    const std::string temporary = NewTemporaryName(store_, ".copy");
    std::string error;
    bool writeFailed = false;
    const auto digest = CopyWithDigest(store_.InTree(item->seen.path), store_.InStore(temporary), error, &writeFailed);
    if (!digest && writeFailed) {
      StoreFailed(item->seen.path, error);
    } else if (!digest) {
      item->fileClass = FileClass::Unreadable;
      item->message = error;
    } else if (!SameStat(item->seen.path, item->seen)) {
      item->fileClass = FileClass::ChangedDuringCheck;
    } else {
      InstallProtection(*item, temporary, true, 0, *digest);
    }
    std::error_code failure;
    std::filesystem::remove(NativePath(store_.InStore(temporary)), failure);
  }
}

void Run::RemoveUnnamedProtections() {
  if (dropped_.empty() && !sweepOrphans_) return;
  // The entries' names, sorted: a set of them would cost a node per file.
  std::vector<ProtectionName> named;
  named.reserve(manifest_.entries.size());
  for (const auto& [path, entry] : manifest_.entries) {
    for (const auto& name : entry.ProtectionNames()) named.push_back(name);
    for (const auto& name : entry.PreviousNames()) named.push_back(name);
  }
  std::sort(named.begin(), named.end());
  const auto unnamed = [&](const ProtectionName& name) {
    return name.empty() || !std::binary_search(named.begin(), named.end(), name);
  };
  // A sweep of the store meets the dropped protections too.
  if (!sweepOrphans_) {
    for (const auto& name : dropped_) {
      std::error_code failure;
      if (unnamed(name)) std::filesystem::remove(NativePath(store_.InStore(name.Text())), failure);
    }
    dropped_.clear();
    return;
  }
  dropped_.clear();
  for (const char* folder : {"p", "c"}) {
    std::error_code failure;
    const auto top = NativePath(store_.InStore(folder));
    for (const auto& item : std::filesystem::recursive_directory_iterator(top, failure)) {
      if (!item.is_regular_file(failure)) continue;
      if (unnamed(ProtectionName(PathString(item.path().lexically_relative(NativePath(store_.folder)))))) {
        std::filesystem::remove(item.path(), failure);
      }
    }
  }
}

void Run::Protect() {
  if (options_.rebuildManifest) {
    std::vector<Item*> unchanged;
    for (auto& item : items_) {
      if (item.unchanged) unchanged.push_back(&item);
    }
    CheckContent(unchanged, false);
  }
  FindMoves(true);
  const std::set<std::string> accepted = [&] {
    std::set<std::string> paths;
    std::error_code failure;
    const auto current = std::filesystem::current_path(failure);
    for (const auto& path : options_.accept) {
      paths.insert(PathString((current / NativePath(path)).lexically_normal().lexically_relative(NativePath(store_.root))));
    }
    return paths;
  }();
  std::vector<Item*> toBuild;
  for (auto& item : items_) {
    const bool accept = accepted.count(item.seen.path) != 0;
    switch (item.fileClass) {
      case FileClass::New:
      case FileClass::Edited:
      case FileClass::ProtectionDamaged:
        if (item.seen.kind == EntryKind::Symlink) {
          ManifestEntry& entry = manifest_.entries[item.seen.path];
          entry = ManifestEntry{};
          entry.isSymlink = true;
          entry.linkTarget = item.seen.linkTarget;
          entry.modifiedNs = item.seen.modifiedNs;
          entry.protectedAt = NowSeconds();
          dirty_ = true;
          FileNote note;
          note.action = "recorded";
          note.countsForExit = false;
          ReportItem(item, item.fileClass, note);
        } else {
          toBuild.push_back(&item);
        }
        break;
      case FileClass::Damaged:
      case FileClass::BeyondRepair:
        // A renamed file with rot keeps its entry, and with it the protection of its good
        // content, under its new name; the verdict stops a later protect renewing it.
        if (!item.from.empty()) {
          Relink(item);
          ManifestEntry& entry = manifest_.entries.at(item.seen.path);
          entry.verdict = ClassWord(item.fileClass);
          entry.checkedAt = NowSeconds();
        }
        if (accept) {
          toBuild.push_back(&item);
        } else {
          ReportItem(item, item.fileClass, NoteFor(item.seen.path));
        }
        break;
      case FileClass::Moved: {
        Relink(item);
        FileNote note = NoteFor(item.seen.path);
        note.action = "relinked";
        note.countsForExit = false;
        ReportItem(item, FileClass::Moved, note);
        break;
      }
      default: ReportItem(item, item.fileClass, NoteFor(item.seen.path)); break;
    }
  }
  // Remember what each build renews, to report it under its class.
  std::map<const Item*, FileClass> before;
  for (Item* item : toBuild) before[item] = item->fileClass;
  BuildProtections(toBuild);
  for (Item* item : toBuild) {
    FileNote note = NoteFor(item->seen.path);
    if (item->fileClass == FileClass::Unreadable || item->fileClass == FileClass::ChangedDuringCheck) {
      ReportItem(*item, item->fileClass, note);
      continue;
    }
    // Left without protection by the store's failure: still to protect, as before the run.
    if (!item->protectedNow) {
      note.message = "not protected: the store failed (" + storeFailure_ + ")";
      ReportItem(*item, before[item], note);
      continue;
    }
    note.action = "protected";
    note.countsForExit = false;
    ReportItem(*item, before[item], note);
  }
  for (const auto& path : missing_) {
    manifest_.entries.at(path).missing = true;
    dirty_ = true;
  }
  if (options_.prune && !missing_.empty()) {
    const double limit = kPruneGuardShare * static_cast<double>(manifest_.entries.size());
    if (static_cast<double>(missing_.size()) > limit && !options_.force) {
      report_.Error("refusing to prune " + std::to_string(missing_.size()) + " of " +
                    std::to_string(manifest_.entries.size()) +
                    " entries (more than 20%: an unmounted disk looks like a deleted tree); add --force to prune them");
    } else {
      for (const auto& path : missing_) {
        for (const auto& name : manifest_.entries.at(path).ProtectionNames()) dropped_.push_back(name);
        for (const auto& name : manifest_.entries.at(path).PreviousNames()) dropped_.push_back(name);
        FileNote note = NoteFor(path);
        note.action = "pruned";
        note.countsForExit = false;
        report_.File(path, FileClass::Missing, note);
        manifest_.entries.erase(path);
        AppendJournal(store_, {path, 0, 0, "", "", 0, NowSeconds(), ""});
      }
      missing_.clear();
    }
  }
  if (options_.prune) {
    // Asking for a prune is asking to let go of the old content kept beside the present one.
    for (auto& [path, entry] : manifest_.entries) {
      if (!entry.previous || !InScope(path, scopes_)) continue;
      for (const auto& name : *entry.previous) dropped_.push_back(name);
      entry.previous = nullptr;
      dirty_ = true;
    }
  }
  for (const auto& path : missing_) report_.File(path, FileClass::Missing, NoteFor(path));
  // Only a run over the whole tree with a manifest known to be the newest may tell which
  // protections nobody names.
  sweepOrphans_ = scopes_ == std::vector<std::string>{""} && !manifestWarned_ && !rebuilt_;
}

void Run::Scrub() {
  FindMoves(true);
  std::vector<Item*> toCheck;
  for (auto& item : items_) {
    if (!item.unchanged) {
      ReportItem(item, item.fileClass, NoteFor(item.seen.path));
      continue;
    }
    const ManifestEntry& recorded = manifest_.entries.at(item.seen.path);
    if (options_.onlyBad && (recorded.verdict.empty() || recorded.verdict == "intact")) continue;
    toCheck.push_back(&item);
  }
  // The files verified longest ago go first, so that budgeted runs cover the tree in turn.
  std::stable_sort(toCheck.begin(), toCheck.end(), [&](Item* a, Item* b) {
    return manifest_.entries.at(a->seen.path).checkedAt < manifest_.entries.at(b->seen.path).checkedAt;
  });
  const double share = options_.budget.share;
  uint64_t notChecked = 0;
  if (share < 1) {
    const auto keep = static_cast<size_t>(std::ceil(share * static_cast<double>(toCheck.size())));
    notChecked = toCheck.size() - keep;
    toCheck.resize(keep);
  }
  CheckContent(toCheck, true);
  // A time budget may leave files unchecked; they keep their earlier verdicts.
  for (Item* item : toCheck) notChecked += item->checked ? 0 : 1;
  if (notChecked > 0) report_.Fact("not_checked", static_cast<int64_t>(notChecked));
  for (const auto& path : missing_) {
    manifest_.entries.at(path).missing = true;
    report_.File(path, FileClass::Missing, NoteFor(path));
  }
}

std::optional<std::string> Run::KeepDamagedOriginal(const Item& item, bool asCopy, std::string& error) {
  const std::string original = store_.InTree(item.seen.path);
  // A copy for a file repaired in place: another name of it would be repaired too.
  const auto keep = [&](const std::string& backup) {
    if (!asCopy) return KeepBackupName(original, backup, error);
    std::error_code failure;
    std::filesystem::copy_file(NativePath(original), NativePath(backup), std::filesystem::copy_options::none, failure);
    if (failure) error = "cannot keep " + backup + ": " + failure.message();
    return !failure;
  };
  if (!options_.backupInStore) {
    // Beside the file, under a name nothing has yet: an earlier repair's backup is never replaced.
    for (int number = 1; number <= 100; ++number) {
      const std::string name =
          item.seen.path + (number == 1 ? std::string() : "." + std::to_string(number)) + kDamagedSuffix;
      if (NameOf(name).size() > kLongestName) break;
      std::error_code failure;
      if (std::filesystem::exists(std::filesystem::symlink_status(NativePath(store_.InTree(name)), failure))) continue;
      if (keep(store_.InTree(name))) return name;
      // Taken meanwhile: try the next number; anything else will not go better beside the file.
      if (!std::filesystem::exists(std::filesystem::symlink_status(NativePath(store_.InTree(name)), failure))) break;
    }
  }
  // In the store: a fresh name there, ending in the file's own name where it fits.
  std::string tail = NameOf(item.seen.path);
  if (tail.size() > 200) tail = tail.substr(tail.size() - 200);
  const std::string name = "damaged/" + NewTemporaryName(store_, "").substr(4) + "-" + tail;
  if (!keep(store_.InStore(name))) return std::nullopt;
  return std::string(kStoreFolderName) + "/" + name;
}

bool Run::OnTheFilesFileSystem(const Item& item, const std::string& repaired, std::string& placed,
                               std::string& error) {
  placed = repaired;
  if (item.seen.device == storeDevice_) return true;
  // A file system entered across a mount point: a rename from the store cannot reach it.
  std::string relative;
  if (!RecordOutsideTemporary(store_, item.seen.path, relative, error)) return false;
  placed = store_.InTree(relative);
  if (!CreateNewFile(placed, error)) {
    placed.clear();
    return false;
  }
  const auto digest = CopyWithDigest(repaired, placed, error);
  return digest && FlushFileToDisk(placed, error);
}

bool Run::RepairLinkedFileInPlace(Item& item, const std::string& repaired, std::string& error) {
  const ManifestEntry& recorded = manifest_.entries.at(item.seen.path);
  InPlaceRepairPlan plan = PlanForFile(item.seen);
  plan.ranges.push_back({0, item.seen.size, recorded.digest});
  return BlocksThatDiffer(store_.InTree(item.seen.path), repaired, 4096, plan.blocks, error) &&
         WriteRepairInPlace(store_, plan, error);
}

void Run::RepairItems(std::vector<Item*> items) {
  std::vector<JobRequest> jobs;
  std::vector<Item*> jobItems;
  std::vector<Item*> copies;
  for (Item* item : items) {
    const ManifestEntry& recorded = manifest_.entries.at(item->seen.path);
    if (recorded.protectionMode == 0) {
      copies.push_back(item);
      continue;
    }
    JobRequest job = JobAgainstProtection(JobKind::Repair, item->seen.path, recorded);
    // In the store, which is vok's own: nothing of the tree is ever created or overwritten.
    job.output = std::string(kStoreFolderName) + "/" + NewTemporaryName(store_, ".repair");
    jobs.push_back(std::move(job));
    jobItems.push_back(item);
  }
  // Puts a verified repair (`repaired`, absolute) in place of the damaged original, which is kept.
  const auto swapIn = [&](Item& item, const std::string& repaired) {
    const ManifestEntry& recorded = manifest_.entries.at(item.seen.path);
    std::string error;
    const auto digest = DigestOfFile(repaired, error);
    if (!digest || *digest != recorded.digest) {
      item.fileClass = FileClass::Damaged;
      item.message = "the repaired file failed its verification; the original is left as it was";
      return false;
    }
    if (!SameStat(item.seen.path, item.seen)) {
      item.fileClass = FileClass::ChangedDuringCheck;
      return false;
    }
    const std::string original = store_.InTree(item.seen.path);
    // A file with several names keeps its one inode, so that every name gets the repair.
    const bool inPlace = item.seen.linkCount > 1;
    const auto backup = KeepDamagedOriginal(item, inPlace, error);
    std::string beside;
    const bool placed =
        backup && (inPlace ? RepairLinkedFileInPlace(item, repaired, error)
                           : OnTheFilesFileSystem(item, repaired, beside, error) &&
                                 CopyOwnerAndAttributes(original, beside, error) &&
                                 CopyTimeAndMode(beside, item.seen.modifiedNs, item.seen.mode, error) &&
                                 FlushFileToDisk(beside, error) && ReplaceByRename(beside, original, error));
    if (!placed && !beside.empty() && beside != repaired) {
      std::error_code ignored;
      std::filesystem::remove(NativePath(beside), ignored);
    }
    if (!placed) {
      item.fileClass = FileClass::Damaged;
      item.message = "repair failed: " + error;
      return false;
    }
    const auto now = DescribeEntry(store_.root, item.seen.path);
    ManifestEntry& entry = manifest_.entries.at(item.seen.path);
    if (now) {
      entry.modifiedNs = now->modifiedNs;
      entry.device = now->device;
      entry.inode = now->inode;
    }
    entry.verdict = "intact";
    entry.checkedAt = NowSeconds();
    dirty_ = true;
    item.fileClass = FileClass::Repaired;
    item.message = (inPlace ? "repaired in place, keeping its " + std::to_string(item.seen.linkCount) +
                                  " names; damaged original kept as "
                            : std::string("damaged original kept as ")) +
                   DisplayPath(*backup);
    return true;
  };
  RunJobs(
      Pool(), jobs,
      [&](size_t index, const JobAnswer& answer) {
        Item& item = *jobItems[index];
        const std::string temporary = store_.InTree(jobs[index].output);
        if (answer.code == 0) {
          if (swapIn(item, temporary)) return;
        } else if (answer.code == 3) {
          item.fileClass = FileClass::BeyondRepair;
        } else if (answer.fault == JobFault::OutputFailed) {
          // Nothing wrong with the file that a repair elsewhere would not fix: the run failed.
          report_.Error("cannot write the repair of " + DisplayPath(item.seen.path) + ": " + answer.lastLine);
          item.message = "not repaired: " + answer.lastLine;
        } else if (answer.fault == JobFault::HostUnreadable) {
          item.fileClass = FileClass::Unreadable;
          item.message = answer.lastLine;
        } else {
          item.fileClass = FileClass::Damaged;
          item.message = "repair failed: " + answer.lastLine;
        }
        std::error_code failure;
        std::filesystem::remove(NativePath(temporary), failure);
      },
      [&] { SaveNowAndThen(); }, [] { return false; });
  for (Item* item : copies) {
    const ManifestEntry& recorded = manifest_.entries.at(item->seen.path);
    const std::string temporary = store_.InStore(NewTemporaryName(store_, ".repair"));
    std::string error;
    bool writeFailed = true;
    const auto digest = CreateNewFile(temporary, error)
                            ? CopyWithDigest(store_.InStore(recorded.protection), temporary, error, &writeFailed)
                            : std::nullopt;
    if (!digest && writeFailed) {
      report_.Error("cannot write the repair of " + DisplayPath(item->seen.path) + ": " + error);
      item->message = "not repaired: " + error;
    } else if (!digest) {
      item->message = "repair failed: its copy in the store cannot be read: " + error;
    } else if (*digest == recorded.digest) {
      if (swapIn(*item, temporary)) continue;
    } else {
      item->fileClass = FileClass::BeyondRepair;
      item->message = "its copy in the store is damaged too";
    }
    std::error_code failure;
    std::filesystem::remove(NativePath(temporary), failure);
  }
}

void Run::RepairSegmentsInPlace(const std::vector<Item*>& items) {
  FileJobList jobs;
  for (Item* item : items) {
    const ManifestEntry& recorded = manifest_.entries.at(item->seen.path);
    auto all = JobsAgainstProtection(JobKind::RepairInPlace, item->seen.path, recorded);
    for (auto& job : all) job.output = std::string(kStoreFolderName) + "/" + NewTemporaryName(store_, ".blocks");
    jobs.Add(item, std::move(all));
  }
  jobs.LargestFirst();
  // The segments whose repair failed or did not come out with their digest, and what V says
  // of them: beyond repair, or a damaged Vok file beside intact bytes.
  std::vector<JobRequest> recheck;
  std::vector<std::string> recheckWhy;  // what the repair of each said
  std::map<const Item*, InPlaceRepairPlan> plans;
  std::map<const Item*, std::string> failures;
  std::map<const Item*, std::vector<size_t>> unproven;  // index into `recheck`
  std::map<const Item*, size_t> protectionDamagedSegments;
  std::map<const Item*, size_t> touchedSegments;
  RunJobs(
      Pool(), jobs.jobs(),
      [&](size_t index, const JobAnswer& answer) {
        jobs.Answer(index, answer, [&](Item& item, const std::vector<JobAnswer>& answers,
                                       const std::vector<const JobRequest*>& fileJobs) {
          InPlaceRepairPlan& plan = plans[&item];
          plan = PlanForFile(item.seen);
          for (size_t i = 0; i < answers.size(); ++i) {
            const JobAnswer& each = answers[i];
            const JobRequest& job = *fileJobs[i];
            std::vector<RebuiltBlock> blocks;
            const bool proven = each.code == 0 || each.code == 4;
            if (proven && ReadRebuiltBlocks(store_.InTree(job.output), blocks)) {
              if (each.code == 4) ++protectionDamagedSegments[&item];
              if (!blocks.empty()) ++touchedSegments[&item];
              for (auto& block : blocks) plan.blocks.push_back(std::move(block));
            } else if (!proven) {
              // A repair that failed or did not come out with its digest: V tells a segment
              // beyond repair from one whose Vok file is too damaged to repair with.
              JobRequest verify = job;
              verify.kind = JobKind::Verify;
              verify.output.clear();
              unproven[&item].push_back(recheck.size());
              recheck.push_back(std::move(verify));
              recheckWhy.push_back(each.code == 3 ? "a segment's repair did not verify" : each.lastLine);
            } else if (failures[&item].empty()) {
              failures[&item] = "cannot read the repaired blocks";
            }
            std::error_code ignored;
            std::filesystem::remove(NativePath(store_.InTree(job.output)), ignored);
          }
        });
      },
      [&] { SaveNowAndThen(); }, [] { return false; });
  std::vector<int> recheckCodes(recheck.size(), 1);
  RunJobs(
      Pool(), recheck, [&](size_t index, const JobAnswer& answer) { recheckCodes[index] = answer.code; },
      [&] { SaveNowAndThen(); }, [] { return false; });
  for (Item* item : items) {
    InPlaceRepairPlan& plan = plans[item];
    size_t beyond = 0;
    size_t protectionDamaged = protectionDamagedSegments[item];
    for (const size_t i : unproven[item]) {
      if (recheckCodes[i] == 3) ++beyond;
      if (recheckCodes[i] == 4) ++protectionDamaged;
      if (recheckCodes[i] != 3 && recheckCodes[i] != 4 && failures[item].empty()) failures[item] = recheckWhy[i];
    }
    ManifestEntry& entry = manifest_.entries.at(item->seen.path);
    const size_t segments = entry.segments->size();
    if (!SameStat(item->seen.path, item->seen)) {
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
      dirty_ = true;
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
    if (!plan.blocks.empty() && !WriteRepairInPlace(store_, plan, error)) {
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
    dirty_ = true;
  }
}

void Run::Repair() {
  FindMoves(false);
  // A move keeps size and time, so a file that rotted before it was moved is found only by
  // reading it: it is relinked here as protect would relink it, and checked.
  if (!options_.dryRun) {
    for (auto& item : items_) {
      if (item.fileClass != FileClass::Moved) continue;
      Relink(item);
      manifest_.entries.at(item.seen.path).checkedAt = 0;
      item.unchanged = true;
      item.fileClass = FileClass::Intact;
    }
  }
  std::vector<Item*> toCheck;
  std::vector<Item*> inPlace;
  for (auto& item : items_) {
    if (!item.unchanged) continue;
    const ManifestEntry& recorded = manifest_.entries.at(item.seen.path);
    // Anything that touched the file since its last check (rot with its time put back does)
    // calls for a fresh verdict before repairing.
    const bool stale = recorded.checkedAt == 0 || item.seen.changedNs > recorded.checkedAt * 1000000000 ||
                       recorded.verdict == "beyond-repair";
    // A file in segments goes straight to its repair, which checks as it goes: the tool's R
    // proves each segment before anything is written, so a check first would read it twice.
    if (recorded.segments && !options_.dryRun) {
      if (stale || item.fileClass == FileClass::Damaged) inPlace.push_back(&item);
      continue;
    }
    if (stale) toCheck.push_back(&item);
  }
  CheckContent(toCheck, false);
  std::vector<Item*> toRepair;
  for (auto& item : items_) {
    if (std::find(inPlace.begin(), inPlace.end(), &item) != inPlace.end()) continue;
    if (item.fileClass == FileClass::Damaged && item.unchanged) {
      if (options_.dryRun) {
        FileNote note = NoteFor(item.seen.path);
        note.action = "would repair";
        ReportItem(item, item.fileClass, note);
      } else {
        toRepair.push_back(&item);
      }
      continue;
    }
    if (!item.from.empty() && item.fileClass == FileClass::Intact) {
      FileNote note = NoteFor(item.seen.path);
      note.action = "relinked";
      note.countsForExit = false;
      ReportItem(item, FileClass::Moved, note);
      continue;
    }
    ReportItem(item, item.fileClass, NoteFor(item.seen.path));
  }
  RepairItems(toRepair);
  RepairSegmentsInPlace(inPlace);
  for (Item* item : toRepair) ReportItem(*item, item->fileClass, NoteFor(item->seen.path));
  for (Item* item : inPlace) ReportItem(*item, item->fileClass, NoteFor(item->seen.path));
  for (const auto& path : missing_) report_.File(path, FileClass::Missing, NoteFor(path));
}

void Run::Status() {
  FindMoves(false);
  uint64_t neverVerified = 0;
  int64_t oldest = 0;
  const auto withPrevious = [&](const std::string& path) {
    FileNote note = NoteFor(path);
    const auto found = manifest_.entries.find(path);
    if (found != manifest_.entries.end()) {
      for (const auto& name : found->second.PreviousNames())
        note.previous.push_back(std::string(kStoreFolderName) + "/" + name.Text());
    }
    return note;
  };
  for (auto& item : items_) {
    ReportItem(item, item.fileClass, withPrevious(item.seen.path));
    if (!item.unchanged) continue;
    const int64_t checked = manifest_.entries.at(item.seen.path).checkedAt;
    if (checked == 0) {
      ++neverVerified;
    } else if (oldest == 0 || checked < oldest) {
      oldest = checked;
    }
  }
  for (const auto& path : missing_) report_.File(path, FileClass::Missing, withPrevious(path));
  report_.Fact("never_verified", static_cast<int64_t>(neverVerified));
  if (oldest != 0) report_.Fact("oldest_verification", oldest);
  // Every file has been verified since the oldest verification: that is the last time the
  // whole tree was covered.
  if (oldest != 0 && neverVerified == 0) report_.Fact("last_full_coverage", oldest);
  report_.Fact("backups", static_cast<int64_t>(backups_));
}

int Run::Execute() {
  if (!OpenStore()) return report_.Finish(false);
  // The choice is the store's: every later run of any command crosses too.
  if (options_.crossFileSystems && !manifest_.crossFileSystems) {
    manifest_.crossFileSystems = true;
    dirty_ = true;
  }
  // A repair in place that a killed run left half written is finished (or put back) before
  // anything looks at the file.
  if (!storeReadOnly_) {
    const UndoOutcome undo = FinishInterruptedRepair(store_);
    if (undo.found) report_.Warning((undo.path.empty() ? std::string() : DisplayPath(undo.path) + ": ") + undo.message);
  }
  Scan();
  Classify();
  uint64_t links = 0;
  for (const auto& item : items_) links += item.seen.kind == EntryKind::Symlink ? 1 : 0;
  report_.NotRead(links, missing_.size());
  if (options_.command == "protect") {
    Protect();
  } else if (options_.command == "scrub") {
    Scrub();
  } else if (options_.command == "repair") {
    Repair();
  } else {
    Status();
  }
  bool saved = true;
  if (options_.command != "status" && (dirty_ || newStore_)) {
    saved = Save();
    // A rebuilt manifest replaces both copies, the damaged one included.
    if (saved && options_.rebuildManifest) saved = Save();
  }
  if (saved && !storeReadOnly_) RemoveUnnamedProtections();
  // The administrator's run in a store that another user owns (and it trusted) leaves that
  // user a store they can still write.
  if (!storeReadOnly_) GiveStoreToItsOwner(store_.folder);
  return report_.Finish();
}

}  // namespace

int RunCommand(const CommandOptions& options) {
  Report report({.command = options.command,
                 .json = options.json,
                 .quiet = options.quiet,
                 .progress = StandardErrorIsTerminal()});
  Run run(options, report);
  const int exitCode = run.Execute();
  if (!options.metricsFile.empty()) {
    RunMetrics metrics;
    // A run that found no tree names the folder it was given.
    std::error_code ignored;
    auto given = std::filesystem::absolute(NativePath(options.paths.empty() ? "." : options.paths.front()), ignored)
                     .lexically_normal();
    // Written as a tree's root is, without a closing separator, so that its series stays one.
    if (!given.has_filename() && given.has_relative_path()) given = given.parent_path();
    metrics.tree = !run.treeRoot().empty() ? run.treeRoot() : PathString(given);
    metrics.command = options.command;
    metrics.endedAt = static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::system_clock::now().time_since_epoch()).count()) / 1000;
    metrics.durationSeconds = report.elapsedSeconds();
    metrics.exitCode = exitCode;
    metrics.files = report.counts();
    metrics.bytesRead = report.bytesRead();
    metrics.bytesRepaired = report.bytesRepaired();
    std::string error;
    // The exit code tells of the tree; metrics that could not be written do not change it.
    if (!WriteMetricsFile(options.metricsFile, metrics, error)) report.Warning("cannot write the metrics: " + error);
  }
  return exitCode;
}
