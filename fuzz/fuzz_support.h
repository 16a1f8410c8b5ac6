#pragma once
// What every fuzz target shares: the end of a run turned into a return, a scratch folder on
// a memory file system, the HostFile the seed corpora were built from, and the reset of
// the state that a run leaves behind.

#include <cstddef>
#include <cstdint>

// Thrown where a tool would leave the process; carries the exit code.
struct RunEnded {
  int exitCode;
};

// Runs `run` (a callable) as one run of a tool and returns its exit code; -1 when it
// returned without ending the run.
template <typename Run>
int RunToEnd(Run&& run) {
  try {
    run();
  } catch (const RunEnded& ended) {
    return ended.exitCode;
  }
  return -1;
}

// Once per process: makes a private folder in /dev/shm (or the temporary folder), enters
// it, removes it at exit, and sends the console text of the runs to /dev/null.
void EnterScratchFolder();

// Creates or replaces the named file with the given bytes.
void StoreFile(const char* name, const uint8_t* bytes, size_t count);

// True when the named file exists.
bool FileExists(const char* name);

// The size of the named file, -1 when it does not exist.
int64_t FileSizeOf(const char* name);

// Makes the named file the HostFile of the seed corpora at `size` bytes: 200 bytes of
// "abc..xyz0123456789\n" over and over, then zeros. Rewritten only when the size changes.
void EnsureSeedHostFile(const char* name, int64_t size);

// Closes the files a run left open and clears what the shared layers keep between runs.
void ResetRunState();

// Ends the fuzz run with a finding when `condition` is false.
void Require(bool condition, const char* what);

// One tool's whole repair as a fuzz target sees it.
struct RepairTarget {
  const char* toolName;                   // argument 0
  int (*toolMain)(int argc, char** argv);  // the tool's main program under its fuzz-build name
  size_t hostFileSizeOffset;              // where the Vok header keeps the HostFile's size
  int64_t largestHostFile;                // HostFiles are cut to this many bytes
  uint8_t* chunkBuffer;                   // the tool's chunk buffer, cleared before each run
  size_t chunkBufferSize;
};

// Runs the tool's repair on the fuzzed Vok file `data` and the seed HostFile, at the size
// the HostFileSize field asks for (so that mutated sizes meet short and long HostFiles),
// every question answered "Y", and checks the exit code, that the inputs keep their sizes
// and that a run ending in an error leaves no FixedFile behind.
void FuzzWholeRepair(const RepairTarget& target, const uint8_t* data, size_t size);
