#pragma once
// The outcome of one run for Prometheus: a file in node_exporter's textfile format, one per
// tree and command, replaced whole at the end of each run.

#include <cstdint>
#include <map>
#include <string>

#include "vok/classes.h"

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
};

// The metrics file's text; `previous` is the file this one replaces (empty when none), whose
// time of the last success a failed run carries over.
std::string MetricsText(const RunMetrics& run, const std::string& previous);

// Writes the metrics to `file` under a temporary name beside it (not ending in .prom, so that
// the collector never reads it half written) renamed over it; false with `error` set on failure.
bool WriteMetricsFile(const std::string& file, const RunMetrics& run, std::string& error);
