#pragma once
// The store: the folder .vok at the root of a protected tree, with the manifest, the
// protection of every file, a journal of protections built, its lock and its temporary files.

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <vector>

#include "vok/rare_text.h"

struct Manifest;
struct ManifestEntry;
struct FolderRecord;

// The store folder's name at the tree root.
inline constexpr char kStoreFolderName[] = ".vok";
// What vok appends to the name of a damaged original it keeps beside the repaired file.
inline constexpr char kDamagedSuffix[] = ".vok-damaged";

// The places of one store.
struct StorePaths {
  std::string root;    // the tree root, absolute, '/' between folders
  std::string folder;  // root + "/.vok"

  // The absolute path of a name relative to the store folder.
  std::string InStore(const std::string& name) const { return folder + "/" + name; }
  // The absolute path of a path relative to the tree root.
  std::string InTree(const std::string& relative) const { return relative.empty() ? root : root + "/" + relative; }
};

// The nearest folder at or above `start` (absolute) that holds a store; nothing when none does.
std::optional<std::string> FindTreeRoot(const std::string& start);

// Creates the store's folders under `root` when they are missing; false with `error` set.
bool CreateStoreFolders(const StorePaths& store, std::string& error);

// Finishes the swaps of repairs a killed run left (see backups.h), then empties the store's
// folder of temporary files left by a run that was killed and deletes the temporaries it
// recorded outside the store (RecordOutsideTemporary) that are still there; what it did, for
// the user.
std::vector<std::string> CleanStoreTemporaries(const StorePaths& store);

// A fresh name beside the file `relativePath` for a temporary of vok's on the file's own file
// system, recorded in the store (and the record flushed) before the caller creates it, so that
// a killed run's temporary is deleted by the next run and nothing else ever is; false with
// `error` set when the record cannot be written.
bool RecordOutsideTemporary(const StorePaths& store, const std::string& relativePath, std::string& temporary,
                            std::string& error);

// A fresh store-relative name for a protection: "p/ab/<16 hex>.vok" for a Vok file,
// "c/ab/<16 hex>.copy" for a copy; never the name of an existing file.
std::string NewProtectionName(const StorePaths& store, bool isCopy, const std::string& forPath);

// A fresh store-relative name in the temporary folder.
std::string NewTemporaryName(const StorePaths& store, const std::string& suffix);
// The number of a fresh name in the temporary folder, for a caller that keeps many of them:
// TemporaryNameOf(number, suffix) names no existing file.
uint64_t NewTemporaryNumber(const StorePaths& store, const std::string& suffix);
// The store-relative name in the temporary folder of `number` with `suffix`.
std::string TemporaryNameOf(uint64_t number, const std::string& suffix);

// One protection built, as the journal remembers it for rebuilding the manifest.
struct JournalRecord {
  // Laid out largest fields first, the rare texts held apart: catching up with a journal holds
  // one record per file protected since the manifest was saved.
  std::string path;
  int64_t size = 0;
  int64_t modifiedNs = 0;
  int64_t protectedAt = 0;
  std::string digest;
  std::string protection;
  RareText previous;  // the entry's previous protections (ManifestEntry::PreviousText)
  uint64_t groupNumber = 0;  // ManifestEntry::groupNumber; 0 none
  int protectionMode = 0;
  uint32_t mode = 0;        // the permission bits (ManifestEntry::mode); 0 none recorded
  uint32_t owner = 0;       // the file's user id, when ownerKnown
  uint32_t group = 0;       // its group id, when ownerKnown
  uint16_t redundancy = 0;  // of the parity beside the Vok files (ManifestEntry::redundancy)
  uint8_t groupSlot = 0;    // with groupNumber: the entry's place in the tree layer
  bool ownerKnown = false;
  // A record of a folder (Manifest::folders) instead: its path, modifiedNs, mode and owner, or
  // with `folderGone` that the manifest forgot it; no other field counts.
  bool isFolder = false;
  bool folderGone = false;
  // A record of a further name `path` of a file with several (Manifest::otherNames) instead: the
  // path of its file's entry, or empty for a name the manifest forgot; no other field counts.
  bool isOtherName = false;
  RareText otherNameOf = {};
};

// The record of the entry `entry` of `path` as it stands.
JournalRecord JournalRecordOf(const std::string& path, const ManifestEntry& entry);

// The record of the folder `path` as `folder` records it, or forgotten when `folder` is null.
JournalRecord FolderJournalRecordOf(const std::string& path, const FolderRecord* folder);

// The record of the further name `name` of the file whose entry is `first` ("" forgotten).
JournalRecord OtherNameJournalRecordOf(const std::string& name, const std::string& first);

// The folder a folder record (not forgotten) records.
FolderRecord FolderOfRecord(const JournalRecord& record);

// Appends `line` to the store's file `name` and flushes it to the disk, so that the record is
// there before what it records is done; false with `error` set when it cannot.
bool AppendToStoreFile(const StorePaths& store, const std::string& name, const std::string& line, std::string& error);

// The record of `entry`, the entry of `path`, as the journal keeps it.
JournalRecord JournalRecordOf(const std::string& path, const ManifestEntry& entry);

// Appends a record to the journal; a failure is not fatal to the run.
void AppendJournal(const StorePaths& store, const JournalRecord& record);

// What reading the journal found besides its records.
struct JournalState {
  bool exists = false;
  int64_t length = 0;      // bytes
  size_t damaged = 0;      // lines that fail their checksum before the last one
  bool tornTail = false;   // the last record was cut short (a kill while it was written)
  bool misaligned = false; // the place reading started is not the start of a record
  int64_t endOfRecords = 0; // the end of the last line that ends
};

// Every intact record of the journal from byte `from` (the start of a record) on, oldest
// first; a torn last record is left out. `state` (if given) tells what else was found.
std::vector<JournalRecord> ReadJournal(const StorePaths& store, int64_t from = 0, JournalState* state = nullptr);

// The journal's length in bytes, -1 when there is none.
int64_t JournalLength(const StorePaths& store);

// Cuts off the last record when a kill cut it short (as `state` of a reading to the end
// found), so that the next record appended is not glued to it and lost with it.
void CutTornJournalTail(const StorePaths& store, const JournalState& state);

// Replaces the journal, atomically, by one record per protected entry of `manifest`; false
// with `error` set when it cannot.
bool RewriteJournal(const StorePaths& store, const Manifest& manifest, std::string& error);

// ReadJournal over a journal's bytes: a record that fails its checksum, is cut short or names
// a path outside the tree or a protection vok never gives is left out (and counted as damage).
std::vector<JournalRecord> ReadJournalRecords(std::istream& journal, int64_t from = 0, JournalState* state = nullptr);

// What ReadJournal from the start would find of the store's journal, without keeping a record.
JournalState ScanJournal(const StorePaths& store);

// True for names vok keeps for itself: the store (and that of a tree nested inside). vok's
// temporaries live in the store, and its backups of damaged originals are known by the store's
// record of them (backups.h), so no other name of the tree is ever vok's to skip or delete.
bool IsVokOwnName(const std::string& relativePath, bool isDirectory);

// Seconds since 1970, now.
int64_t NowSeconds();
