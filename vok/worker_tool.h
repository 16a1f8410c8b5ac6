#pragma once
// What sets the worker of one mode apart: its tool, and where a build leaves the HostFile's
// digest. Each mode's worker links one implementation (worker_tool12.cpp, worker_tool6.cpp).

#include <cstdint>
#include <optional>
#include <string>

// Thrown where the tool would leave the process; carries the exit code.
struct ToolRunEnded {
  int exitCode;
};

// The tool's name as argument 0.
const char* ToolName();

// The size of the tool's blocks, the unit in which an in-place repair records what it changed.
uint32_t ToolBlockSize();

// One run of the tool's main program; ends by throwing ToolRunEnded.
void RunToolMain(int argc, char** argv);

// The content digest of a HostFile (or of its range [offset, offset + length), length -1 for
// all of it) just built into `vokFile` (VELK128, 32 hex digits).
std::optional<std::string> HostDigestOfBuild(const std::string& host, int64_t offset, int64_t length,
                                             const std::string& vokFile, std::string& error);
