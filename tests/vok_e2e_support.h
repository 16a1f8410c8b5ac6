#pragma once
// What vok's end-to-end tests share: a run of vok and its JSON lines, the scratch tree they
// protect (VokTree) and the large sparse file (VokLargeFile), table case names, and the
// readers of the metrics text and of the progress line a terminal shows.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "tool_runner.h"
#include "vok/manifest.h"

namespace fs = std::filesystem;

// Whether the vok under test is the Windows one, started through a runner (Wine).
constexpr bool kVokOfWindows = sizeof(VOK_TOOL_RUNNER) > 1;

// One run of vok: its exit code and its two output streams, kept apart.
struct VokRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs vok in `folder`; `environment` entries ("NAME=value") are added to its environment.
// After `killAfter` milliseconds (if set) the run is sent `signal`; one killed by it reports
// exit code -1. A `launcher` (a program and its arguments) is started in vok's place and given
// vok's command line.
VokRun RunVok(const std::string& folder, const std::vector<std::string>& arguments,
              const std::vector<std::string>& environment = {}, int killAfter = -1,
              const std::vector<std::string>& launcher = {}, int signal = SIGKILL);

// The environment of a vok run that reads `places` ({offset, length}) of the file at `path` as a
// bad disk would (a write over a whole place heals it, listed in `healed`), or (`flaky`) as one
// that gives other bytes each time.
std::vector<std::string> BadSectorEnvironment(const std::string& path, const std::vector<std::pair<int64_t, int64_t>>& places,
                                              bool flaky, const std::string& healed);

// The JSON lines of a run: status by path, and the summary line.
struct JsonReport {
  std::map<std::string, nlohmann::json> files;
  nlohmann::json summary;

  std::string StatusOf(const std::string& path) const {
    const auto found = files.find(path);
    return found == files.end() ? "(none)" : found->second["status"].get<std::string>();
  }
};

// Paths of the JSON lines: the path itself where it is UTF-8, the raw bytes of "path_bytes"
// where it is not.
JsonReport ParseJsonLines(const std::string& out);

// A small tree with a store: files of a few sizes in nested folders, protected once.
class VokTree : public ::testing::Test {
 public:
  // Writes the five files of the tree, not yet protected.
  void SetUp() override {
    Write("photos/big.bin", RandomBytes(1200000, 1));
    Write("photos/2024/mid.bin", RandomBytes(300000, 2));
    Write("docs/note.txt", "a note too small for a Vok file\n");
    Write("docs/other.bin", RandomBytes(200000, 3));
    Write("docs/fifth.bin", RandomBytes(150000, 4));
  }

  // The absolute path of a path of the tree.
  std::string At(const std::string& path) const { return tree_ / path; }

  // Writes a file of the tree, with the folders it needs.
  void Write(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(At(path)).parent_path());
    WriteWholeFile(At(path), bytes);
  }

  // The tree-relative path of the group file that holds `path`; empty when it has none.
  std::string GroupFileOf(const std::string& path) {
    const ManifestLoad load = LoadManifest(At(".vok"));
    const auto found = load.manifest.entries.find(path);
    if (found == load.manifest.entries.end() || found->second.groupNumber == 0) return {};
    return ".vok/" + GroupFileName(found->second.groupNumber);
  }

  // Takes `path` out of its group of the tree layer in the manifest, as a store made before
  // groups has it, so that only the file's own protection can mend it.
  void DropGroupOf(const std::string& path) {
    ManifestLoad load = LoadManifest(At(".vok"));
    const auto found = load.manifest.entries.find(path);
    ASSERT_TRUE(found != load.manifest.entries.end() && found->second.groupNumber != 0) << path << " has no group";
    found->second.groupNumber = 0;
    std::string error;
    ASSERT_TRUE(SaveManifest(At(".vok"), load.manifest, error)) << error;
  }

  // Flips bytes of a file from `offset` on, in place (holes elsewhere stay holes), and puts
  // its modification time back, as rot does.
  void Rot(const std::string& path, size_t offset, size_t count = 1) {
    struct stat before;
    ASSERT_EQ(stat(At(path).c_str(), &before), 0);
    const size_t size = static_cast<size_t>(before.st_size);
    count = offset < size ? std::min(count, size - offset) : 0;
    std::string bytes(count, '\0');
    const int file = open(At(path).c_str(), O_RDWR);
    ASSERT_GE(file, 0);
    ASSERT_EQ(pread(file, bytes.data(), count, static_cast<off_t>(offset)), static_cast<ssize_t>(count));
    for (char& byte : bytes) byte = static_cast<char>(~byte);
    ASSERT_EQ(pwrite(file, bytes.data(), count, static_cast<off_t>(offset)), static_cast<ssize_t>(count));
    close(file);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, At(path).c_str(), times, 0), 0);
  }

  // Cuts a file to its first `size` bytes and puts its modification time back, as rot or a
  // tool that resets times may.
  void TruncateKeepingTime(const std::string& path, size_t size) {
    struct stat before;
    ASSERT_EQ(stat(At(path).c_str(), &before), 0);
    WriteWholeFile(At(path), ReadWholeFile(At(path)).substr(0, size));
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, At(path).c_str(), times, 0), 0);
  }

  // Runs vok in the tree.
  VokRun Vok(const std::vector<std::string>& arguments, const std::vector<std::string>& environment = {}) {
    return RunVok(tree_.path(), arguments, environment);
  }

  // Runs vok with --json and checks that its last line carries the same exit code.
  JsonReport VokJson(std::vector<std::string> arguments, int expectedExit) {
    arguments.push_back("--json");
    const VokRun run = Vok(arguments);
    EXPECT_EQ(run.exitCode, expectedExit) << run.out << run.err;
    JsonReport report = ParseJsonLines(run.out);
    EXPECT_EQ(report.summary["exit"], expectedExit) << run.out;
    return report;
  }

  // The store-relative protection of a path, from status --json.
  std::string ProtectionOf(const std::string& path) {
    const auto report = ParseJsonLines(Vok({"status", "--json", path}).out);
    return report.files.count(path) ? report.files.at(path).value("protection", "") : "";
  }

  // Protects the whole tree, which must end with exit code 0.
  void ProtectAll() {
    const VokRun run = Vok({"protect"});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  }

  // Rot in a protected file holding `bytes` is found by scrub, repaired to exactly those
  // bytes, and the next scrub finds the file intact.
  void ExpectRotFoundAndRepaired(const std::string& path, const std::string& bytes) {
    Rot(path, 1000, 3);
    EXPECT_EQ(VokJson({"scrub"}, 2).StatusOf(path), "damaged");
    EXPECT_EQ(VokJson({"repair"}, 0).StatusOf(path), "repaired");
    EXPECT_TRUE(ReadWholeFile(At(path)) == bytes);
    EXPECT_EQ(VokJson({"scrub"}, 0).StatusOf(path), "intact");
  }

  ScratchDirectory tree_;  // the tree, its store in .vok
};

// A table case's name as the test's name.
template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& param) {
  return param.param.name;
}


// The sample `name{...}` of a metrics text whose labels contain `labelsPart`, or "(none)".
std::string MetricsSample(const std::string& text, const std::string& name, const std::string& labelsPart = "");

// The progress lines a run drew on its terminal, as each redraw left it.
std::vector<std::string> ProgressRedraws(const std::string& terminalText, const std::string& command);

// A file over 2 GiB - 1 bytes: sparse, so that the suite stays fast, with random bytes in
// three of its segments.
class VokLargeFile : public VokTree {
 public:
  static constexpr int64_t kSize = (int64_t{1} << 31) + 1;
  // Offsets of the rot in the first and third segments (of three).
  static constexpr int64_t kFirstRot = 5 * 1048576 + 300;
  static constexpr int64_t kThirdRot = 1500 * int64_t{1048576} + 77;

  void SetUp() override {
    fs::create_directories(tree_.path());
    const int file = open(At("huge.bin").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(file, 0);
    ASSERT_EQ(ftruncate(file, kSize), 0);
    for (const int64_t at : {int64_t{5} << 20, int64_t{1500} << 20, kSize - 300000}) {
      const std::string random = RandomBytes(300000, static_cast<unsigned>(at));
      ASSERT_EQ(pwrite(file, random.data(), random.size(), at), static_cast<ssize_t>(random.size()));
    }
    close(file);
    Write("small.bin", RandomBytes(200000, 9));
  }

  // Rewrites bytes at `offset` and puts the file's time back, as rot does.
  void RotAt(int64_t offset, const std::string& bytes) {
    struct stat before;
    ASSERT_EQ(stat(At("huge.bin").c_str(), &before), 0);
    const int file = open(At("huge.bin").c_str(), O_WRONLY);
    ASSERT_EQ(pwrite(file, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
    close(file);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, At("huge.bin").c_str(), times, 0), 0);
  }

  // The bytes of the file around the places rot touches, which stand for the whole file (the
  // rest of it is a hole the tests never write).
  std::string Sample() {
    std::string sample;
    const int file = open(At("huge.bin").c_str(), O_RDONLY);
    for (const int64_t at : {kFirstRot - 4096, kThirdRot - 4096}) {
      std::string piece(65536, '\0');
      EXPECT_EQ(pread(file, piece.data(), piece.size(), at), static_cast<ssize_t>(piece.size()));
      sample += piece;
    }
    close(file);
    return sample;
  }
};
