/*
 * Gives the tests scratch folders, whole-file reads and writes, reproducible data and a capture of
 * standard output. The capture works on descriptor 1 itself: StartCapturingOutput points it at a
 * file and CapturedOutput points it back and returns the bytes. The two share one path and one
 * saved descriptor, so they must be called in turn and cannot be nested.
 */
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "tool_runner.h"

ScratchDirectory::ScratchDirectory() {
  // A random name, taken only if no other test process created it first.
  std::random_device entropy;
  std::mt19937 random(entropy() ^ static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[32];
    std::snprintf(name, sizeof name, "vok-test-%08x", static_cast<unsigned>(random()));
    std::error_code error;
    // create_directory returns false for a name that already exists, and the loop then tries
    // another one.
    if (std::filesystem::create_directory(base / name, error)) {
      path_ = (base / name).string();
      return;
    }
  }
  throw std::runtime_error("no scratch directory");
}

ScratchDirectory::~ScratchDirectory() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

namespace {

std::string CapturePath;
int SavedStandardOutput = -1;

}  // namespace

void StartCapturingOutput() {
  // Text still buffered belongs to the time before the capture and has to leave through the old
  // descriptor.
  std::fflush(stdout);
  // Static, so the folder serves all captures and is removed when the program ends.
  static const ScratchDirectory captures;
  CapturePath = captures / "output";
  FILE* capture = std::fopen(CapturePath.c_str(), "wb");
  if (capture == nullptr) throw std::runtime_error("capture file");
  SavedStandardOutput = dup(1);
  dup2(fileno(capture), 1);
  std::fclose(capture);
}

std::string CapturedOutput() {
  // Without this flush the last buffered bytes would go to the restored output instead of the
  // capture file.
  std::fflush(stdout);
  dup2(SavedStandardOutput, 1);
  close(SavedStandardOutput);
  std::string bytes = ReadWholeFile(CapturePath);
  std::filesystem::remove(CapturePath);
  return bytes;
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void WriteWholeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A file held open elsewhere (Windows refuses to write a file that a reader shares only
  // for reading) must not pass for one written.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

bool FileExists(const std::string& path) {
  std::error_code error;
  // symlink_status does not follow links, so a link whose target is gone still counts as existing.
  return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

std::string RandomBytes(size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(count, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(random());
  // Only a last byte of zero is changed, to 1; all other bytes stay as the seed gives them.
  if (count > 0 && bytes.back() == 0) bytes.back() = 1;
  return bytes;
}

std::string Patched(std::string bytes, size_t offset, const std::string& replacement) {
  // Overwrites as many bytes as the replacement has, so the length stays the same unless the patch
  // runs past the end. An offset beyond the end throws.
  bytes.replace(offset, replacement.size(), replacement);
  return bytes;
}

std::map<std::string, std::string> FilesIn(const std::string& directory) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    if (entry.is_regular_file()) files[entry.path().filename().string()] = ReadWholeFile(entry.path().string());
  }
  return files;
}

std::string RepairLines(const std::string& output) {
  std::string lines;
  for (size_t start = 0; start < output.size();) {
    const size_t end = output.find("\r\n", start);
    // The CR LF is kept with its line; a last line without one is taken up to the end of the
    // output.
    const size_t next = end == std::string::npos ? output.size() : end + 2;
    const std::string line = output.substr(start, next - start);
    if (line.starts_with("  Chunk ") || line.starts_with("   Block[")) lines += line;
    start = next;
  }
  return lines;
}
