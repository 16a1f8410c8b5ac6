#pragma once
// The protections of the store: built for files, moved into place and recorded (renewing the
// old ones), and the ones no entry names any more deleted once the manifest is saved.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vok/ranges/ranges.h"
#include "vok/manifest.h"
#include "vok/report.h"
#include "vok/store_handle.h"
#include "vok/tree_state.h"

// Owns the protections one run builds and drops.
class Protections {
 public:
  Protections(StoreHandle& store, Report& report) : handle_(store), report_(report) {}

  // Builds protection for the items in `mode` (Vok files, or copies of files too small for one), with parity
  // at `redundancy` (hundredths of a percent) beside each Vok file whose range gets any, and
  // records it.
  void Build(std::vector<Item*> items, int mode, uint32_t redundancy, const PlanSettings& settings);
  // Renews the parity of the items' recorded protections at `redundancy`, over content that
  // still has its recorded digest only; the Vok files stay as they are.
  void RenewParity(std::vector<Item*> items, uint32_t redundancy, const PlanSettings& settings);
  // The files too small for a Vok file that Build left to the tree layer, which protects them
  // alone; taken once.
  std::vector<Item*> TakeSmallFiles() { return std::move(smallFiles_); }
  // Records the content `digest` of a small file as protected by the slot `groupSlot` of the
  // group `groupNumber` alone.
  void InstallGroupOnly(Item& item, const std::string& digest, uint64_t groupNumber, uint8_t groupSlot);
  // Drops the copy of the file at `path` once its group holds its content, and its Vok file
  // where ProtectedByItsGroupAlone says it does not pay: the group protects it alone from now on.
  void TakeIntoGroupAlone(const std::string& path);
  // Marks a protection as belonging to content that is gone: deleted at the sweep unless named.
  void Drop(const ProtectionName& name) { dropped_.push_back(name); }
  // Deletes the protections this run dropped that no entry names any more and, with
  // `sweepOrphans`, every other such protection in the store (left by a killed run). Called
  // once the manifest that no longer names them is saved, so that a crash never leaves a
  // manifest naming a deleted protection.
  void RemoveUnnamed(bool sweepOrphans);
  // Why the store took no more protections in this run (full, read-only); empty when it did.
  const std::string& storeFailure() const { return storeFailure_; }

 private:
  // Builds the Vok files of the items, largest first, and records them; the items too small
  // for a Vok file, to be copied instead.
  std::vector<Item*> BuildVokFiles(const std::vector<Item*>& items, int mode, uint32_t redundancy,
                                   const PlanSettings& settings);
  // Builds the copies of the items too small for a Vok file, and records them.
  void BuildCopies(const std::vector<Item*>& copies, const PlanSettings& settings);
  // Records what the pieces of `plan` that built `item` made (Vok files in `mode` with parity at
  // `redundancy`, or a copy), or what kept them from it; what is not recorded is removed.
  void InstallBuilt(Item& item, const std::vector<PieceOutcome>& outcomes, const JobPlan& plan,
                    const std::vector<const PlannedPiece*>& pieces, int mode, uint32_t redundancy);
  // The protections of the content `entry` records that a size change with the time kept keeps:
  // its own, or for a file its group alone protects, a copy rebuilt from the group (none, with a
  // warning, when the group cannot give it).
  std::vector<ProtectionName> OldContentKept(const std::string& path, const ManifestEntry& entry);
  // The entry of `item` made anew for the content the walk saw, keeping the old protections as
  // previous where its size changed with its time kept and dropping them otherwise; the
  // caller sets its protection.
  ManifestEntry& RenewEntry(Item& item);
  // Journals the entry just made for `item` and counts the item protected.
  void Recorded(Item& item, const ManifestEntry& entry);
  // Moves protections built in the store's temporary folder into place, in order, and records them.
  // `parities` holds the parity file built beside each temporary, or "" where none was.
  bool Install(Item& item, const std::vector<std::string>& temporaries, bool isCopy, int mode,
               const std::vector<std::string>& digests, const std::vector<std::string>& parities, uint32_t redundancy);
  // Moves the temporaries built for the file `seen`, each after the parity built beside it, to
  // new names in the store, in order, setting `names`; on a failure removes what it moved,
  // records the failure and returns false.
  bool MoveIntoPlace(const TreeEntry& seen, const std::vector<std::string>& temporaries, bool isCopy,
                     const std::vector<std::string>& parities, std::vector<std::string>& names);
  // Records a failure to write in the store for `path` as an error of the run and stops the
  // builds that would fail the same way.
  void StoreFailed(const std::string& path, const std::string& reason);

  StoreHandle& handle_;
  Report& report_;
  std::vector<ProtectionName> dropped_;
  std::vector<Item*> smallFiles_;
  std::set<uint64_t> durableGroups_;  // groups flushed to the disk in this run
  std::string storeFailure_;
};

// The size from which a file gets a Vok file (and parity) besides its group: below it a Vok
// file costs from 15% of the file (at 64 KiB) to most of it (at 16 KiB), more than the group's
// whole share of the store.
inline constexpr int64_t kGroupAloneBelow = int64_t{128} << 10;

// Whether a file of `size` bytes is protected by its group of the tree layer alone (an empty
// file, which no group holds, by its empty copy).
bool ProtectedByItsGroupAlone(int64_t size);

// The redundancy of the parity a store gives its files until told otherwise, in hundredths of
// a percent: the smallest that repairs what the measurements of vok(1) promise.
inline constexpr uint32_t kDefaultRedundancy = 300;

// The redundancy a --redundancy PERCENT gives ("3", "2.5", "0": at most two decimals, at most
// 50), in hundredths of a percent; none when the text is not such a number.
std::optional<uint32_t> ParseRedundancy(const std::string& text);

// A redundancy in hundredths of a percent as the user writes it: "3", "2.5", "0.25".
std::string RedundancyText(uint32_t redundancy);

// The protections in the store that no entry of `manifest` names.
size_t CountUnnamedProtections(const StorePaths& store, const Manifest& manifest);
