// The whole repair of Vok32w, from its command line to its closing line, on a fuzzed Vok
// file and the HostFile that the seed corpus was built from (its size taken from the
// HostFileSize field, so that mutated sizes meet short and long HostFiles). Every question
// is answered "Y". Besides memory errors it checks the exit code, that the inputs stay as
// they were, and that a run ending in an error leaves no FixedFile behind.

#include "fuzz/fuzz_support.h"
#include "engine/mode12/weftgrid12.h"

// The tool's main program, compiled under this name for the fuzz build.
int Vok32wMain(int argc, char** argv);

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  EnterScratchFolder();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const RepairTarget kTarget = {"Vok32w", Vok32wMain, 24, 4 * int64_t{kChunkSize12}, ChunkBuffer,
                                       sizeof ChunkBuffer};
  FuzzWholeRepair(kTarget, data, size);
  return 0;
}
