#pragma once
// The three options of a tool as runs of the engine, with the files its command line names.

#include <optional>

#include "engine/engine.h"
#include "tools/tool_files.h"

// What sets one tool's jobs apart: its mode and the names used where arguments are absent.
struct ToolJobs {
  engine::Mode mode;
  const char* defaultVokFile;       // B's Vok file without argument 3
  const char* defaultVokFileOfCheck;  // R's and V's without argument 3 (null: none, the empty name)
  const char* defaultFixedFile;     // R's FixedFile without argument 4
  bool refuseFixedFileAsHost;       // R first refuses a FixedFile argument equal to the HostFile's
};

// The files of a run. The run ends the process while they are open, as the tool always did:
// what the system does with them at the exit is all that happens to them after the run.
struct ToolRunFiles {
  ToolFileSet set;
  std::optional<ToolFileSource> host;
  std::optional<ToolFileSource> vokFile;
  std::optional<ToolOutputFile> output;
};

// Runs the option `letter` (B, R or V) of the tool on `files` and returns the outcome.
engine::RunOutcome RunOption(const ToolJobs& jobs, char letter, ToolRunFiles& files);
