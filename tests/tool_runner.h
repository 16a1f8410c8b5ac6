#pragma once
// Runs a built tool as a user would: arguments, a working directory, scripted standard
// input; collects standard output and the exit status.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct ToolRun {
  std::string output;
  int exitCode = -1;    // -1 when the tool did not exit normally
  int termSignal = 0;   // the signal that ended it, if any
};

// Runs `program` with `arguments` in `directory`, feeding `input` as standard input (a
// file, so the tool sees no terminal). `fileSizeLimit` >= 0 caps the size of files written;
// `environment` ("NAME=value") is added to the tool's environment. A build configured with a
// runner command (VOK_TOOL_RUNNER, wine for the Windows tools) starts the runner with
// `program` and the arguments after it. POSIX only.
ToolRun RunTool(const std::string& program, const std::vector<std::string>& arguments, const std::string& directory,
                const std::string& input, int64_t fileSizeLimit = -1,
                const std::vector<std::string>& environment = {});

// What follows works on every system the tests build for.

// A fresh directory under the system's temporary directory, removed by the destructor.
class ScratchDirectory {
 public:
  ScratchDirectory();
  ~ScratchDirectory();
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Collects what the code under test writes to standard output from StartCapturingOutput
// to CapturedOutput, byte for byte (GoogleTest's own capture reads it back in text mode on
// Windows, which turns CR LF into LF).
void StartCapturingOutput();
std::string CapturedOutput();

std::string ReadWholeFile(const std::string& path);
void WriteWholeFile(const std::string& path, const std::string& bytes);
bool FileExists(const std::string& path);

// `count` reproducible random bytes whose last byte is not zero, so that a Vok file's
// trimmed arrays are not shortened by chance.
std::string RandomBytes(size_t count, unsigned seed);

// `bytes` with `replacement` written over it from `offset` on.
std::string Patched(std::string bytes, size_t offset, const std::string& replacement);

// Every regular file of `directory` (not its subfolders), by name, with its bytes.
std::map<std::string, std::string> FilesIn(const std::string& directory);

// The chunk and block lines of a repair's output ("  Chunk ...", "   Block[...").
std::string RepairLines(const std::string& output);
