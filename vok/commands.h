#pragma once
// What every command of vok shares on its command line, and how a command opens the store.

#include <optional>
#include <string>
#include <vector>

// The options every command takes; each command's own options stay beside it.
struct SharedOptions {
  std::vector<std::string> paths;   // folders or files inside the tree; empty: the current folder
  unsigned jobs = 1;
  bool json = false;
  bool quiet = false;
  std::string metricsFile;          // where to write the run's metrics; empty: nowhere
  double waitForLockSeconds = 0;    // how long to wait for a store another vok holds
  bool trustStore = false;          // use a store that another user owns, that others may write, or a link
};

// What a command may do with the store, which the store is opened by.
struct StorePolicy {
  std::string command;                   // the command's name, as the progress it publishes says it
  bool mayCreate = false;                // finding no store, creates one instead of refusing
  bool mayReadBesideAnotherRun = false;  // another vok holds the lock: reads what it saved last
  bool mayReadOnly = false;              // a store that cannot be written is looked at without saving
  std::string writer;                    // how a refusal names the run that must write: 'vok protect'
  bool publishesProgress = true;         // tells a status how far it has come; else drops what a killed run told
  bool savesManifest = true;             // keeps what it found, rewriting a journal that lost protections
  bool rebuildManifest = false;          // builds the manifest again from the journal and the store
  std::optional<int> newStoreMode;       // the Vok file mode a new manifest starts with; none: 12
  bool pathsMayBeGone = false;           // the paths named may be gone from the tree (a restore's)
};
