#include <fstream>

#include "mode12/container12.h"
#include "platform/tree_walk.h"
#include "mode12/weftgrid12.h"
#include "vok/digest.h"
#include "vok/worker_tool.h"

int Vok32wMain(int argc, char** argv);

const char* ToolName() { return "Vok32w"; }

uint32_t ToolBlockSize() { return kBlockSize12; }

void RunToolMain(int argc, char** argv) { Vok32wMain(argc, argv); }

// The build has just stored the HostFile's VELK128 (of the range, for a range) in the header;
// reading it back spares a second pass over the file.
std::optional<std::string> HostDigestOfBuild(const std::string&, int64_t, int64_t, const std::string& vokFile,
                                             std::string& error) {
  std::ifstream file(NativePath(vokFile), std::ios::binary);
  file.seekg(kHostFileDigestOffset12);
  char digest[16];
  if (!file.read(digest, sizeof digest)) {
    error = "cannot read the digest of " + vokFile;
    return std::nullopt;
  }
  return DigestHex(reinterpret_cast<const uint8_t*>(digest));
}
