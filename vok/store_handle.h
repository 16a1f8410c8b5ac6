#pragma once
// The store of one run: found or created, trusted, locked, its manifest loaded and caught up
// with the journal (or rebuilt from it), saved now and then and at the end.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/store_lock.h"
#include "platform/tree_walk.h"
#include "vok/commands.h"
#include "vok/manifest.h"
#include "vok/report.h"
#include "vok/store.h"

// Owns the store folder, its lock and the manifest for the length of one command.
class StoreHandle {
 public:
  StoreHandle(const SharedOptions& options, StorePolicy policy, Report& report)
      : options_(options), policy_(std::move(policy)), report_(report) {}
  // Takes back the progress this run published, before its lock goes.
  ~StoreHandle();
  StoreHandle(const StoreHandle&) = delete;
  StoreHandle& operator=(const StoreHandle&) = delete;

  // Finds or creates the store, takes its lock and loads the manifest; false after an error.
  bool Open();
  // Writes the manifest; false (and an error reported) when it cannot.
  bool Save();
  // Saves now and then during a long run, so that a kill loses little, and publishes how far
  // the run has come every few seconds.
  void SaveNowAndThen();
  // Moves the entry of the path `from` to the path the walk saw a file at, and journals it.
  void Relink(const std::string& from, const TreeEntry& seen);
  // Notes that the manifest changed and needs saving.
  void MarkChanged() { dirty_ = true; }

  const StorePaths& paths() const { return store_; }
  Manifest& manifest() { return manifest_; }
  const Manifest& manifest() const { return manifest_; }
  // The tree's parts the command names, relative to its root ("" for all of it).
  const std::vector<std::string>& scopes() const { return scopes_; }
  // The file system of the store folder.
  uint64_t device() const { return storeDevice_; }
  // True when the manifest changed since it was last saved.
  bool changed() const { return dirty_; }
  // True when this run created the store.
  bool isNew() const { return newStore_; }
  // True when this run must not write the store: it cannot be written, or another vok is at
  // work on it (a status beside it).
  bool readOnly() const { return storeReadOnly_; }
  // True when a manifest copy was damaged: the other may be older.
  bool manifestWarned() const { return manifestWarned_; }
  // True when the manifest was rebuilt, or found missing beside protections, in this run.
  bool rebuilt() const { return rebuilt_; }

 private:
  using Clock = std::chrono::steady_clock;
  // Sets `absolute` to the paths the run names, made absolute; false after an error for one
  // that does not exist.
  bool AbsoluteGivenPaths(std::vector<std::string>& absolute);
  // Finds the tree whose store holds `first` (the first path named), or, when the policy lets
  // the run create one, takes the folder of `first` as the root of a new tree; false after an error.
  bool FindRoot(const std::string& first);
  // Sets the scopes to the named paths relative to the root; false after an error for one
  // outside the tree or inside the store.
  bool TakeScopes(const std::vector<std::string>& absolute);
  // Creates the folders of a new store, closed to writes by others; false after an error.
  bool CreateNewStore();
  // Waits for the lock as long as the run may; goes on read-only on a store that cannot be
  // written when the policy lets it; false after an error that says why not.
  bool TakeLock();
  // Makes a writable store ready for the run: its folders, no temporaries of a killed run, and
  // this run's progress published (or a stale one dropped); false after an error.
  bool PrepareStoreFolder();
  // Loads the manifest and catches up with the journal, or rebuilds it; false after an error.
  bool LoadOrRebuildManifest();
  // True when the store belongs to the user running vok (or the administrator), only its
  // owner may write it and it is no link; else false after an error that says which.
  bool StoreIsTrusted();
  // Builds the manifest again from the journal, what the manifest copies still hold and the
  // protections in the store, and says what it was built from.
  void RebuildFromJournal();
  // What a rebuilt manifest was built from.
  struct RebuildSources {
    int copiesRead = 0;     // manifest copies that gave entries
    size_t fromCopies = 0;  // the entries they gave whose protections are all in the store
    size_t records = 0;     // records read from the journal
    JournalState journal;
  };
  // The warning that says what the manifest was rebuilt from and what it holds now, with the
  // `unnamed` protections no entry names.
  std::string RebuiltManifestText(const RebuildSources& from, size_t unnamed) const;
  // Takes over the journal's records that the loaded manifest lacks (a run killed before it
  // saved them), and reports a journal that is missing or damaged and rewrites it.
  void CatchUpWithJournal();
  // How a journal record meets the entry already there.
  enum class JournalTake {
    Newer,      // the record came after the manifest was saved: it wins
    IfNotOlder  // which came later is unknown: the record wins unless the entry is newer
  };
  // Applies the records in order, the last path to take a protection owning it and a record
  // without one dropping its path; returns how many changed the manifest.
  size_t TakeJournalRecords(const std::vector<JournalRecord>& records, JournalTake rule);
  // The path that took each protection last, by the record's protection text.
  using JournalTakers = std::map<std::string, std::string>;
  // True when the record comes after the entry its path has, by `rule`.
  bool JournalRecordWins(const JournalRecord& record, JournalTake rule) const;
  // Drops the entry of a record without a protection when the record wins; true when it did.
  bool TakeJournaledDrop(const JournalRecord& record, JournalTake rule);
  // Takes the protection of a record as its path's entry when it is a protection of ours still
  // in the store, its path took it last and the record wins; true when the entry changed.
  bool TakeJournaledProtection(const JournalRecord& record, const JournalTakers& takers, JournalTake rule);
  // True when every one of the protections is in the store.
  bool AllInStore(const std::vector<ProtectionName>& names) const;
  // The protections of a PreviousText that are still in the store; none when it names none.
  std::shared_ptr<const std::vector<ProtectionName>> PreviousStillInStore(const std::string& text) const;
  // Drops every entry that names a protection another path took since.
  void DropEntriesTakenOver(const JournalTakers& takers);
  // Replaces the journal by the manifest's protections and saves the manifest with its new
  // length; warns when it cannot.
  void RewriteJournalFromManifest(const std::string& why);
  // Tells a status beside this run how far it has come, in the store (where it may write).
  void PublishProgress();
  // Loads the manifest copies, warning of what was wrong with them; nothing after an error that
  // says why none could be read.
  std::optional<ManifestLoad> LoadManifestCopies();
  // Opens the store beside the vok that holds its lock, for a status: reads the manifest it
  // saved last and what it published, and changes nothing.
  bool OpenBesideAnotherRun();

  const SharedOptions& options_;
  const StorePolicy policy_;
  Report& report_;
  StorePaths store_;
  uint64_t storeDevice_ = 0;
  std::optional<StoreLock> lock_;
  Manifest manifest_;
  std::vector<std::string> scopes_;
  bool newStore_ = false;
  bool dirty_ = false;
  bool manifestWarned_ = false;
  bool storeReadOnly_ = false;
  bool rebuilt_ = false;
  Clock::time_point lastSave_ = Clock::now();
  bool publishing_ = false;
  int64_t startedAt_ = 0;
  Clock::time_point lastPublished_{};
};
