// The whole repair of Vok32w, from its command line to its closing line, on a fuzzed Vok
// file and the HostFile that the seed corpus was built from (its size taken from the
// HostFileSize field, so that mutated sizes meet short and long HostFiles). Every question
// is answered "Y". Besides memory errors it checks the exit code, that the inputs stay as
// they were, and that a run ending in an error leaves no FixedFile behind.

#include <unistd.h>

#include <algorithm>

#include "common/console.h"
#include "common/little_endian.h"
#include "fuzz/fuzz_support.h"
#include "mode12/weftgrid12.h"

// The tool's main program, compiled under this name for the fuzz build.
int Vok32wMain(int argc, char** argv);

namespace {

constexpr int64_t kLargestHostFile = 4 * int64_t{kChunkSize12};

int64_t HostFileSizeFor(const uint8_t* data, size_t size) {
  if (size < 28) return 1000;
  const auto stored = static_cast<int32_t>(Get32(data + 24));
  return std::clamp<int64_t>(stored, 1, kLargestHostFile);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  EnterScratchFolder();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ResetRunState();
  // The last chunk's buffer keeps what it held beyond a short read; start every run alike.
  ZeroFill(ChunkBuffer, sizeof ChunkBuffer);
  const int64_t hostFileSize = HostFileSizeFor(data, size);
  EnsureSeedHostFile("host.bin", hostFileSize);
  StoreFile("in.vok", data, size);
  unlink("out.fix");

  char* arguments[] = {const_cast<char*>("Vok32w"), const_cast<char*>("R"), const_cast<char*>("host.bin"),
                       const_cast<char*>("in.vok"), const_cast<char*>("out.fix"), nullptr};
  const int exitCode = RunToEnd([&] { Vok32wMain(5, arguments); });
  Require(exitCode == 0 || exitCode == 1, "the run ends with exit code 0 or 1");
  Require(exitCode == 0 || !FileExists("out.fix"), "a run ending in an error leaves no FixedFile");
  Require(FileSizeOf("host.bin") == hostFileSize && FileSizeOf("in.vok") == static_cast<int64_t>(size),
          "the inputs keep their sizes");
  return 0;
}
