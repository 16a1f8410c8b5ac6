// The engine's repair of Vok32w on a fuzzed Vok file and the damaged HostFile that the seed
// corpus was built from (its size taken from the HostFileSize field, so that mutated sizes
// meet short and long HostFiles), into memory. Besides memory errors it checks the outcome,
// that only a completed run leaves a FixedFile, one of the HostFile's size, and that a sound
// Vok file gives back the HostFile it was built from.

#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  engine::PrepareEngine();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzRepair(kLayout12, data, size);
  return 0;
}
