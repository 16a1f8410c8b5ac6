#pragma once
// What the fuzz targets share: a scratch folder for the store readers, which work on paths;
// the HostFile the seed corpora were built from, in memory; and the engine's verification and
// repair of a fuzzed Vok file with the checks every outcome must pass.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/engine.h"

// Once per process: makes a private folder in /dev/shm (or the temporary folder), enters it
// and removes it at exit.
void EnterScratchFolder();

// Creates or replaces the named file with the given bytes.
void StoreFile(const char* name, const uint8_t* bytes, size_t count);

// The HostFile of the seed corpora at `size` bytes: 200 bytes of "abc..xyz0123456789\n" over
// and over, then zeros. The returned bytes stay valid until the next call with another size.
const std::vector<uint8_t>& SeedHostFile(int64_t size);

// Ends the fuzz run with a finding when `condition` is false.
void Require(bool condition, const char* what);

// What the engine targets need to know of one mode's Vok file.
struct VokFileLayout {
  engine::Mode mode;
  size_t hostFileSizeOffset;  // where the header keeps the HostFile's size
  int64_t largestHostFile;    // HostFiles are cut to this many bytes, to keep a run short
  // Whether a Vok file of these bytes passes its own check, told from the bytes alone.
  bool (*passesOwnCheck)(const uint8_t* data, size_t size);
  // Whether the header's HostFileSize and ChunkCount are those of a HostFile of `hostFileSize`
  // bytes: only then does a repair promise an output of that size, as it warns otherwise.
  bool (*headerFits)(const uint8_t* data, size_t size, int64_t hostFileSize);
};

// Vok32w's Vok files and Vok32wo's.
extern const VokFileLayout kLayout12;
extern const VokFileLayout kLayout6;

// Verifies the fuzzed Vok file `data` against the seed HostFile, at the size its HostFileSize
// field asks for (so that mutated sizes meet short and long HostFiles), once intact and once
// with a damaged byte (so that the chunk records are read too), and checks that each outcome
// is one a verification can give.
void FuzzVerify(const VokFileLayout& layout, const uint8_t* data, size_t size);

// Repairs the damaged seed HostFile, as FuzzVerify damages it, against the fuzzed Vok file
// into memory, and checks the outcome and the output: only a completed run leaves an
// output, one of the HostFile's size where the header fits the HostFile.
void FuzzRepair(const VokFileLayout& layout, const uint8_t* data, size_t size);
