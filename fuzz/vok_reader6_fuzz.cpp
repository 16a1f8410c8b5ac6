// The Mode-6 Vok file reader on any bytes, through the engine's verification: the CRC32 test
// of the whole file, the header and the chunk records, against the seed HostFile intact and
// damaged. Besides memory errors it checks that the outcome is one a verification can give,
// that the Vok file is judged by its bytes, and that a sound one verifies.

#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  engine::PrepareEngine();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzVerify(kLayout6, data, size);
  return 0;
}
