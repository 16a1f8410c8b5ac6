#pragma once
// The four commands of vok over a protected tree.

#include <optional>
#include <string>
#include <vector>

#include "vok/budget.h"

// Everything the command line sets.
struct CommandOptions {
  std::string command;              // protect, scrub, repair or status
  std::vector<std::string> paths;   // folders or files inside the tree; empty: the current folder
  unsigned jobs = 1;
  std::optional<int> mode;          // 12 or 6 for new protection
  std::optional<uint32_t> redundancy;  // protect: of the parity, in hundredths of a percent
  bool json = false;
  bool quiet = false;
  Budget budget;                    // scrub: how much of the tree to check
  bool onlyBad = false;
  std::vector<std::string> accept;  // files whose changed content becomes the new truth
  bool prune = false;
  bool force = false;
  bool dryRun = false;
  bool backupInStore = false;
  bool rebuildManifest = false;
  std::string metricsFile;          // where to write the run's metrics; empty: nowhere
  double waitForLockSeconds = 0;    // how long to wait for a store another vok holds
  bool trustStore = false;          // use a store that another user owns, that others may write, or a link
  bool crossFileSystems = false;    // protect: walk into file systems mounted inside the tree, from now on
};

// Runs the command and returns vok's exit code.
int RunCommand(const CommandOptions& options);
