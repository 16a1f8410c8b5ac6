#pragma once
// The protections of the store: built for files, moved into place and recorded (renewing the
// old ones), and the ones no entry names any more deleted once the manifest is saved.

#include <string>
#include <vector>

#include "vok/job_plan.h"
#include "vok/manifest.h"
#include "vok/report.h"
#include "vok/store_handle.h"
#include "vok/tree_state.h"

// Owns the protections one run builds and drops.
class Protections {
 public:
  Protections(StoreHandle& store, Report& report) : handle_(store), report_(report) {}

  // Builds protection for the items in `mode` (Vok files in the plan, copies here) and records it.
  void Build(std::vector<Item*> items, int mode, const PlanSettings& settings);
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
  // Moves protections built in the store's temporary folder into place, in order, and records them.
  bool Install(Item& item, const std::vector<std::string>& temporaries, bool isCopy, int mode,
               const std::vector<std::string>& digests);
  // Records a failure to write in the store for `path` as an error of the run and stops the
  // builds that would fail the same way.
  void StoreFailed(const std::string& path, const std::string& reason);

  StoreHandle& handle_;
  Report& report_;
  std::vector<ProtectionName> dropped_;
  std::string storeFailure_;
};

// The protections in the store that no entry of `manifest` names.
size_t CountUnnamedProtections(const StorePaths& store, const Manifest& manifest);
