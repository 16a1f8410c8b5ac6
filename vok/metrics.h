#pragma once
// The outcome of one run for Prometheus: a file in node_exporter's textfile format, one per
// tree and command, replaced whole at the end of each run.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "vok/classes.h"
#include "vok/manifest.h"

// The classes the store itself keeps of its files, as the metrics of its state list them.
inline constexpr std::array kStoreClasses = {FileClass::Intact,       FileClass::Damaged,
                                             FileClass::BeyondRepair, FileClass::ProtectionDamaged,
                                             FileClass::Unreadable,   FileClass::Missing};

// What the store knows of its files when a run ends, whatever part of them the run looked at.
struct StoreState {
  std::map<FileClass, uint64_t> files;  // entries per class of kStoreClasses
  uint64_t neverVerified = 0;           // files present that no check has verified
  int64_t oldestVerification = 0;       // seconds since 1970 of the oldest verification; 0 none

  // True when some file is known damaged, beyond repair or unreadable: no run is a success then.
  bool KnowsDamage() const;
};

// The state the manifest records: each entry's last verdict (intact when none was bad), missing
// for one whose file was gone at the last run.
StoreState StoreStateOf(const Manifest& manifest);

// What one run of a command did, as the metrics file tells it.
struct RunMetrics {
  std::string tree;                      // the tree's root folder
  std::string command;                   // protect, scrub, repair or status
  double endedAt = 0;                    // seconds since 1970
  double durationSeconds = 0;
  int exitCode = 0;
  std::map<FileClass, uint64_t> files;   // files per class; a class not here had none
  uint64_t bytesRead = 0;
  uint64_t bytesRepaired = 0;
  std::optional<StoreState> store;       // none when the run reached no store
};

// The metrics file's text; `previous` is the file this one replaces (empty when none), whose
// time of the last success a failed run, or one that leaves known damage in the store, carries over.
std::string MetricsText(const RunMetrics& run, const std::string& previous);

// Writes the metrics to `file` under a temporary name beside it (not ending in .prom, so that
// the collector never reads it half written) renamed over it; false with `error` set on failure.
bool WriteMetricsFile(const std::string& file, const RunMetrics& run, std::string& error);
