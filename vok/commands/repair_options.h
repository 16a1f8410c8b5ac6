#pragma once
// What only repair takes on its command line, read by its flow (repair.cpp) and by the putting
// of its repairs in place (repair_swap.cpp), which keeps the damaged originals where they say.

#include "vok/commands/command_table.h"

// What only repair takes on its command line.
struct RepairOptions final : OwnOptions {
  bool dryRun = false;
  bool backupInStore = false;

  void AddTo(CLI::App& command, SharedOptionLine& shared) override {
    shared.AddJobs(command);
    shared.AddOutputAndStore(command);
    command.add_flag("--dry-run", dryRun, "say what would be repaired, change nothing");
    command.add_flag("--backup-in-store", backupInStore,
                     "keep damaged originals in the store instead of beside the file");
  }

  // Nothing that only reads needs to write the store.
  void Adjust(StorePolicy& policy) const override { policy.mayReadOnly = dryRun; }
};
