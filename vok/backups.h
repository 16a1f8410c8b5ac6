#pragma once
// The store's record of the backups of damaged originals that repairs keep (.vok/backups), and
// of the swaps of a repair into a file's place in progress: a backup's name is recorded before
// it is made, so that vok tells its own backups from a user's files by name and identity, and a
// run that finds a swap a killed run left finishes it instead of mistaking its pieces for the
// user's.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/file_identity.h"
#include "platform/tree_access.h"
#include "platform/tree_walk.h"
#include "vok/store.h"

// A file as a repair checked it: what a name must lead to for the repair to act on it. The
// change time is recorded too, though a rename changes it and so it is compared only before.
struct CheckedFile {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modifiedNs = 0;
  int64_t changedNs = 0;
};

// The checked state of a file as DescribeEntry or DescribeOpenFile gave it.
CheckedFile CheckedFileOf(const TreeEntry& entry);

// The identity (device and inode, volume and file index) of the checked file.
inline FileIdentity IdentityOf(const CheckedFile& checked) { return {checked.device, checked.inode}; }

// True when `entry` is the checked file: the same identity, size and modification time.
bool IsCheckedFile(const TreeEntry& entry, const CheckedFile& checked);

// A swap of a repair into a file's place that has begun: the verified repair waits at
// `temporary`, is exchanged with `file`, and the damaged original that comes out there goes to
// `backup` (empty when a copy of it was kept already and what comes out is dropped). Places
// are tree-relative; the store's are under ".vok/".
struct SwapRecord {
  std::string file;
  std::string temporary;
  std::string backup;
  CheckedFile original;
};

// Records that the backup `backup` (tree-relative) is about to be made and will lead to the
// file `identity`; flushed before it returns. False with `error` set when it cannot be.
bool RecordBackup(const StorePaths& store, const std::string& backup, const FileIdentity& identity,
                  std::string& error);

// Records a swap about to begin (flushed); false with `error` set when it cannot be.
bool RecordSwap(const StorePaths& store, const SwapRecord& swap, std::string& error);

// Records that the swap through `temporary` is over (flushed); a failure leaves the record for
// the next run, which then finds nothing left to do.
void RecordSwapOver(const StorePaths& store, const std::string& temporary);

// The backups the store records, by tree-relative name, with the identity each leads to.
using RecordedBackups = std::map<std::string, FileIdentity>;

// The backups the store records; names the store records no longer lead to are still listed.
RecordedBackups ReadRecordedBackups(const StorePaths& store);

// True when `entry` (tree-relative path) is a backup the store records, leading to its file.
bool IsRecordedBackup(const RecordedBackups& backups, const TreeEntry& entry);

// The names a backup of the file `path` may take, in the order they are tried: beside the file
// (NAME.vok-damaged, NAME.2.vok-damaged and on) unless `inStore`, then a fresh name in the
// store's folder of backups.
std::vector<std::string> BackupCandidates(const StorePaths& store, const std::string& path, bool inStore);

// Moves the file `fromName` of `fromFolder`, the file `identity`, to the first of `names`
// (tree-relative) that is free, recording each name before it is taken and never replacing
// anything; the name it got, or "" with `error` set when no name would do.
std::string PlaceBackup(const StorePaths& store, const HeldFolder& fromFolder, const std::string& fromName,
                        const FileIdentity& identity, const std::vector<std::string>& names, std::string& error);

// What finishing the swaps of a killed run did.
struct SwapsFinished {
  std::vector<std::string> messages;            // for the user, one a swap acted on
  std::vector<std::string> temporariesKept;     // outside temporaries that hold a damaged original
};

// Finishes every swap a killed run left: a damaged original still at its temporary goes to its
// backup (or the next free name), found by identity; everything else is over already. Then
// rewrites the record with only the backups that still lead to their file.
SwapsFinished FinishInterruptedSwaps(const StorePaths& store);
