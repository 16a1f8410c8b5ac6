#include "mode6/weftgrid6.h"
#include "vok/digest.h"
#include "vok/worker_tool.h"

int Vok32woMain(int argc, char** argv);

const char* ToolName() { return "Vok32wo"; }

uint32_t ToolBlockSize() { return kBlockSize6; }

void RunToolMain(int argc, char** argv) { Vok32woMain(argc, argv); }

// A Mode-6 Vok file holds only a CRC32 of the HostFile; the manifest's check value is VELK128.
std::optional<std::string> HostDigestOfBuild(const std::string& host, int64_t offset, int64_t length,
                                             const std::string&, std::string& error) {
  return length < 0 ? DigestOfFile(host, error) : DigestOfRange(host, offset, length, error);
}
