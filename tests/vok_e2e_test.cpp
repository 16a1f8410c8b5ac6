// vok end to end: a small tree in a scratch folder, driven through protect, scrub, repair and
// status, with the class of each file and the exit code checked in every case.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "parity/layout.h"
#include "platform/tree_walk.h"
#include "program_runs.h"
#include "terminal_job.h"
#include "tool_runner.h"
#include "vok/ranges/job_runner.h"
#include "vok/ranges/segments.h"

namespace fs = std::filesystem;

namespace {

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
              const std::vector<std::string>& launcher = {}, int signal = SIGKILL) {
  const ScratchDirectory streams;
  const std::string outPath = streams / "out";
  const std::string errPath = streams / "err";
  const pid_t child = fork();
  if (child == 0) {
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    if (chdir(folder.c_str()) != 0) _exit(126);
    for (const auto& setting : environment) putenv(const_cast<char*>(setting.c_str()));
    // A runner (wine for the Windows vok) is started in vok's place and given vok first.
    const std::string runner = VOK_TOOL_RUNNER;
    std::vector<char*> argv;
    for (const auto& part : launcher) argv.push_back(const_cast<char*>(part.c_str()));
    if (!runner.empty()) argv.push_back(const_cast<char*>(runner.c_str()));
    argv.push_back(const_cast<char*>(VOK_PATH));
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  if (killAfter >= 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(killAfter));
    kill(child, signal);
  }
  int status = 0;
  waitpid(child, &status, 0);
  VokRun run;
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = ReadWholeFile(outPath);
  run.err = ReadWholeFile(errPath);
  RecordProgramRun(VOK_PATH, arguments, run.exitCode, run.out + run.err);
  return run;
}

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
JsonReport ParseJsonLines(const std::string& out) {
  JsonReport report;
  size_t start = 0;
  while (start < out.size()) {
    const size_t end = out.find('\n', start);
    const auto line = nlohmann::json::parse(out.substr(start, end - start));
    start = end == std::string::npos ? out.size() : end + 1;
    if (line.contains("summary")) {
      report.summary = line;
      continue;
    }
    std::string path = line["path"];
    if (line.contains("path_bytes")) {
      const std::string hex = line["path_bytes"];
      path.clear();
      for (size_t i = 0; i + 1 < hex.size(); i += 2) path += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    report.files[path] = line;
  }
  return report;
}

// A small tree with a store: files of a few sizes in nested folders, protected once.
class VokTree : public ::testing::Test {
 public:
  void SetUp() override {
    Write("photos/big.bin", RandomBytes(1200000, 1));
    Write("photos/2024/mid.bin", RandomBytes(300000, 2));
    Write("docs/note.txt", "a note too small for a Vok file\n");
    Write("docs/other.bin", RandomBytes(200000, 3));
    Write("docs/fifth.bin", RandomBytes(150000, 4));
  }

  std::string At(const std::string& path) const { return tree_ / path; }

  void Write(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(At(path)).parent_path());
    WriteWholeFile(At(path), bytes);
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

  ScratchDirectory tree_;
};

// A table case's name as the test's name.
template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& param) {
  return param.param.name;
}

// What a case does to the protected tree, which command it then runs, and what that finds.
struct ClassCase {
  const char* name;
  std::function<void(VokTree&)> change;
  std::vector<std::string> command;
  std::map<std::string, std::string> expected;  // path -> status
  int exitCode;
  // Further checks of the report and of what follows, where the class alone says too little.
  std::function<void(VokTree&, const JsonReport&)> then = nullptr;
};

// Table cases print as their names.
void PrintTo(const ClassCase& testCase, std::ostream* out) { *out << testCase.name; }

class VokClasses : public VokTree, public ::testing::WithParamInterface<ClassCase> {};

TEST_P(VokClasses, CommandFindsClassAndExitCode) {
  ProtectAll();
  const ClassCase& testCase = GetParam();
  testCase.change(*this);
  const JsonReport report = VokJson(testCase.command, testCase.exitCode);
  for (const auto& [path, status] : testCase.expected) EXPECT_EQ(report.StatusOf(path), status) << path;
  // Every file not named stays intact: one change never spreads to other files.
  for (const auto& [path, line] : report.files) {
    if (!testCase.expected.count(path)) {
      EXPECT_EQ(line["status"], "intact") << path;
    }
  }
  if (testCase.then) testCase.then(*this, report);
}

// A file with rot that was then renamed, found by protect: damaged (never new) and from its
// old path, its entry relinked but not renewed, so that scrub still finds it damaged and
// repair brings back `bytes` under the new name.
std::function<void(VokTree&, const JsonReport&)> RottedRenameStaysDamaged(std::string from, std::string to,
                                                                          std::string bytes) {
  return [=](VokTree& tree, const JsonReport& protect) {
    EXPECT_EQ(protect.files.at(to).value("from", ""), from);
    EXPECT_EQ(tree.VokJson({"protect"}, 2).StatusOf(to), "damaged") << "a second protect renews nothing";
    const JsonReport scrub = tree.VokJson({"scrub"}, 2);
    EXPECT_EQ(scrub.StatusOf(to), "damaged");
    EXPECT_EQ(scrub.StatusOf(from), "(none)");
    EXPECT_EQ(tree.VokJson({"repair"}, 0).StatusOf(to), "repaired");
    EXPECT_TRUE(ReadWholeFile(tree.At(to)) == bytes);
    EXPECT_EQ(tree.VokJson({"scrub"}, 0).StatusOf(to), "intact");
  };
}

void DamageStoreFile(VokTree& tree, const std::string& path, bool truncate) {
  const std::string protection = tree.At(tree.ProtectionOf(path));
  std::string bytes = ReadWholeFile(protection);
  ASSERT_GT(bytes.size(), 200u);
  if (truncate) {
    bytes.resize(bytes.size() / 2);
  } else {
    bytes[bytes.size() / 2] = static_cast<char>(~bytes[bytes.size() / 2]);
  }
  WriteWholeFile(protection, bytes);
}

// Protects `twin`, a new file of `path`'s size holding other bytes, in `mode`, and puts the
// protection of the twin's with `extension` (".vok", ".par", ".copy") in the place of `path`'s,
// as a store whose names got mixed up would have it.
void PutProtectionOfAnother(VokTree& tree, const std::string& path, const std::string& twin, const std::string& extension,
                            const std::string& mode = "12") {
  tree.Write(twin, RandomBytes(fs::file_size(tree.At(path)), 99));
  ASSERT_EQ(RunVok(tree.At(""), {"protect", "--mode", mode}).exitCode, 0);
  const auto withExtension = [&](const std::string& protection) {
    return tree.At(protection.substr(0, protection.rfind('.')) + extension);
  };
  fs::copy_file(withExtension(tree.ProtectionOf(twin)), withExtension(tree.ProtectionOf(path)),
                fs::copy_options::overwrite_existing);
}

// After a protection of another file was found: protect renews it, and a burst of `burst`
// bytes in `path`, which holds `bytes`, is then found and repaired.
std::function<void(VokTree&, const JsonReport&)> RenewedThenRepairs(std::string path, std::string bytes,
                                                                    size_t burst = 3) {
  return [=](VokTree& tree, const JsonReport&) {
    EXPECT_EQ(tree.VokJson({"protect"}, 0).StatusOf(path), "protection-damaged");
    tree.Rot(path, 10, burst);
    EXPECT_EQ(tree.VokJson({"scrub"}, 2).StatusOf(path), "damaged");
    EXPECT_EQ(tree.VokJson({"repair"}, 0).StatusOf(path), "repaired");
    EXPECT_TRUE(ReadWholeFile(tree.At(path)) == bytes);
  };
}

INSTANTIATE_TEST_SUITE_P(
    Table, VokClasses,
    ::testing::Values(
        ClassCase{"NothingChanged", [](VokTree&) {}, {"scrub"}, {}, 0},
        ClassCase{"RotWithTimePutBack", [](VokTree& tree) { tree.Rot("photos/big.bin", 5000); }, {"scrub"},
                  {{"photos/big.bin", "damaged"}}, 2},
        ClassCase{"RotOfSmallFile", [](VokTree& tree) { tree.Rot("docs/note.txt", 3); }, {"scrub"},
                  {{"docs/note.txt", "damaged"}}, 2},
        ClassCase{"RotBeyondRepair", [](VokTree& tree) { tree.Rot("photos/2024/mid.bin", 0, 200000); }, {"scrub"},
                  {{"photos/2024/mid.bin", "beyond-repair"}}, 3},
        ClassCase{"RotNotSeenByStatus", [](VokTree& tree) { tree.Rot("photos/big.bin", 5000); }, {"status"}, {}, 0},
        ClassCase{"Edit", [](VokTree& tree) { tree.Write("docs/other.bin", RandomBytes(200001, 9)); }, {"scrub"},
                  {{"docs/other.bin", "edited"}}, 4},
        ClassCase{"EditThenProtect", [](VokTree& tree) { tree.Write("docs/other.bin", RandomBytes(200001, 9)); },
                  {"protect"}, {{"docs/other.bin", "edited"}}, 0},
        ClassCase{"NewFile", [](VokTree& tree) { tree.Write("docs/new.bin", RandomBytes(100000, 7)); }, {"status"},
                  {{"docs/new.bin", "new"}}, 4},
        ClassCase{"RotIsNeverRenewedByProtect",
                  [](VokTree& tree) {
                    tree.Rot("photos/big.bin", 5000);
                    RunVok(tree.At(""), {"scrub"});
                  },
                  {"protect"}, {{"photos/big.bin", "damaged"}}, 2},
        // Known damage is never reported away: a budget checks the known-bad first, and one it
        // leaves for later keeps its class in the lines, the summary and the exit code.
        ClassCase{"KnownDamageLeftOutByABudgetStaysDamaged",
                  [](VokTree& tree) {
                    tree.Rot("photos/big.bin", 5000);
                    tree.Rot("docs/other.bin", 5000);
                    RunVok(tree.At(""), {"scrub"});
                  },
                  {"scrub", "--budget", "20%"}, {{"photos/big.bin", "damaged"}, {"docs/other.bin", "damaged"}}, 2,
                  [](VokTree&, const JsonReport& scrub) {
                    EXPECT_EQ(scrub.summary["summary"]["damaged"], 2);
                    EXPECT_EQ(scrub.summary["summary"]["not_checked"], 4);
                  }},
        // Rot undone by hand: the budget's one check goes to the file known damaged, and settles it.
        ClassCase{"KnownDamageIsCheckedFirstByABudget",
                  [](VokTree& tree) {
                    tree.Rot("photos/big.bin", 5000);
                    RunVok(tree.At(""), {"scrub"});
                    tree.Rot("photos/big.bin", 5000);
                  },
                  {"scrub", "--budget", "20%"}, {}, 0,
                  [](VokTree& tree, const JsonReport& scrub) {
                    EXPECT_EQ(scrub.files.size(), 1u);
                    EXPECT_EQ(scrub.StatusOf("photos/big.bin"), "intact");
                    EXPECT_EQ(tree.VokJson({"status"}, 0).StatusOf("photos/big.bin"), "intact");
                  }},
        // What a repair finds beyond repair is what later runs tell, and what --accept renews.
        ClassCase{"BeyondRepairFoundByRepairIsKnownAfter",
                  [](VokTree& tree) {
                    tree.Rot("photos/2024/mid.bin", 0, 200000);
                    RunVok(tree.At(""), {"repair"});
                  },
                  {"status"}, {{"photos/2024/mid.bin", "beyond-repair"}}, 3,
                  [](VokTree& tree, const JsonReport&) {
                    EXPECT_EQ(tree.VokJson({"scrub", "--budget", "20%"}, 3).StatusOf("photos/2024/mid.bin"),
                              "beyond-repair");
                    const JsonReport accept = tree.VokJson({"protect", "--accept", "photos/2024/mid.bin"}, 0);
                    EXPECT_EQ(accept.StatusOf("photos/2024/mid.bin"), "beyond-repair");
                    EXPECT_EQ(accept.files.at("photos/2024/mid.bin").value("action", ""), "protected");
                    EXPECT_EQ(tree.VokJson({"status"}, 0).StatusOf("photos/2024/mid.bin"), "intact");
                  }},
        ClassCase{"RenameThenProtect", [](VokTree& tree) { fs::rename(tree.At("docs/other.bin"), tree.At("docs/renamed.bin")); },
                  {"protect"}, {{"docs/renamed.bin", "moved"}}, 0},
        ClassCase{"MoveToOtherFolderSeenByScrub",
                  [](VokTree& tree) { fs::rename(tree.At("docs/other.bin"), tree.At("photos/other.bin")); }, {"scrub"},
                  {{"photos/other.bin", "moved"}, {"docs/other.bin", "(none)"}}, 4},
        ClassCase{"RotThenRenameOfVokFileProtectedFile",
                  [](VokTree& tree) {
                    tree.Rot("docs/other.bin", 1000, 3);
                    fs::rename(tree.At("docs/other.bin"), tree.At("docs/renamed.bin"));
                  },
                  {"protect"}, {{"docs/renamed.bin", "damaged"}, {"docs/other.bin", "(none)"}}, 2,
                  RottedRenameStaysDamaged("docs/other.bin", "docs/renamed.bin", RandomBytes(200000, 3))},
        ClassCase{"RotThenMoveOfCopyProtectedFile",
                  [](VokTree& tree) {
                    tree.Rot("docs/note.txt", 3);
                    fs::rename(tree.At("docs/note.txt"), tree.At("photos/note.txt"));
                  },
                  {"protect"}, {{"photos/note.txt", "damaged"}, {"docs/note.txt", "(none)"}}, 2,
                  RottedRenameStaysDamaged("docs/note.txt", "photos/note.txt", "a note too small for a Vok file\n")},
        ClassCase{"RotThenRenameSeenByScrub",
                  [](VokTree& tree) {
                    tree.Rot("photos/2024/mid.bin", 1000, 3);
                    fs::rename(tree.At("photos/2024/mid.bin"), tree.At("photos/mid.bin"));
                  },
                  {"scrub"}, {{"photos/mid.bin", "damaged"}, {"photos/2024/mid.bin", "(none)"}}, 2,
                  [](VokTree&, const JsonReport& scrub) {
                    EXPECT_EQ(scrub.files.at("photos/mid.bin").value("from", ""), "photos/2024/mid.bin");
                  }},
        // repair reads a moved file before it relinks it: rot from before the move is repaired.
        ClassCase{"RotThenRenameRepairedByRepairAlone",
                  [](VokTree& tree) {
                    tree.Rot("photos/2024/mid.bin", 1000, 3);
                    fs::rename(tree.At("photos/2024/mid.bin"), tree.At("photos/mid.bin"));
                    fs::rename(tree.At("docs/other.bin"), tree.At("docs/renamed.bin"));
                  },
                  {"repair"}, {{"photos/mid.bin", "repaired"}, {"docs/renamed.bin", "moved"}}, 0,
                  [](VokTree& tree, const JsonReport& repair) {
                    EXPECT_EQ(repair.files.at("photos/mid.bin").value("from", ""), "photos/2024/mid.bin");
                    EXPECT_TRUE(ReadWholeFile(tree.At("photos/mid.bin")) == RandomBytes(300000, 2));
                    EXPECT_EQ(tree.VokJson({"status"}, 0).StatusOf("docs/renamed.bin"), "intact");
                  }},
        // Unrelated files of a deleted file's size are new, whatever its protection.
        ClassCase{"SameSizeUnrelatedFilesAreNew",
                  [](VokTree& tree) {
                    fs::remove(tree.At("docs/other.bin"));
                    tree.Write("docs/stranger.bin", RandomBytes(200000, 11));
                    fs::remove(tree.At("docs/note.txt"));
                    tree.Write("docs/stranger.txt", std::string(32, 'x'));
                  },
                  {"protect"},
                  {{"docs/stranger.bin", "new"},
                   {"docs/stranger.txt", "new"},
                   {"docs/other.bin", "missing"},
                   {"docs/note.txt", "missing"}},
                  4},
        ClassCase{"Deletion", [](VokTree& tree) { fs::remove(tree.At("docs/fifth.bin")); }, {"protect"},
                  {{"docs/fifth.bin", "missing"}}, 4},
        // Grown across the 2 GiB line (sparse: nothing more on the disk), it is edited like
        // any file whose size changed.
        ClassCase{"FileGrowsAcrossTwoGiB",
                  [](VokTree& tree) { fs::resize_file(tree.At("docs/fifth.bin"), uintmax_t{1} << 31); }, {"scrub"},
                  {{"docs/fifth.bin", "edited"}}, 4},
        ClassCase{"DamagedVokFile", [](VokTree& tree) { DamageStoreFile(tree, "photos/big.bin", false); }, {"scrub"},
                  {{"photos/big.bin", "protection-damaged"}}, 4},
        ClassCase{"TruncatedVokFile", [](VokTree& tree) { DamageStoreFile(tree, "photos/2024/mid.bin", true); },
                  {"scrub"}, {{"photos/2024/mid.bin", "protection-damaged"}}, 4},
        ClassCase{"DamagedCopy", [](VokTree& tree) { tree.Rot(tree.ProtectionOf("docs/note.txt"), 2); }, {"scrub"},
                  {{"docs/note.txt", "protection-damaged"}}, 4},
        // A protection sound in itself but of other content, found by the digest it carries.
        ClassCase{"VokFileOfAnotherFile",
                  [](VokTree& tree) { PutProtectionOfAnother(tree, "docs/other.bin", "docs/twin.bin", ".vok"); },
                  {"scrub"}, {{"docs/other.bin", "protection-damaged"}}, 4,
                  RenewedThenRepairs("docs/other.bin", RandomBytes(200000, 3))},
        ClassCase{"ModeSixVokFileOfAnotherFile",
                  [](VokTree& tree) {
                    tree.Write("docs/six.bin", RandomBytes(250000, 6));
                    PutProtectionOfAnother(tree, "docs/six.bin", "docs/twin.bin", ".vok", "6");
                  },
                  {"scrub"}, {{"docs/six.bin", "protection-damaged"}}, 4,
                  RenewedThenRepairs("docs/six.bin", RandomBytes(250000, 6))},
        ClassCase{"ParityOfAnotherFile",
                  [](VokTree& tree) { PutProtectionOfAnother(tree, "photos/big.bin", "photos/twin.bin", ".par"); },
                  {"scrub"}, {{"photos/big.bin", "protection-damaged"}}, 4,
                  // A burst that only the parity repairs.
                  RenewedThenRepairs("photos/big.bin", RandomBytes(1200000, 1),
                                     static_cast<size_t>(parity::PlanLayout(1200000, 300)->GuaranteedBurst()))},
        ClassCase{"ParityOfAnotherFileSeenByRepair",
                  [](VokTree& tree) { PutProtectionOfAnother(tree, "photos/big.bin", "photos/twin.bin", ".par"); },
                  {"repair"}, {{"photos/big.bin", "protection-damaged"}}, 4},
        ClassCase{"CopyOfAnotherFile",
                  [](VokTree& tree) { PutProtectionOfAnother(tree, "docs/note.txt", "docs/twin.txt", ".copy"); },
                  {"scrub"}, {{"docs/note.txt", "protection-damaged"}}, 4,
                  RenewedThenRepairs("docs/note.txt", "a note too small for a Vok file\n")},
        ClassCase{"AcceptedRotBecomesTheNewTruth",
                  [](VokTree& tree) {
                    tree.Rot("photos/big.bin", 5000);
                    RunVok(tree.At(""), {"scrub"});
                  },
                  {"protect", "--accept", "photos/big.bin"}, {{"photos/big.bin", "damaged"}}, 0},
        ClassCase{"ScrubOfOneFolder", [](VokTree& tree) { tree.Rot("photos/big.bin", 5000); }, {"scrub", "docs"}, {}, 0}),
    CaseName<ClassCase>);

// An --accept that names no file this run protects is refused, naming it, before anything is
// protected: the rot accepted beside it stays rot.
TEST_F(VokTree, AcceptOfAPathItCannotHonourIsRefused) {
  ProtectAll();
  Rot("photos/big.bin", 5000);
  const ScratchDirectory elsewhere;
  WriteWholeFile(elsewhere / "outside.bin", "not in the tree");
  struct Case {
    std::vector<std::string> arguments;  // after an --accept of the rotten file; the last one refused
    const char* why;
  };
  const Case cases[] = {
      {{"--accept", elsewhere / "outside.bin"}, "not inside the protected tree"},
      {{"--accept", "../outside.bin"}, "not inside the protected tree"},
      {{"--accept", "photos/gone.bin"}, "neither in the tree nor in the store's manifest"},
      {{"--accept", ".vok/lock"}, "inside the store"},
      {{"--accept", "photos"}, "is a folder"},
      // Each --accept takes one path: "docs" is the run's PATH, so photos/big.bin is outside it.
      {{"docs", "--accept", "photos/big.bin"}, "outside the paths this run protects"},
  };
  for (const Case& each : cases) {
    std::vector<std::string> arguments = {"protect", "--accept", "photos/big.bin"};
    arguments.insert(arguments.end(), each.arguments.begin(), each.arguments.end());
    const VokRun run = Vok(arguments);
    EXPECT_EQ(run.exitCode, 1) << each.arguments.back() << run.out << run.err;
    EXPECT_NE(run.err.find("--accept " + each.arguments.back()), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(each.why), std::string::npos) << run.err;
  }
  EXPECT_EQ(VokJson({"scrub", "photos"}, 2).StatusOf("photos/big.bin"), "damaged");
  // A file the manifest still names, though deleted since, is one vok knows (and reports
  // missing: exit 4).
  fs::remove(At("docs/fifth.bin"));
  EXPECT_EQ(Vok({"protect", "--accept", "docs/fifth.bin", "--accept", "photos/big.bin"}).exitCode, 4);
  EXPECT_EQ(VokJson({"scrub", "photos"}, 0).StatusOf("photos/big.bin"), "intact");
  // A name that begins with two dots is a name of the tree, not a way out of it.
  WriteWholeFile(At("..dots.bin"), "inside");
  EXPECT_EQ(VokJson({"protect", "..dots.bin"}, 0).StatusOf("..dots.bin"), "new");
}

// A damaged file of each kind of protection is repaired in place: the bytes come back, the
// original is kept, time and permissions are the original's, and the next scrub is clean.
TEST_F(VokTree, RepairRestoresBytesAndKeepsTheDamagedOriginal) {
  ProtectAll();
  const std::string big = ReadWholeFile(At("photos/big.bin"));
  const std::string note = ReadWholeFile(At("docs/note.txt"));
  chmod(At("photos/big.bin").c_str(), 0640);
  ProtectAll();
  Rot("photos/big.bin", 700000, 3);
  Rot("docs/note.txt", 0);
  struct stat before;
  ASSERT_EQ(stat(At("photos/big.bin").c_str(), &before), 0);
  const std::string rotten = ReadWholeFile(At("photos/big.bin"));

  const JsonReport dry = VokJson({"repair", "--dry-run"}, 2);
  EXPECT_EQ(dry.StatusOf("photos/big.bin"), "damaged");
  EXPECT_TRUE(ReadWholeFile(At("photos/big.bin")) == rotten);

  const JsonReport repaired = VokJson({"repair"}, 0);
  EXPECT_EQ(repaired.StatusOf("photos/big.bin"), "repaired");
  EXPECT_EQ(repaired.StatusOf("docs/note.txt"), "repaired");
  EXPECT_TRUE(ReadWholeFile(At("photos/big.bin")) == big);
  EXPECT_EQ(ReadWholeFile(At("docs/note.txt")), note);
  EXPECT_TRUE(ReadWholeFile(At("photos/big.bin.vok-damaged")) == rotten);
  struct stat after;
  ASSERT_EQ(stat(At("photos/big.bin").c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  if (kVokOfWindows) {
    // Windows keeps times in steps of 100 ns and has no permission bits.
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec / 100 * 100);
  } else {
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
  }

  const JsonReport scrub = VokJson({"scrub"}, 0);
  EXPECT_EQ(scrub.files.size(), 5u) << "backups are not files of the tree";
  EXPECT_EQ(VokJson({"status"}, 0).summary["summary"]["backups"], 2);
}

// The value of a file's extended attribute; empty when it has none.
std::string AttributeOf(const std::string& path, const char* name) {
  char value[1024];
  const ssize_t got = getxattr(path.c_str(), name, value, sizeof value);
  return got < 0 ? std::string() : std::string(value, static_cast<size_t>(got));
}

// An ACL in the kernel's form of system.posix_acl_access: owner rw, user 65534 r, group r,
// mask r, others nothing.
std::string AclGivingNobodyRead() {
  std::string acl;
  const auto add = [&](uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) acl += static_cast<char>(value >> (8 * i) & 0xFF);
  };
  add(2, 4);  // version
  const uint32_t entries[][3] = {{0x01, 6, 0xFFFFFFFF}, {0x02, 4, 65534}, {0x04, 4, 0xFFFFFFFF},
                                 {0x10, 4, 0xFFFFFFFF}, {0x20, 0, 0xFFFFFFFF}};
  for (const auto& entry : entries) {
    add(entry[0], 2);
    add(entry[1], 2);
    add(entry[2], 4);
  }
  return acl;
}

// A repaired file is the same file to everything around it: owner, group, extended
// attributes and ACL come back with the bytes.
TEST_F(VokTree, PosixRepairKeepsOwnerAttributesAndAcl) {
  const std::string path = At("docs/other.bin");
  if (setxattr(path.c_str(), "user.origin", "camera", 6, 0) != 0) GTEST_SKIP() << "no extended attributes here";
  const std::string acl = AclGivingNobodyRead();
  const bool withAcl = setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
  const bool asRoot = geteuid() == 0;
  if (asRoot) {
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  }
  const std::string aclBefore = AttributeOf(path, "system.posix_acl_access");
  const std::string bytes = ReadWholeFile(path);
  ProtectAll();
  ExpectRotFoundAndRepaired("docs/other.bin", bytes);
  struct stat after;
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(AttributeOf(path, "user.origin"), "camera");
  if (withAcl) {
    EXPECT_TRUE(AttributeOf(path, "system.posix_acl_access") == aclBefore) << "the ACL is lost";
  }
  if (asRoot) {
    EXPECT_EQ(after.st_uid, 65534u);
    EXPECT_EQ(after.st_gid, 65534u);
  }
}

// A sparse file comes back from its repair as sparse as it was, not filled out to its size.
TEST_F(VokTree, PosixRepairOfASparseFileKeepsItsHoles) {
  constexpr off_t kSize = 8 << 20;
  const std::string path = At("disk.img");
  const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(file, 0);
  const std::string data = RandomBytes(65536, 21);
  ASSERT_EQ(pwrite(file, data.data(), data.size(), 1 << 20), static_cast<ssize_t>(data.size()));
  ASSERT_EQ(pwrite(file, data.data(), data.size(), 5 << 20), static_cast<ssize_t>(data.size()));
  ASSERT_EQ(ftruncate(file, kSize), 0);
  close(file);
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  if (before.st_blocks * 512 >= kSize / 2) GTEST_SKIP() << "this file system keeps no holes";
  const std::string bytes = ReadWholeFile(path);
  ProtectAll();
  Rot("disk.img", (1 << 20) + 1000, 3);
  EXPECT_EQ(VokJson({"repair"}, 0).StatusOf("disk.img"), "repaired");
  EXPECT_TRUE(ReadWholeFile(path) == bytes);
  struct stat after;
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_LE(after.st_blocks, before.st_blocks + 64) << "the holes were filled";
}

// A small file system mounted over the store: it fills up while protections are written.
// A store folder that everybody may write (a new tmpfs is) is not trusted: it is given the
// mode vok gives the stores it makes.
class FullStore {
 public:
  explicit FullStore(const std::string& store) : store_(store) {
    fs::create_directories(store);
    mounted_ = geteuid() == 0 && mount("tmpfs", store.c_str(), "tmpfs", 0, "size=512k,mode=0755") == 0;
  }
  ~FullStore() {
    if (mounted_) umount(store_.c_str());
  }
  bool mounted() const { return mounted_; }

 private:
  std::string store_;
  bool mounted_ = false;
};

// No file the user can read is ever called unreadable for a failure of the store.
void ExpectNoFileUnreadable(const JsonReport& report) {
  for (const auto& [path, line] : report.files) EXPECT_NE(line["status"], "unreadable") << path;
}

// A store that runs out of room is an error of the run that says so; the files whose
// protection did not fit are still to protect, and none is blamed for it.
TEST_F(VokTree, PosixFullStoreIsAnErrorOfTheRunNotOfTheFiles) {
  Write("video.bin", RandomBytes(20 << 20, 31));
  const FullStore store(At(".vok"));
  if (!store.mounted()) GTEST_SKIP() << "mounting a small file system needs root";
  const VokRun run = Vok({"protect", "--json"});
  EXPECT_EQ(run.exitCode, 1) << run.err;
  EXPECT_NE(run.err.find("No space left on device"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("video.bin"), std::string::npos) << run.err;
  const JsonReport report = ParseJsonLines(run.out);
  ExpectNoFileUnreadable(report);
  EXPECT_EQ(report.StatusOf("video.bin"), "new");
  EXPECT_EQ(report.files.at("video.bin").value("action", ""), "");
}

// A store or a folder that this user may not write in is an error of the run that says so,
// for a protection as for a repair, and no file is called unreadable for it.
TEST_F(VokTree, PosixStoreOrFolderNotWritableIsAnErrorOfTheRun) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not stop root";
  ProtectAll();
  Write("docs/added.bin", RandomBytes(100000, 41));
  chmod(At(".vok/tmp").c_str(), 0555);
  const VokRun protect = Vok({"protect", "--json"});
  chmod(At(".vok/tmp").c_str(), 0755);
  EXPECT_EQ(protect.exitCode, 1) << protect.err;
  EXPECT_NE(protect.err.find("Permission denied"), std::string::npos) << protect.err;
  ExpectNoFileUnreadable(ParseJsonLines(protect.out));
  EXPECT_EQ(ParseJsonLines(protect.out).StatusOf("docs/added.bin"), "new");

  ProtectAll();
  Rot("photos/2024/mid.bin", 1000, 3);
  EXPECT_EQ(VokJson({"scrub"}, 2).StatusOf("photos/2024/mid.bin"), "damaged");
  chmod(At("photos/2024").c_str(), 0555);
  const VokRun repair = Vok({"repair", "--json"});
  chmod(At("photos/2024").c_str(), 0755);
  // The damage left outranks the run's error in the exit code; the error still says why.
  EXPECT_EQ(repair.exitCode, 2) << repair.err;
  EXPECT_NE(repair.err.find("Permission denied"), std::string::npos) << repair.err;
  EXPECT_EQ(ParseJsonLines(repair.out).StatusOf("photos/2024/mid.bin"), "damaged");
}

TEST_F(VokTree, RepairCanKeepOriginalsInTheStore) {
  ProtectAll();
  Rot("docs/other.bin", 100);
  EXPECT_EQ(Vok({"repair", "--backup-in-store"}).exitCode, 0);
  EXPECT_FALSE(FileExists(At("docs/other.bin.vok-damaged")));
  EXPECT_FALSE(fs::is_empty(At(".vok/damaged")));
  EXPECT_EQ(Vok({"scrub"}).exitCode, 0);
}

// The shell command a repair runs at one of its moments (VOK_TEST_REPAIR_HOOK).
std::string AtRepairMoment(const std::string& moment, const std::string& command) {
  return "VOK_TEST_REPAIR_HOOK=" + moment + ":" + command;
}

// An editor's save (a new file renamed over the name) that lands while a repair swaps itself in
// is what the file holds afterwards: the repair never goes over content it did not check, and
// the file is reported changed during the check. For a file with several names, whose repair is
// written in place, the save keeps its name and the other name keeps the file it had.
TEST_F(VokTree, PosixSaveLandingWhileARepairSwapsInSurvives) {
  struct SaveCase {
    std::string name;
    std::string moment;
    std::string secondName;
  };
  for (const SaveCase& testCase : {SaveCase{"one name", "swap", ""},
                                   SaveCase{"two names", "write", "docs/other.bin.second-name"}}) {
    SCOPED_TRACE(testCase.name);
    if (!testCase.secondName.empty()) fs::create_hard_link(At("docs/other.bin"), At(testCase.secondName));
    ProtectAll();
    Rot("docs/other.bin", 100, 2);
    const std::string rotten = ReadWholeFile(At("docs/other.bin"));
    const VokRun run = Vok({"repair", "--json"},
                           {AtRepairMoment(testCase.moment, "printf saved > docs/.saving && mv docs/.saving docs/other.bin")});
    EXPECT_EQ(ParseJsonLines(run.out).StatusOf("docs/other.bin"), "changed-during-check") << run.out << run.err;
    EXPECT_EQ(ReadWholeFile(At("docs/other.bin")), "saved");
    if (!testCase.secondName.empty()) {
      EXPECT_TRUE(ReadWholeFile(At(testCase.secondName)) == rotten);
    }
    EXPECT_FALSE(FileExists(At("docs/other.bin.vok-damaged"))) << "nothing was swapped out";
    EXPECT_TRUE(fs::is_empty(At(".vok/tmp")));
    // Back to a protected tree of one name for the next case.
    if (!testCase.secondName.empty()) fs::remove(At(testCase.secondName));
    Write("docs/other.bin", RandomBytes(200000, 3));
  }
}

// A repair killed after it recorded its swap, before or after the exchange, or once the backup
// had its name: the next run finishes it by the record, never taking its own backup for a
// second name of the file. The file comes out repaired with one name, its backup holds the
// damaged bytes, and the backup is counted once.
TEST_F(VokTree, PosixKilledSwapIsFinishedByTheNextRun) {
  ProtectAll();
  const std::string bytes = ReadWholeFile(At("docs/other.bin"));
  for (const std::string moment : {"swap", "exchanged"}) {
    SCOPED_TRACE("killed at " + moment);
    Rot("docs/other.bin", 100, 2);
    const std::string rotten = ReadWholeFile(At("docs/other.bin"));
    EXPECT_EQ(Vok({"repair"}, {AtRepairMoment(moment, "kill -9 $PPID")}).exitCode, -1);
    const JsonReport next = VokJson({"repair"}, 0);
    EXPECT_TRUE(ReadWholeFile(At("docs/other.bin")) == bytes);
    EXPECT_TRUE(ReadWholeFile(At("docs/other.bin.vok-damaged")) == rotten);
    EXPECT_FALSE(FileExists(At("docs/other.bin.2.vok-damaged")));
    struct stat info;
    ASSERT_EQ(stat(At("docs/other.bin").c_str(), &info), 0);
    EXPECT_EQ(info.st_nlink, 1u);
    EXPECT_TRUE(fs::is_empty(At(".vok/tmp")));
    EXPECT_EQ(VokJson({"status"}, 0).summary["summary"]["backups"], 1);
    fs::remove(At("docs/other.bin.vok-damaged"));
  }
}

TEST_F(VokTree, BeyondRepairIsLeftUntouched) {
  ProtectAll();
  Rot("photos/2024/mid.bin", 0, 200000);
  const std::string rotten = ReadWholeFile(At("photos/2024/mid.bin"));
  EXPECT_EQ(VokJson({"repair"}, 3).StatusOf("photos/2024/mid.bin"), "beyond-repair");
  EXPECT_TRUE(ReadWholeFile(At("photos/2024/mid.bin")) == rotten);
}

// Single bursts at the edges of the parity's guarantee, made in place as a disk leaves them (no
// injection, so the table runs against the Windows build too): the longest burst the default
// redundancy guarantees, at its worst offset and at the file's end, is found and repaired; one
// piece more than the parity holds, aligned, is beyond repair and left as it is.
TEST_F(VokTree, BurstsAtTheEdgesOfTheParityGuarantee) {
  ProtectAll();
  const std::string path = "photos/big.bin";
  const std::string original = ReadWholeFile(At(path));
  const auto layout = parity::PlanLayout(static_cast<int64_t>(original.size()), 300);
  ASSERT_TRUE(layout.has_value());
  const auto guaranteed = static_cast<size_t>(layout->GuaranteedBurst());
  const auto longer = static_cast<size_t>(layout->ParityPieces() + 1) * layout->pieceSize;
  struct Case {
    const char* what;
    size_t offset;
    size_t length;
    const char* scrubbed;
    const char* repaired;
    int exitCode;
  };
  const Case cases[] = {
      {"the guarantee, one byte into a piece", 1, guaranteed, "damaged", "repaired", 0},
      {"the guarantee, ending with the file", original.size() - guaranteed, guaranteed, "damaged", "repaired", 0},
      {"a piece more than the parity, aligned", 10 * size_t{layout->pieceSize}, longer, "beyond-repair", "beyond-repair", 3},
  };
  for (const Case& burst : cases) {
    SCOPED_TRACE(burst.what);
    Rot(path, burst.offset, burst.length);
    const std::string rotten = ReadWholeFile(At(path));
    EXPECT_EQ(VokJson({"scrub"}, burst.exitCode == 0 ? 2 : 3).StatusOf(path), burst.scrubbed);
    EXPECT_EQ(VokJson({"repair"}, burst.exitCode).StatusOf(path), burst.repaired);
    if (burst.exitCode == 0) {
      EXPECT_TRUE(ReadWholeFile(At(path)) == original);
      fs::remove(At(path + ".vok-damaged"));
    } else {
      EXPECT_TRUE(ReadWholeFile(At(path)) == rotten);
      Rot(path, burst.offset, burst.length);  // the same flips again: the original, its time kept
    }
  }
}

// A move relinks the old protection: the Vok file in the store is the same file, unchanged.
TEST_F(VokTree, MoveKeepsTheSameVokFile) {
  ProtectAll();
  const std::string protection = ProtectionOf("docs/other.bin");
  ASSERT_FALSE(protection.empty());
  const std::string bytes = ReadWholeFile(At(protection));
  struct stat before;
  ASSERT_EQ(stat(At(protection).c_str(), &before), 0);
  fs::create_directories(At("archive/2020"));
  fs::rename(At("docs/other.bin"), At("archive/2020/moved here.bin"));
  EXPECT_EQ(VokJson({"protect"}, 0).StatusOf("archive/2020/moved here.bin"), "moved");
  EXPECT_EQ(ProtectionOf("archive/2020/moved here.bin"), protection);
  struct stat after;
  ASSERT_EQ(stat(At(protection).c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_TRUE(ReadWholeFile(At(protection)) == bytes);
  EXPECT_EQ(Vok({"scrub"}).exitCode, 0);
}

// Pruning drops missing entries, but never more than a fifth of them in one run unless forced.
TEST_F(VokTree, PruneGuardsAgainstAVanishedTree) {
  ProtectAll();
  fs::remove(At("docs/fifth.bin"));
  fs::remove(At("docs/other.bin"));
  const VokRun refused = Vok({"protect", "--prune"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.err.find("--force"), std::string::npos) << refused.err;
  EXPECT_EQ(VokJson({"status"}, 4).StatusOf("docs/other.bin"), "missing");
  EXPECT_EQ(VokJson({"protect", "--prune", "--force"}, 0).files.at("docs/other.bin")["action"], "pruned");
  EXPECT_EQ(VokJson({"status"}, 0).files.size(), 3u);

  for (int i = 0; i < 7; ++i) Write("more/" + std::to_string(i) + ".bin", RandomBytes(100000, 20 + i));
  ProtectAll();
  fs::remove(At("more/0.bin"));
  EXPECT_EQ(Vok({"protect", "--prune"}).exitCode, 0) << "one of ten entries is within the guard";
}

// Odd names survive the manifest, the jobs, the text lines and the JSON lines.
TEST_F(VokTree, PosixNamesWithSpacesNewlinesAndNonUtf8Bytes) {
  const std::vector<std::string> names = {"with space.bin", "line\nbreak.bin", "latin1-\xe9t\xe9.bin",
                                          "tab\tand%percent.bin", "\xc3\xa9t\xc3\xa9 utf8.bin"};
  for (size_t i = 0; i < names.size(); ++i) Write("odd/" + names[i], RandomBytes(120000, 40 + unsigned(i)));
  const JsonReport protect = VokJson({"protect"}, 0);
  for (const auto& name : names) EXPECT_EQ(protect.StatusOf("odd/" + name), "new") << name;
  EXPECT_EQ(protect.files.at("odd/latin1-\xe9t\xe9.bin")["path_bytes"], "6f64642f6c6174696e312de974e92e62696e");
  EXPECT_EQ(protect.files.at("odd/\xc3\xa9t\xc3\xa9 utf8.bin").count("path_bytes"), 0u);
  for (const auto& name : names) Rot("odd/" + name, 1000);
  const JsonReport repaired = VokJson({"repair"}, 0);
  for (const auto& name : names) EXPECT_EQ(repaired.StatusOf("odd/" + name), "repaired") << name;
  const VokRun text = Vok({"scrub"});
  EXPECT_EQ(text.exitCode, 0);
  EXPECT_EQ(text.out.find("line\nbreak"), std::string::npos) << "a newline in a name would fake a line";
}

// A symbolic link is recorded, never followed; hard links to one file are protected once.
// Names that no ANSI code page spells (Greek and Japanese beside each other) are protected,
// checked and repaired on every system.
TEST_F(VokTree, NamesOutsideTheCodePage) {
  const std::string path = "\xce\xb1\xce\xb2\xce\xb3/\xe5\x86\x99\xe7\x9c\x9f.bin";  // "αβγ/写真.bin"
  const std::string bytes = RandomBytes(300000, 6);
  Write(path, bytes);
  ProtectAll();
  ExpectRotFoundAndRepaired(path, bytes);
}

// A path longer than the tools take (255 bytes) is protected, checked and repaired like any
// other; its Vok file stores the end of the path as its HostFile's name.
TEST_F(VokTree, PosixPathLongerThanTheToolsTake) {
  std::string folder;
  for (char letter = 'a'; letter <= 'f'; ++letter) folder += std::string(50, letter) + "/";
  const std::string path = folder + "song.bin";
  const std::string bytes = RandomBytes(300000, 5);
  Write(path, bytes);
  ProtectAll();
  const std::string vokFile = ReadWholeFile(At(ProtectionOf(path)));
  EXPECT_NE(vokFile.find("..." + path.substr(path.size() - 252)), std::string::npos);
  ExpectRotFoundAndRepaired(path, bytes);
}

// The redundancy stored in the header of a parity file, in hundredths of a percent; -1 when
// there is no such file.
int ParityRedundancy(const std::string& path) {
  if (!fs::exists(path)) return -1;
  const std::string bytes = ReadWholeFile(path);
  if (bytes.size() < 40) return -1;
  return static_cast<int>(static_cast<uint8_t>(bytes[36]) | static_cast<uint8_t>(bytes[37]) << 8);
}

// Parity sits beside the Vok file of each file large enough for it, at the store's redundancy;
// a new redundancy renews only the parity, and only over content that is still as recorded.
TEST_F(VokTree, RedundancyKeepsParityBesideVokFilesAndRenewsItOnlyOverIntactContent) {
  ASSERT_EQ(Vok({"protect", "--redundancy", "4"}).exitCode, 0);
  const std::string vokFile = ProtectionOf("photos/big.bin");
  ASSERT_FALSE(vokFile.empty());
  const std::string parity = At(vokFile.substr(0, vokFile.size() - 4) + ".par");
  const std::string small = ProtectionOf("docs/fifth.bin");
  EXPECT_EQ(ParityRedundancy(parity), 400);
  const auto status = ParseJsonLines(Vok({"status", "--json"}).out);
  EXPECT_EQ(status.files.at("photos/big.bin").value("redundancy", 0.0), 4.0);
  EXPECT_FALSE(status.files.at("docs/fifth.bin").contains("redundancy"));
  EXPECT_EQ(ParityRedundancy(At(small.substr(0, small.size() - 4) + ".par")), -1) << "too small for parity";
  // The store keeps its first redundancy: a plain protect renews nothing and sweeps no parity.
  const std::string before = ReadWholeFile(parity);
  ProtectAll();
  EXPECT_TRUE(ReadWholeFile(parity) == before);
  ASSERT_EQ(Vok({"protect", "--redundancy", "2.5"}).exitCode, 0);
  EXPECT_EQ(ProtectionOf("photos/big.bin"), vokFile) << "the Vok file stays";
  EXPECT_EQ(ParityRedundancy(parity), 250);
  // Rot is never made the new truth, not even of the parity.
  Rot("photos/big.bin", 5000, 4);
  Vok({"protect", "--redundancy", "3"});
  EXPECT_EQ(ParityRedundancy(parity), 250);
  EXPECT_EQ(VokJson({"repair"}, 0).StatusOf("photos/big.bin"), "repaired");
  ASSERT_EQ(Vok({"protect", "--redundancy", "0"}).exitCode, 0);
  EXPECT_EQ(ParityRedundancy(parity), -1);
  EXPECT_EQ(Vok({"protect", "--redundancy", "51"}).exitCode, 1);
}

TEST_F(VokTree, PosixSymlinkAndHardLink) {
  fs::create_symlink("photos/big.bin", At("link-to-big"));
  fs::create_symlink("/nonexistent/target", At("dangling"));
  fs::create_hard_link(At("docs/other.bin"), At("docs/other-hardlink.bin"));
  const JsonReport protect = VokJson({"protect"}, 0);
  EXPECT_EQ(protect.StatusOf("link-to-big"), "new");
  EXPECT_EQ(protect.StatusOf("dangling"), "new");
  EXPECT_EQ(protect.files.count("docs/other-hardlink.bin") + protect.files.count("docs/other.bin"), 1u);
  size_t vokFiles = 0;
  for (const auto& item : fs::recursive_directory_iterator(At(".vok/p"))) {
    vokFiles += item.is_regular_file() && item.path().extension() == ".vok";
  }
  EXPECT_EQ(vokFiles, 4u) << "four large files, one of them with two names";
  EXPECT_EQ(Vok({"scrub"}).exitCode, 0);
  fs::remove(At("link-to-big"));
  fs::create_symlink("docs/other.bin", At("link-to-big"));
  EXPECT_EQ(VokJson({"status"}, 4).StatusOf("link-to-big"), "edited");
}

// A link to a file outside the tree, planted at a protected file's name for the moment of vok's
// open (by the swap shim, which puts the file back right after), leads the read nowhere: the
// file outside, with the same bytes and time, is never checked in the tree file's place, which a
// look at the name before and after the read cannot tell. The name did not lead to the file the
// walk saw, so the file is changed-during-check, and checked at the next run.
TEST_F(VokTree, PosixALinkPlantedBetweenTheWalkAndTheReadIsNotFollowed) {
  ProtectAll();
  const std::vector<std::string> names = {"other.bin", "note.txt"};  // checked by a Vok file, by a copy
  const char* asanOptions = getenv("ASAN_OPTIONS");
  // Runs `command` with a link to a copy of each file outside the tree planted at its name for
  // the moment of vok's open of it; the copies' bytes after the run.
  const auto runWithLinksPlanted = [&](const std::string& command, JsonReport& report) {
    ScratchDirectory outside;
    fs::create_directory(outside / "planted");
    for (const auto& name : names) {
      struct stat original;
      EXPECT_EQ(stat(At("docs/" + name).c_str(), &original), 0);
      fs::copy_file(At("docs/" + name), outside / name);
      const timespec times[2] = {original.st_atim, original.st_mtim};
      EXPECT_EQ(utimensat(AT_FDCWD, (outside / name).c_str(), times, 0), 0);
      fs::create_symlink(outside / name, outside / ("planted/" + name));
    }
    const VokRun run = Vok({command, "--json"}, {std::string("LD_PRELOAD=") + SWAP_SHIM_PATH,
                                                 "VOK_SWAP_FROM=" + outside / "planted", "VOK_SWAP_TO=" + At("docs"),
                                                 std::string("ASAN_OPTIONS=verify_asan_link_order=0") +
                                                     (asanOptions ? std::string(":") + asanOptions : "")});
    report = ParseJsonLines(run.out);
    EXPECT_EQ(run.exitCode, 4) << command << run.out << run.err;
    std::map<std::string, std::string> copies;
    for (const auto& name : names) {
      EXPECT_TRUE(fs::is_symlink(outside / ("planted/" + name + ".done"))) << "the shim planted no link at " << name;
      EXPECT_EQ(report.StatusOf("docs/" + name), "changed-during-check") << command << " " << name;
      copies[name] = ReadWholeFile(outside / name);
    }
    return copies;
  };
  JsonReport report;
  runWithLinksPlanted("scrub", report);
  EXPECT_EQ(report.StatusOf("photos/big.bin"), "intact");
  const JsonReport next = VokJson({"scrub"}, 0);
  for (const auto& name : names) EXPECT_EQ(next.StatusOf("docs/" + name), "intact") << name;
  // A repair that met the link would repair the copy outside, or swap it in. Known damaged by a
  // scrub first, the files go to their repair unchecked: its open is the one that meets the link.
  for (const auto& name : names) Rot("docs/" + name, 1);
  VokJson({"scrub"}, 2);
  std::map<std::string, std::string> rotten;
  for (const auto& name : names) rotten[name] = ReadWholeFile(At("docs/" + name));
  const auto copies = runWithLinksPlanted("repair", report);
  for (const auto& name : names) {
    EXPECT_EQ(copies.at(name), rotten[name]) << name;
    EXPECT_EQ(ReadWholeFile(At("docs/" + name)), rotten[name]) << name;
  }
  const JsonReport repaired = VokJson({"repair"}, 0);
  for (const auto& name : names) EXPECT_EQ(repaired.StatusOf("docs/" + name), "repaired") << name;
}

TEST_F(VokTree, UnreadableFileIsReportedAndTheRunGoesOn) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not stop root";
  ProtectAll();
  chmod(At("docs/other.bin").c_str(), 0);
  const JsonReport scrub = VokJson({"scrub"}, 1);
  chmod(At("docs/other.bin").c_str(), 0644);
  EXPECT_EQ(scrub.StatusOf("docs/other.bin"), "unreadable");
  EXPECT_EQ(scrub.StatusOf("photos/big.bin"), "intact");
}

// Folders nested far deeper than one path may reach (more than 16 KiB below the tree), made,
// rotted and removed one level at a time: no call here takes the whole path.
constexpr int kDeepLevels = 90;
const std::string kDeepName(200, 'd');

// The deepest of the folders under `top`, open; made on the way when `make`.
int DeepestFolder(const std::string& top, bool make) {
  int folder = open(top.c_str(), O_RDONLY | O_DIRECTORY);
  for (int level = 0; level < kDeepLevels && folder >= 0; ++level) {
    if (make) mkdirat(folder, kDeepName.c_str(), 0755);
    const int next = openat(folder, kDeepName.c_str(), O_RDONLY | O_DIRECTORY);
    close(folder);
    folder = next;
  }
  return folder;
}

void RemoveDeepFolders(int parent, int level) {
  const int folder = openat(parent, kDeepName.c_str(), O_RDONLY | O_DIRECTORY);
  if (folder < 0) return;
  if (level + 1 < kDeepLevels) RemoveDeepFolders(folder, level + 1);
  unlinkat(folder, "deep.bin", 0);
  close(folder);
  unlinkat(parent, kDeepName.c_str(), AT_REMOVEDIR);
}

// Flips a byte of the file and puts its time back, as rot does.
void RotIn(int folder, const char* name, off_t offset) {
  struct stat before;
  ASSERT_EQ(fstatat(folder, name, &before, 0), 0);
  const int file = openat(folder, name, O_RDWR);
  ASSERT_GE(file, 0);
  char byte = 0;
  ASSERT_EQ(pread(file, &byte, 1, offset), 1);
  byte = static_cast<char>(~byte);
  ASSERT_EQ(pwrite(file, &byte, 1, offset), 1);
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(futimens(file, times), 0);
  close(file);
}

// A file below a path longer than the system takes in one call is walked, protected, checked
// and named like any other. (Wine takes no such path, so the Windows vok is left out.)
TEST_F(VokTree, PosixFilesBelowAPathLongerThanTheSystemTakesAreProtectedAndChecked) {
  const int deepest = DeepestFolder(At("docs"), true);
  ASSERT_GE(deepest, 0);
  const int file = openat(deepest, "deep.bin", O_WRONLY | O_CREAT, 0644);
  const std::string bytes = RandomBytes(100000, 77);
  ASSERT_EQ(write(file, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(file);
  std::string deep = "docs/";
  for (int level = 0; level < kDeepLevels; ++level) deep += kDeepName + "/";
  deep += "deep.bin";
  ASSERT_GT(deep.size(), 16384u);
  EXPECT_EQ(VokJson({"protect"}, 0).StatusOf(deep), "new");
  EXPECT_EQ(VokJson({"scrub"}, 0).StatusOf(deep), "intact");
  RotIn(deepest, "deep.bin", 5000);
  const JsonReport scrub = VokJson({"scrub"}, 2);
  EXPECT_EQ(scrub.StatusOf(deep), "damaged");
  EXPECT_EQ(scrub.StatusOf("docs/other.bin"), "intact");
  EXPECT_EQ(scrub.summary["summary"]["damaged"], 1) << scrub.summary;
  close(deepest);
  const int docs = open(At("docs").c_str(), O_RDONLY | O_DIRECTORY);
  RemoveDeepFolders(docs, 0);
  close(docs);
}

TEST_F(VokTree, PosixSecondVokOnALockedStoreEndsAtOnce) {
  ProtectAll();
  const int lock = open(At(".vok/lock").c_str(), O_RDWR);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
  const VokRun run = Vok({"scrub"});
  close(lock);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("locked"), std::string::npos) << run.err;
  EXPECT_EQ(Vok({"scrub"}).exitCode, 0);
}

// On a snapshot or a write-protected disk the commands that only read go on with a warning
// and keep nothing; those that must write refuse. The tree is mounted read-only in a mount
// namespace of its own (a user namespace too, so that root is not needed).
TEST_F(VokTree, PosixReadOnlyStoreIsReadWithoutALock) {
  ProtectAll();
  Rot("docs/other.bin", 500);
  const std::vector<std::string> readOnlyMount = {
      "unshare", "-rm", "sh", "-c",
      "mount --bind -o ro \"$1\" \"$1\" 2>/dev/null || exit 125; shift; cd \"$0\" && exec \"$@\"", tree_.path(),
      tree_.path()};
  const auto readOnly = [&](const std::vector<std::string>& arguments) {
    return RunVok(tree_.path(), arguments, {}, -1, readOnlyMount);
  };
  const VokRun status = readOnly({"status"});
  if (status.exitCode == 125 || status.exitCode == 127) GTEST_SKIP() << "no read-only mount here: " << status.err;
  const std::string listing = ReadWholeFile(At(".vok/manifest.0")) + ReadWholeFile(At(".vok/manifest.1"));
  EXPECT_EQ(status.exitCode, 0) << status.out << status.err;
  EXPECT_NE(status.err.find("cannot be written"), std::string::npos) << status.err;
  const VokRun scrub = readOnly({"scrub", "--json"});
  EXPECT_EQ(scrub.exitCode, 2) << scrub.out << scrub.err;
  EXPECT_EQ(ParseJsonLines(scrub.out).StatusOf("docs/other.bin"), "damaged");
  const VokRun dryRun = readOnly({"repair", "--dry-run"});
  EXPECT_EQ(dryRun.exitCode, 2) << dryRun.out << dryRun.err;
  EXPECT_NE(dryRun.out.find("would repair"), std::string::npos) << dryRun.out;
  for (const auto& writing : {std::vector<std::string>{"protect"}, std::vector<std::string>{"repair"}}) {
    const VokRun refused = readOnly(writing);
    EXPECT_EQ(refused.exitCode, 1) << refused.out << refused.err;
    EXPECT_NE(refused.err.find("needs to write to it"), std::string::npos) << refused.err;
  }
  // Nothing of the runs was kept: the verdict of the scrub included.
  EXPECT_TRUE(ReadWholeFile(At(".vok/manifest.0")) + ReadWholeFile(At(".vok/manifest.1")) == listing);
  EXPECT_EQ(VokJson({"status"}, 0).StatusOf("docs/other.bin"), "intact");
}

// A store its group or everybody may write, or a store that is a link, is refused as git
// refuses a repository of dubious ownership, unless the user says to trust it.
TEST_F(VokTree, PosixStoreOthersMayWriteOrALinkIsNotTrusted) {
  ProtectAll();
  struct Doubt {
    const char* name;
    std::function<void()> make;
    std::function<void()> undo;
  };
  const ScratchDirectory elsewhere;
  const std::string moved = elsewhere / "store";
  const std::vector<Doubt> doubts = {
      {"group may write", [&] { chmod(At(".vok").c_str(), 0775); }, [&] { chmod(At(".vok").c_str(), 0755); }},
      {"others may write", [&] { chmod(At(".vok").c_str(), 0757); }, [&] { chmod(At(".vok").c_str(), 0755); }},
      {"a link",
       [&] {
         fs::rename(At(".vok"), moved);
         fs::create_directory_symlink(moved, At(".vok"));
       },
       [&] {
         fs::remove(At(".vok"));
         fs::rename(moved, At(".vok"));
       }},
  };
  for (const Doubt& doubt : doubts) {
    doubt.make();
    const VokRun refused = Vok({"scrub"});
    EXPECT_EQ(refused.exitCode, 1) << doubt.name << refused.out << refused.err;
    EXPECT_NE(refused.err.find("dubious ownership"), std::string::npos) << doubt.name << refused.err;
    EXPECT_NE(refused.err.find("--trust-store"), std::string::npos) << doubt.name << refused.err;
    const VokRun trusted = Vok({"scrub", "--trust-store"});
    EXPECT_EQ(trusted.exitCode, 0) << doubt.name << trusted.out << trusted.err;
    doubt.undo();
  }
  // A store vok makes is one it trusts, whatever the umask lets the group do.
  const mode_t before = umask(002);
  Write("fresh/file.bin", RandomBytes(5000, 9));
  const VokRun created = RunVok(At("fresh"), {"protect"});
  umask(before);
  EXPECT_EQ(created.exitCode, 0) << created.err;
  EXPECT_EQ(RunVok(At("fresh"), {"status"}).exitCode, 0);
}

// Run by root, vok refuses a store that another user owns unless told to trust it; trusted,
// every file it creates in that store is given to the store's owner.
TEST_F(VokTree, PosixStoreOfAnotherUserIsRefusedByRootUnlessTrusted) {
  if (geteuid() != 0) GTEST_SKIP() << "only root may give a store to another user";
  ProtectAll();
  constexpr uid_t kOtherUser = 12345;
  constexpr gid_t kOtherGroup = 12346;
  for (const auto& item : fs::recursive_directory_iterator(At(".vok"))) {
    ASSERT_EQ(lchown(item.path().c_str(), kOtherUser, kOtherGroup), 0);
  }
  ASSERT_EQ(lchown(At(".vok").c_str(), kOtherUser, kOtherGroup), 0);
  const VokRun refused = Vok({"status"});
  EXPECT_EQ(refused.exitCode, 1) << refused.out << refused.err;
  EXPECT_NE(refused.err.find("owned by uid 12345"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("dubious ownership"), std::string::npos) << refused.err;

  Write("docs/new.bin", RandomBytes(90000, 7));
  Rot("photos/big.bin", 4000);
  EXPECT_EQ(Vok({"protect", "--trust-store"}).exitCode, 0);
  const VokRun repaired = Vok({"repair", "--trust-store", "--backup-in-store"});
  EXPECT_EQ(repaired.exitCode, 0) << repaired.out << repaired.err;
  EXPECT_FALSE(fs::is_empty(At(".vok/damaged")));
  for (const auto& item : fs::recursive_directory_iterator(At(".vok"))) {
    struct stat status;
    ASSERT_EQ(lstat(item.path().c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, kOtherUser) << item.path();
    EXPECT_EQ(status.st_gid, kOtherGroup) << item.path();
  }
}

// Each manifest copy carries its own checksum: one damaged copy is passed over with a warning,
// two are an error until --rebuild-manifest, which brings rot back as damage, never as new.
TEST_F(VokTree, DamagedManifestCopies) {
  ProtectAll();
  ProtectAll();  // both copies written
  const auto damage = [&](const std::string& copy) {
    std::string bytes = ReadWholeFile(At(".vok/" + copy));
    bytes[bytes.size() / 2] ^= 1;
    WriteWholeFile(At(".vok/" + copy), bytes);
  };
  damage("manifest.0");
  // status saves nothing, so the damaged copy stays for the next step.
  const VokRun oneCopy = Vok({"status"});
  EXPECT_EQ(oneCopy.exitCode, 0) << oneCopy.out;
  EXPECT_NE(oneCopy.err.find("manifest.0 is damaged"), std::string::npos) << oneCopy.err;

  damage("manifest.1");
  Rot("photos/big.bin", 9000);
  const VokRun noCopy = Vok({"status"});
  EXPECT_EQ(noCopy.exitCode, 1);
  EXPECT_NE(noCopy.err.find("--rebuild-manifest"), std::string::npos) << noCopy.err;

  const JsonReport rebuilt = VokJson({"protect", "--rebuild-manifest"}, 2);
  EXPECT_EQ(rebuilt.StatusOf("photos/big.bin"), "damaged");
  EXPECT_EQ(rebuilt.StatusOf("docs/note.txt"), "intact");
  const VokRun after = Vok({"repair"});
  EXPECT_EQ(after.exitCode, 0) << after.out << after.err;
  EXPECT_EQ(after.err.find("damaged"), std::string::npos) << "both copies were rewritten";
}

// FNV-1a 64 in hex, the checksum that closes a manifest copy and each journal record.
std::string Fnv1a64Hex(const std::string& bytes) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char byte : bytes) {
    hash ^= static_cast<unsigned char>(byte);
    hash *= 0x100000001b3ULL;
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

// Paths a crafted store might name that lie outside the tree or inside its store.
const std::vector<std::string> kPathsOutsideTheTree = {
    "../../somewhere/file", "/etc/passwd", "docs/../../outside", "./docs/note.txt", "docs//note.txt",
    ".vok/manifest.0",      "docs/",       "%00"};

// A manifest copy whose checksum holds but whose entry names a path outside the tree, or
// segments whose ranges run past the largest size, is as damaged as one whose checksum
// fails: the other copy is used and nothing outside is looked at.
TEST_F(VokTree, CraftedManifestEntriesAreDamage) {
  ProtectAll();
  EXPECT_EQ(Vok({"scrub"}).exitCode, 0);  // saves its verdicts: both copies written, manifest.0 the newer
  const std::string good = ReadWholeFile(At(".vok/manifest.0"));
  const size_t firstEntry = good.find('\n') + 1;
  const std::string entryLine = good.substr(firstEntry, good.find('\n', firstEntry) + 1 - firstEntry);
  const std::string otherFields = entryLine.substr(entryLine.find('\t'));
  const uint64_t sequence = std::stoull(good.substr(good.find("sequence ") + 9));
  std::vector<std::string> craftedLines;
  for (const std::string& outside : kPathsOutsideTheTree) craftedLines.push_back(outside + otherFields);
  const std::string digest(32, 'a');
  craftedLines.push_back("docs/huge.bin\tf\t-9223372036854774809\t1\t1\t1\t420\t" + digest + "\t%\t12\t1\t0\t%\t0\t%\t" +
                         "p/aa/aaaaaaaaaaaaaaaa.vok:" + digest + ":0:9223372036854775807," +
                         "p/bb/bbbbbbbbbbbbbbbb.vok:" + digest + ":9223372036854775807:1000\n");
  for (const std::string& outside : craftedLines) {
    // The newer copy, made by hand, in the older copy's place.
    std::string body = "vok-manifest 1\tsequence " + std::to_string(sequence + 1) + "\tmode 12\n" +
                       good.substr(firstEntry, good.size() - 21 - firstEntry) + outside;
    WriteWholeFile(At(".vok/manifest.1"), body + "end " + Fnv1a64Hex(body) + "\n");
    const VokRun run = Vok({"status", "--json"});
    EXPECT_EQ(run.exitCode, 0) << outside << run.out << run.err;
    EXPECT_NE(run.err.find("manifest.1 is damaged"), std::string::npos) << outside << run.err;
    EXPECT_EQ(ParseJsonLines(run.out).files.size(), 5u) << outside << run.out;
  }
}

// A journal record whose checksum holds but whose path lies outside the tree is left out when
// the journal rebuilds the manifest: the protection stays with the file of the tree.
TEST_F(VokTree, JournalPathsOutsideTheTreeAreLeftOut) {
  ProtectAll();
  const std::string journal = ReadWholeFile(At(".vok/journal"));
  const std::string firstRecord = journal.substr(0, journal.find('\n'));
  const std::string path = firstRecord.substr(0, firstRecord.find('\t'));
  const std::string fields = firstRecord.substr(firstRecord.find('\t'), firstRecord.rfind('\t') - firstRecord.find('\t'));
  std::string crafted = journal;
  for (const std::string& outside : kPathsOutsideTheTree) {
    const std::string record = outside + fields;
    crafted += record + '\t' + Fnv1a64Hex(record) + '\n';
  }
  WriteWholeFile(At(".vok/journal"), crafted);
  fs::remove(At(".vok/manifest.0"));
  fs::remove(At(".vok/manifest.1"));
  const JsonReport report = VokJson({"status"}, 0);
  EXPECT_EQ(report.files.size(), 5u);
  EXPECT_EQ(report.StatusOf(path), "intact");
}

// The first protect writes both manifest copies: one damaged copy never stops a command.
TEST_F(VokTree, OneProtectLeavesTwoManifestCopies) {
  ProtectAll();
  for (const char* copy : {"manifest.0", "manifest.1"}) {
    const std::string saved = ReadWholeFile(At(std::string(".vok/") + copy));
    std::string bytes = saved;
    ASSERT_FALSE(bytes.empty()) << copy;
    bytes[bytes.size() / 2] ^= 1;
    WriteWholeFile(At(std::string(".vok/") + copy), bytes);
    const VokRun run = Vok({"status"});
    EXPECT_EQ(run.exitCode, 0) << copy << run.out << run.err;
    EXPECT_NE(run.err.find(std::string(copy) + " is damaged"), std::string::npos) << run.err;
    WriteWholeFile(At(std::string(".vok/") + copy), saved);
  }
}

// A journal deleted or damaged is reported, by status too, and rewritten by the next command
// that writes the store; after that nothing is reported.
TEST_F(VokTree, LostOrDamagedJournalIsReportedAndRewritten) {
  ProtectAll();
  const std::string journal = ReadWholeFile(At(".vok/journal"));
  const std::map<std::string, std::function<void()>> losses = {
      {"deleted", [&] { fs::remove(At(".vok/journal")); }},
      {"damaged", [&] {
         std::string bytes = journal;
         bytes[journal.find('\n') + 3] ^= 1;
         WriteWholeFile(At(".vok/journal"), bytes);
       }}};
  for (const auto& [name, lose] : losses) {
    lose();
    const VokRun status = Vok({"status"});
    EXPECT_EQ(status.exitCode, 0) << name << status.err;
    EXPECT_NE(status.err.find("journal"), std::string::npos) << name << status.err;
    const VokRun scrub = Vok({"scrub"});
    EXPECT_EQ(scrub.exitCode, 0) << name << scrub.err;
    EXPECT_NE(scrub.err.find("rewritten"), std::string::npos) << name << scrub.err;
    EXPECT_EQ(ReadWholeFile(At(".vok/journal")).size(), journal.size()) << name;
    const VokRun after = Vok({"scrub"});
    EXPECT_EQ(after.exitCode, 0) << name;
    EXPECT_EQ(after.err, "") << name;
  }
}

// A rebuild says what it was built from, and what a manifest copy still holds is not lost
// with the journal: rot comes back as damaged, never as new.
TEST_F(VokTree, RebuildSaysWhatFromAndKeepsWhatTheCopiesHold) {
  ProtectAll();
  fs::remove(At(".vok/manifest.0"));
  fs::remove(At(".vok/manifest.1"));
  const JsonReport fromJournal = VokJson({"status"}, 0);
  EXPECT_EQ(fromJournal.files.size(), 5u);
  const VokRun told = Vok({"status"});
  EXPECT_NE(told.err.find("no copy of the manifest"), std::string::npos) << told.err;
  EXPECT_NE(told.err.find("journal"), std::string::npos) << told.err;
  ProtectAll();

  fs::remove(At(".vok/journal"));
  for (const char* copy : {"manifest.0", "manifest.1"}) {
    std::string bytes = ReadWholeFile(At(std::string(".vok/") + copy));
    bytes[3] ^= 1;  // the header: every entry line still reads
    WriteWholeFile(At(std::string(".vok/") + copy), bytes);
  }
  Rot("photos/big.bin", 9000);
  const VokRun rebuilt = Vok({"protect", "--rebuild-manifest", "--json"});
  EXPECT_EQ(rebuilt.exitCode, 2) << rebuilt.out << rebuilt.err;
  const JsonReport report = ParseJsonLines(rebuilt.out);
  EXPECT_EQ(report.StatusOf("photos/big.bin"), "damaged");
  for (const char* path : {"docs/note.txt", "docs/other.bin", "docs/fifth.bin", "photos/2024/mid.bin"})
    EXPECT_EQ(report.StatusOf(path), "intact") << path;
  EXPECT_NE(rebuilt.err.find("manifest still held"), std::string::npos) << rebuilt.err;
  EXPECT_TRUE(FileExists(At(".vok/journal")));
  ExpectRotFoundAndRepaired("docs/other.bin", ReadWholeFile(At("docs/other.bin")));

  // With neither manifest nor journal left, the store's protections are kept, not swept.
  const std::string kept = ProtectionOf("docs/other.bin");
  for (const char* name : {"manifest.0", "manifest.1", "journal"}) fs::remove(At(std::string(".vok/") + name));
  const VokRun bare = Vok({"protect"});
  EXPECT_NE(bare.err.find("no manifest and no journal"), std::string::npos) << bare.err;
  EXPECT_TRUE(FileExists(At(kept)));
}

// The paths of the complete records of a store's journal (names that need no escape).
std::vector<std::string> JournalPaths(const std::string& journal) {
  std::vector<std::string> paths;
  size_t start = 0;
  for (size_t end = journal.find('\n'); end != std::string::npos; start = end + 1, end = journal.find('\n', start))
    paths.push_back(journal.substr(start, journal.find('\t', start) - start));
  return paths;
}

// A protect killed at any moment keeps every protection its journal finished: no file whose
// "protected" line was printed, nor any the journal names, is new at the next status. Killed
// in a first run (saving as often as it can, as a long run does) and in a later one.
TEST_F(VokTree, KilledProtectKeepsWhatItBuilt) {
  const auto writeBatch = [&](const std::string& folder, int count) {
    for (int i = 0; i < count; ++i) Write(folder + "/" + std::to_string(i) + ".bin", RandomBytes(3000 + i, 500 + i));
  };
  const auto expectKept = [&](const VokRun& killed, const std::string& moment) {
    const JsonReport status = ParseJsonLines(Vok({"status", "--json"}).out);
    size_t start = 0;
    for (size_t end = killed.out.find('\n'); end != std::string::npos;
         start = end + 1, end = killed.out.find('\n', start)) {
      const std::string line = killed.out.substr(start, end - start);
      const std::string tail = ": protected";
      if (line.size() <= tail.size() || line.compare(line.size() - tail.size(), tail.size(), tail) != 0) continue;
      const std::string path = line.substr(line.rfind(' ', line.size() - tail.size()) + 1,
                                           line.size() - tail.size() - line.rfind(' ', line.size() - tail.size()) - 1);
      EXPECT_NE(status.StatusOf(path), "new") << moment << " printed " << path;
    }
    for (const auto& path : JournalPaths(ReadWholeFile(At(".vok/journal"))))
      EXPECT_NE(status.StatusOf(path), "new") << moment << " journal " << path;
  };
  writeBatch("first", 300);
  for (const int delay : {20, 60, 120, 200, 320, 500}) {
    // The killed run's store goes, whatever it left in it.
    std::error_code ignored;
    fs::remove_all(At(".vok"), ignored);
    const VokRun killed = RunVok(tree_.path(), {"protect", "-j", "2"}, {"VOK_SAVE_SECONDS=0"}, delay);
    expectKept(killed, "first run after " + std::to_string(delay) + " ms");
  }
  ProtectAll();
  for (const int delay : {20, 60, 120, 200, 320}) {
    writeBatch("later" + std::to_string(delay), 150);
    const VokRun killed = RunVok(tree_.path(), {"protect", "-j", "2"}, {}, delay);
    expectKept(killed, "later run after " + std::to_string(delay) + " ms");
  }
  EXPECT_EQ(Vok({"protect"}).exitCode, 0);
  EXPECT_EQ(Vok({"scrub"}).exitCode, 0);
}

// The walk stays on the file system of the tree's root: a file system mounted inside is
// named and left out, and what the store knows under it is not missing, until a protect with
// --cross-file-systems, which the store keeps for every later run. The mount is made in a
// namespace of the test's own; where the system allows none, the test is skipped.
TEST_F(VokTree, PosixOtherFileSystemsAreLeftOutUnlessCrossed) {
  Write("mnt/under.bin", RandomBytes(5000, 31));
  ProtectAll();
  const ScratchDirectory outputs;
  const std::string script =
      std::string("mount -t tmpfs none mnt || exit 99\n") + "head -c 4000 /dev/urandom > mnt/inside.bin\n" +
      "for step in status protect \"protect --cross-file-systems\" status scrub; do\n"
      "  n=$((n + 1)); \"$0\" $step --json > \"$1/out$n\" 2> \"$1/err$n\"; echo $? > \"$1/exit$n\"\n"
      "done\n";
  const std::string command = "cd '" + tree_.path() + "' && unshare -rm sh -c '" + script + "' '" +
                              std::string(VOK_PATH) + "' '" + outputs.path() + "' 2>/dev/null";
  const int outcome = std::system(command.c_str());
  if (!WIFEXITED(outcome) || WEXITSTATUS(outcome) != 0) GTEST_SKIP() << "no mount namespace here";
  const auto step = [&](int n) {
    EXPECT_EQ(ReadWholeFile(outputs / ("exit" + std::to_string(n))).substr(0, 1), n < 3 ? "0" : "4") << n;
    return ParseJsonLines(ReadWholeFile(outputs / ("out" + std::to_string(n))));
  };
  for (int n : {1, 2}) {
    const JsonReport report = step(n);
    EXPECT_EQ(report.StatusOf("mnt/under.bin"), "(none)") << n;
    EXPECT_EQ(report.StatusOf("mnt/inside.bin"), "(none)") << n;
    EXPECT_EQ(report.StatusOf("photos/big.bin"), "intact") << n;
    const std::string err = ReadWholeFile(outputs / ("err" + std::to_string(n)));
    EXPECT_NE(err.find("mnt: another file system"), std::string::npos) << err;
    EXPECT_EQ(err.find("mnt/"), std::string::npos) << "named once, as the folder: " << err;
  }
  EXPECT_EQ(step(3).StatusOf("mnt/inside.bin"), "new");
  for (int n : {4, 5}) {
    const JsonReport report = step(n);
    EXPECT_EQ(report.StatusOf("mnt/inside.bin"), "intact") << n;
    EXPECT_EQ(report.StatusOf("mnt/under.bin"), "missing") << "hidden by the mount " << n;
    EXPECT_EQ(ReadWholeFile(outputs / ("err" + std::to_string(n))), "") << n;
  }
  // Outside the namespace the mount is gone and the hidden file is back.
  EXPECT_EQ(VokJson({"status"}, 4).StatusOf("mnt/under.bin"), "intact");
}

// A file on a file system mounted inside the tree (entered with --cross-file-systems) cannot
// take a rename from the store: its repair goes beside it under a name the store records,
// which the next run deletes if a kill left it, and nothing else.
TEST_F(VokTree, PosixRepairOnAnotherFileSystemThanTheStore) {
  fs::create_directories(At("mnt"));
  ProtectAll();
  const ScratchDirectory outputs;
  const std::string script =
      std::string("mount -t tmpfs -o mode=0755 none mnt || exit 99\n") +
      "head -c 300000 /dev/urandom > mnt/inside.bin && cp -p mnt/inside.bin \"$1/original\"\n"
      "\"$0\" protect --cross-file-systems > /dev/null 2>&1\n"
      "printf XYZ | dd of=mnt/inside.bin bs=1 seek=1000 conv=notrunc 2>/dev/null\n"
      "touch -r \"$1/original\" mnt/inside.bin\n"
      "\"$0\" repair --json > \"$1/out\" 2> \"$1/err\"; echo $? > \"$1/exit\"\n"
      "cmp -s mnt/inside.bin \"$1/original\" && echo same > \"$1/cmp\"\n"
      "ls -A mnt > \"$1/after-repair\"\n"
      // What a kill would leave: a recorded temporary, beside a file of the user's that looks alike.
      "echo left > mnt/.inside.bin.vok-repairing-0123456789abcdef\n"
      "echo mnt/.inside.bin.vok-repairing-0123456789abcdef > .vok/outside-temporaries\n"
      "echo mine > mnt/.inside.bin.vok-repairing-fedcba9876543210\n"
      "\"$0\" status > /dev/null 2>&1\n"
      "ls -A mnt > \"$1/after-status\"\n";
  const std::string command = "cd '" + tree_.path() + "' && unshare -rm sh -c '" + script + "' '" +
                              std::string(VOK_PATH) + "' '" + outputs.path() + "' 2>/dev/null";
  const int outcome = std::system(command.c_str());
  if (!WIFEXITED(outcome) || WEXITSTATUS(outcome) != 0) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(ReadWholeFile(outputs / "exit"), "0\n") << ReadWholeFile(outputs / "out") << ReadWholeFile(outputs / "err");
  EXPECT_EQ(ParseJsonLines(ReadWholeFile(outputs / "out")).StatusOf("mnt/inside.bin"), "repaired");
  EXPECT_EQ(ReadWholeFile(outputs / "cmp"), "same\n");
  EXPECT_EQ(ReadWholeFile(outputs / "after-repair"), "inside.bin\ninside.bin.vok-damaged\n");
  EXPECT_EQ(ReadWholeFile(outputs / "after-status"),
            ".inside.bin.vok-repairing-fedcba9876543210\ninside.bin\ninside.bin.vok-damaged\n");
}

// The system's own folders are never walked, whatever the root and the options.
TEST(VokWalk, PosixSystemFoldersAreNeverWalked) {
  for (const char* path : {"/proc", "/sys", "/dev", "/proc/self", "//proc", "/dev/shm/x", "/sys/"})
    EXPECT_TRUE(IsSystemFolder(path)) << path;
  for (const char* path : {"/", "/home", "/process", "/devices", "/srv/proc", "proc", "/home/u/dev", ""})
    EXPECT_FALSE(IsSystemFolder(path)) << path;
}

// A read that hangs (a disk that does not answer) costs that file's check, not the run: the
// file is reported after the stall limit, the other files are checked on a new thread, and the
// run waits for the stuck one only after the store is saved and released.
TEST_F(VokTree, ReadThatHangsInTheMiddleOfAJob) {
  ProtectAll();
  const VokRun run = RunVok(tree_.path(), {"scrub", "-j", "1", "--json"},
                            {"VOK_TEST_JOB_FAULT=hang:docs/other.bin", "VOK_STALL_SECONDS=1"});
  EXPECT_EQ(run.exitCode, 1);
  const JsonReport report = ParseJsonLines(run.out);
  EXPECT_EQ(report.StatusOf("docs/other.bin"), "unreadable");
  EXPECT_NE(report.files.at("docs/other.bin")["message"].get<std::string>().find("does not answer"), std::string::npos);
  for (const char* path : {"photos/big.bin", "photos/2024/mid.bin", "docs/fifth.bin", "docs/note.txt"})
    EXPECT_EQ(report.StatusOf(path), "intact") << path;
  EXPECT_NE(run.err.find("stuck in the kernel"), std::string::npos) << run.err;
  EXPECT_EQ(Vok({"scrub"}).exitCode, 0);
}

// The sample `name{...}` of a metrics text whose labels contain `labelsPart`, or "(none)".
std::string MetricsSample(const std::string& text, const std::string& name, const std::string& labelsPart = "") {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(name + "{", 0) == 0 && line.find(labelsPart) != std::string::npos) {
      return line.substr(line.rfind(' ') + 1);
    }
  }
  return "(none)";
}

// SIGINT (Ctrl+C) and SIGTERM stop a run cleanly: the job running ends, no new one starts,
// nothing half-made stays in the store, what was done is saved, and vok ends with 130.
TEST_F(VokTree, PosixStopSignalEndsTheRunCleanly) {
  ProtectAll();
  const ScratchDirectory folder;
  const std::string metrics = folder / "vok-repair.prom";
  for (const int signal : {SIGINT, SIGTERM}) {
    const VokRun run = RunVok(tree_.path(), {"repair", "-j", "1", "--json", "--metrics", metrics},
                              {"VOK_TEST_JOB_FAULT=hang:docs/other.bin", "VOK_STALL_SECONDS=30"}, 700, {}, signal);
    EXPECT_EQ(run.exitCode, 130) << signal << run.out << run.err;
    // Its JSON summary and its metrics tell a stop, never a success.
    EXPECT_EQ(ParseJsonLines(run.out).summary["exit"], 130) << run.out;
    const std::string text = ReadWholeFile(metrics);
    EXPECT_EQ(MetricsSample(text, "vok_run_exit_code"), "130") << text;
    EXPECT_EQ(MetricsSample(text, "vok_last_success_timestamp_seconds"), "(none)") << text;
    EXPECT_NE(run.err.find("stopped"), std::string::npos) << run.err;
    EXPECT_TRUE(fs::is_empty(At(".vok/tmp"))) << signal;
    EXPECT_EQ(Vok({"status"}).exitCode, 0) << signal;
  }
  EXPECT_EQ(Vok({"scrub"}).exitCode, 0);
}

// A file written while it is checked is never called damaged; once settled it is edited.
TEST_F(VokTree, FileChangedWhileItIsChecked) {
  ProtectAll();
  const VokRun run = RunVok(tree_.path(), {"scrub", "--json"}, {"VOK_TEST_JOB_FAULT=touch:photos/big.bin"});
  EXPECT_EQ(run.exitCode, 4) << run.out << run.err;
  EXPECT_EQ(ParseJsonLines(run.out).StatusOf("photos/big.bin"), "changed-during-check");
  EXPECT_EQ(VokJson({"scrub"}, 4).StatusOf("photos/big.bin"), "edited");
  EXPECT_EQ(VokJson({"protect"}, 0).StatusOf("photos/big.bin"), "edited");
  EXPECT_EQ(Vok({"scrub"}).exitCode, 0);
}

// A kill at any moment of protect or repair leaves a store the next run completes.
TEST_F(VokTree, KillAtRandomMomentsThenCleanRerun) {
  for (int i = 0; i < 6; ++i) Write("bulk/" + std::to_string(i) + ".bin", RandomBytes(900000, 60 + i));
  const std::string original = ReadWholeFile(At("photos/big.bin"));
  for (const int delay : {0, 3, 10, 30, 80}) {
    RunVok(tree_.path(), {"protect", "-j", "2"}, {}, delay);
  }
  const VokRun finished = Vok({"protect"});
  EXPECT_EQ(finished.exitCode, 0) << finished.out << finished.err;
  Rot("photos/big.bin", 123456);
  for (const int delay : {0, 5, 20, 60}) {
    RunVok(tree_.path(), {"repair", "-j", "2"}, {}, delay);
  }
  const VokRun repaired = Vok({"repair"});
  EXPECT_EQ(repaired.exitCode, 0) << repaired.out << repaired.err;
  EXPECT_TRUE(ReadWholeFile(At("photos/big.bin")) == original);
  const JsonReport scrub = VokJson({"scrub"}, 0);
  EXPECT_EQ(scrub.files.size(), 11u);
  for (const auto& item : fs::recursive_directory_iterator(tree_.path()))
    EXPECT_EQ(item.path().string().find(".vok-tmp"), std::string::npos) << item.path();
}

// vok's temporaries live in its store: names of the tree that look like them (files, links,
// FIFOs) are the user's, protected like any other and never deleted; a link planted where an
// older vok put its temporary leads nowhere; what a killed run left in the store's temporaries
// goes at the next run. A backup's name that the store does not record is the user's file too,
// protected like any other; the backups vok records are counted, not protected.
TEST_F(VokTree, PosixNamesLikeVokTemporariesBelongToTheUser) {
  ProtectAll();
  const ScratchDirectory outside;
  WriteWholeFile(outside / "target", "outside the tree");
  Write("docs/mine.vok-tmp", "keep");
  Write("docs/other.bin.vok-tmp.4242-a1b2c3.vok-partial", "keep too");
  fs::create_symlink(outside / "target", At("docs/other.bin.vok-tmp"));
  ASSERT_EQ(mkfifo(At("docs/pipe.vok-tmp").c_str(), 0600), 0);
  Write(".vok/tmp/0123456789abcdef.repair", "left by a killed run");
  Write("docs/other.bin.vok-damaged", "a file of mine, or an older vok's backup");
  const JsonReport status = VokJson({"status"}, 4);
  EXPECT_EQ(status.StatusOf("docs/mine.vok-tmp"), "new");
  EXPECT_EQ(status.StatusOf("docs/other.bin.vok-tmp"), "new");
  EXPECT_EQ(status.StatusOf("docs/other.bin.vok-damaged"), "new");
  EXPECT_EQ(status.summary["summary"]["backups"], 0);
  EXPECT_FALSE(FileExists(At(".vok/tmp/0123456789abcdef.repair")));
  ProtectAll();
  Rot("docs/other.bin", 100);
  EXPECT_EQ(VokJson({"repair"}, 0).StatusOf("docs/other.bin"), "repaired");
  EXPECT_EQ(ReadWholeFile(outside / "target"), "outside the tree");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(At("docs/other.bin"))));
  EXPECT_EQ(ReadWholeFile(At("docs/mine.vok-tmp")), "keep");
  EXPECT_EQ(ReadWholeFile(At("docs/other.bin.vok-tmp.4242-a1b2c3.vok-partial")), "keep too");
  EXPECT_TRUE(fs::is_symlink(At("docs/other.bin.vok-tmp")));
  EXPECT_TRUE(fs::is_fifo(At("docs/pipe.vok-tmp")));
  EXPECT_EQ(ReadWholeFile(At("docs/other.bin.vok-damaged")), "a file of mine, or an older vok's backup");
  EXPECT_TRUE(FileExists(At("docs/other.bin.2.vok-damaged")));
  EXPECT_TRUE(fs::is_empty(At(".vok/tmp")));
  const JsonReport after = VokJson({"status"}, 0);
  EXPECT_EQ(after.StatusOf("docs/other.bin.vok-damaged"), "intact") << "protected like any file";
  EXPECT_EQ(after.StatusOf("docs/other.bin.2.vok-damaged"), "(none)");
  EXPECT_EQ(after.summary["summary"]["backups"], 1);
}

// A file with several names is repaired in place: every name keeps the one inode and gets the
// repaired bytes, the damaged bytes are kept in a copy, and nothing of it is protected twice.
TEST_F(VokTree, PosixRepairOfAFileWithTwoNamesKeepsThemOneFile) {
  for (const std::string& path : {std::string("docs/other.bin"), std::string("docs/note.txt")}) {
    SCOPED_TRACE(path);
    const std::string second = path + ".second-name";
    fs::create_hard_link(At(path), At(second));
    ProtectAll();
    const std::string bytes = ReadWholeFile(At(path));
    Rot(path, 5, 2);
    const std::string rotten = ReadWholeFile(At(path));
    struct stat before;
    ASSERT_EQ(stat(At(path).c_str(), &before), 0);
    const JsonReport repair = VokJson({"repair"}, 0);
    EXPECT_EQ(repair.StatusOf(path) == "repaired" || repair.StatusOf(second) == "repaired", true) << path;
    struct stat first, other;
    ASSERT_EQ(stat(At(path).c_str(), &first), 0);
    ASSERT_EQ(stat(At(second).c_str(), &other), 0);
    EXPECT_EQ(first.st_ino, before.st_ino);
    EXPECT_EQ(other.st_ino, before.st_ino);
    EXPECT_EQ(first.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_TRUE(ReadWholeFile(At(second)) == bytes);
    const std::string repairedName = repair.StatusOf(path) == "repaired" ? path : second;
    EXPECT_TRUE(ReadWholeFile(At(repairedName + ".vok-damaged")) == rotten);
    EXPECT_FALSE(FileExists(At(".vok/undo")));
    EXPECT_TRUE(fs::is_empty(At(".vok/tmp"))) << "the repaired copy went once it was written in place";
    const JsonReport scrub = VokJson({"protect"}, 0);
    EXPECT_EQ(scrub.files.count(path) + scrub.files.count(second), 1u);
  }
}

// A file with several names is repaired through the descriptor it was checked through: a link
// to a file outside the tree planted at its name before the write leads nowhere (the file
// outside keeps its bytes and mode), and the file is reported changed during the check.
TEST_F(VokTree, PosixRepairInPlaceWritesNothingThroughALinkPlantedAtItsName) {
  const ScratchDirectory outside;
  const std::string secret = outside / "root-only";
  WriteWholeFile(secret, "root's own bytes");
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  fs::create_hard_link(At("docs/other.bin"), At("docs/other.bin.second-name"));
  ProtectAll();
  Rot("docs/other.bin", 100, 2);
  const VokRun run = Vok({"repair", "--json"},
                         {AtRepairMoment("write", "mv docs/other.bin docs/away && ln -s '" + secret + "' docs/other.bin")});
  EXPECT_EQ(ParseJsonLines(run.out).StatusOf("docs/other.bin"), "changed-during-check") << run.out << run.err;
  EXPECT_EQ(ReadWholeFile(secret), "root's own bytes");
  struct stat info;
  ASSERT_EQ(stat(secret.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_TRUE(fs::is_symlink(At("docs/other.bin")));
  EXPECT_FALSE(FileExists(At(".vok/undo")));
}

// A write that lands while a repair is written in place keeps its new time, so that the next
// scrub does not take the edit for rot: the file is changed during the check, and the undo
// journal with the bytes the repair replaced is kept aside.
TEST_F(VokTree, PosixWriteDuringAnInPlaceRepairKeepsItsTime) {
  fs::create_hard_link(At("docs/other.bin"), At("docs/other.bin.second-name"));
  ProtectAll();
  Rot("docs/other.bin", 100, 2);
  struct stat before;
  ASSERT_EQ(stat(At("docs/other.bin").c_str(), &before), 0);
  // The wait puts the edit in a later tick of the file system's clock than the repair's writes.
  const VokRun run = Vok({"repair", "--json"},
                         {AtRepairMoment("written", "sleep 0.05; printf XY | dd of=docs/other.bin bs=1 seek=5000 "
                                                    "conv=notrunc 2>/dev/null")});
  const JsonReport report = ParseJsonLines(run.out);
  EXPECT_EQ(report.StatusOf("docs/other.bin"), "changed-during-check") << run.out << run.err;
  struct stat after;
  ASSERT_EQ(stat(At("docs/other.bin").c_str(), &after), 0);
  EXPECT_NE(after.st_mtim.tv_sec * 1000000000L + after.st_mtim.tv_nsec,
            before.st_mtim.tv_sec * 1000000000L + before.st_mtim.tv_nsec);
  EXPECT_EQ(ReadWholeFile(At("docs/other.bin")).substr(5000, 2), "XY");
  EXPECT_FALSE(FileExists(At(".vok/undo")));
  EXPECT_FALSE(fs::is_empty(At(".vok/undo-kept")));
  EXPECT_NE(VokJson({"scrub"}, 4).StatusOf("docs/other.bin"), "damaged");
}

// Names of 243 to 255 bytes, which leave no room for a backup's suffix, are repaired like any
// other, their backups kept in the store.
TEST_F(VokTree, RepairOfTheLongestNames) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"docs/" + std::string(250, 'v') + ".bin", RandomBytes(120000, 11)},
      {"docs/" + std::string(255, 'w'), "small enough for a copy\n"}};
  for (const auto& [path, bytes] : files) Write(path, bytes);
  ProtectAll();
  for (const auto& [path, bytes] : files) Rot(path, 3, 2);
  const JsonReport repair = VokJson({"repair"}, 0);
  for (const auto& [path, bytes] : files) {
    EXPECT_EQ(repair.StatusOf(path), "repaired") << repair.files.at(path).dump();
    EXPECT_TRUE(ReadWholeFile(At(path)) == bytes);
  }
  size_t kept = 0;
  for (const auto& item : fs::directory_iterator(At(".vok/damaged"))) kept += item.is_regular_file();
  EXPECT_EQ(kept, 2u);
}

// A protection that no entry names (a killed run built it) goes at the next protect of the
// whole tree; those that entries name stay.
TEST_F(VokTree, OrphanedProtectionsAreSwept) {
  ProtectAll();
  Write(".vok/p/zz/00000000000000zz.vok", "left by a killed run");
  EXPECT_EQ(Vok({"protect", "docs"}).exitCode, 0);
  EXPECT_TRUE(FileExists(At(".vok/p/zz/00000000000000zz.vok"))) << "a protect of one folder cannot know";
  ProtectAll();
  EXPECT_FALSE(FileExists(At(".vok/p/zz/00000000000000zz.vok")));
  EXPECT_EQ(Vok({"scrub"}).exitCode, 0);
}

// A renewal and a prune delete the protection they drop, also in a run over one folder
// (which sweeps nothing else), and the tree still checks.
TEST_F(VokTree, RenewedAndPrunedProtectionsAreDeleted) {
  ProtectAll();
  const std::string renewed = ProtectionOf("docs/other.bin");
  const std::string pruned = ProtectionOf("docs/fifth.bin");
  ASSERT_TRUE(FileExists(At(renewed)) && FileExists(At(pruned)));
  Write("docs/other.bin", RandomBytes(200001, 9));
  fs::remove(At("docs/fifth.bin"));
  EXPECT_EQ(Vok({"protect", "--prune", "docs"}).exitCode, 0);
  EXPECT_FALSE(FileExists(At(renewed)));
  EXPECT_FALSE(FileExists(At(pruned)));
  EXPECT_EQ(Vok({"scrub"}).exitCode, 0);
}

// A size change with the time kept is renewed with a warning, but the old protection stays
// as the file's previous one, listed by status and spared by the sweep, until a prune.
TEST_F(VokTree, SizeChangedWithTimeKeptKeepsTheOldProtection) {
  ProtectAll();
  const std::string note = ReadWholeFile(At("docs/note.txt"));
  const std::string oldCopy = ProtectionOf("docs/note.txt");
  const std::string oldVokFile = ProtectionOf("docs/other.bin");
  TruncateKeepingTime("docs/note.txt", 10);
  TruncateKeepingTime("docs/other.bin", 150000);

  const VokRun protect = Vok({"protect", "--json"});
  EXPECT_EQ(protect.exitCode, 0) << protect.out << protect.err;
  const JsonReport renewed = ParseJsonLines(protect.out);
  for (const std::string path : {"docs/note.txt", "docs/other.bin"}) {
    EXPECT_EQ(renewed.StatusOf(path), "edited");
    EXPECT_NE(protect.err.find("the size of " + path + " changed but its modification time did not"), std::string::npos)
        << protect.err;
  }
  const JsonReport status = VokJson({"status"}, 0);
  EXPECT_EQ(status.files.at("docs/note.txt")["previous"], nlohmann::json::array({oldCopy}));
  EXPECT_EQ(status.files.at("docs/other.bin")["previous"], nlohmann::json::array({oldVokFile}));
  EXPECT_EQ(ReadWholeFile(At(oldCopy)), note);
  EXPECT_NE(Vok({"status"}).out.find("docs/note.txt: previous protection " + oldCopy), std::string::npos);

  ProtectAll();
  EXPECT_TRUE(FileExists(At(oldCopy)) && FileExists(At(oldVokFile))) << "a sweep leaves previous protections";
  EXPECT_EQ(Vok({"scrub"}).exitCode, 0);
  // The journal knows them too: a manifest rebuilt from it keeps them from the next sweep.
  EXPECT_EQ(Vok({"protect", "--rebuild-manifest"}).exitCode, 0);
  ProtectAll();
  EXPECT_EQ(VokJson({"status"}, 0).files.at("docs/note.txt")["previous"], nlohmann::json::array({oldCopy}));
  EXPECT_TRUE(FileExists(At(oldCopy)) && FileExists(At(oldVokFile)));

  EXPECT_EQ(Vok({"protect", "--prune"}).exitCode, 0);
  EXPECT_FALSE(FileExists(At(oldCopy)));
  EXPECT_FALSE(FileExists(At(oldVokFile)));
  EXPECT_FALSE(VokJson({"status"}, 0).files.at("docs/note.txt").contains("previous"));
  EXPECT_EQ(Vok({"scrub"}).exitCode, 0);
}

// Budgeted scrubs check the files verified longest ago first and so cover the tree in turn.
TEST_F(VokTree, BudgetCoversTheTreeInTurn) {
  ProtectAll();
  const JsonReport first = VokJson({"scrub", "--budget", "40%"}, 0);
  EXPECT_EQ(first.files.size(), 2u);
  EXPECT_EQ(first.summary["summary"]["not_checked"], 3);
  const JsonReport second = VokJson({"scrub", "--budget", "60%"}, 0);
  EXPECT_EQ(second.files.size(), 3u);
  for (const auto& [path, line] : second.files) EXPECT_EQ(first.files.count(path), 0u) << path;
  EXPECT_EQ(VokJson({"status"}, 0).summary["summary"]["never_verified"], 0);
  Rot("docs/fifth.bin", 10);
  EXPECT_EQ(VokJson({"scrub"}, 2).StatusOf("docs/fifth.bin"), "damaged");
  const JsonReport onlyBad = VokJson({"scrub", "--only-bad"}, 2);
  EXPECT_EQ(onlyBad.files.size(), 1u);
}

TEST_F(VokTree, ModeSixProtectsAndRepairs) {
  EXPECT_EQ(Vok({"protect", "--mode", "6"}).exitCode, 0);
  const std::string bytes = ReadWholeFile(At("photos/big.bin"));
  Rot("photos/big.bin", 4000);
  EXPECT_EQ(VokJson({"scrub"}, 2).StatusOf("photos/big.bin"), "damaged");
  EXPECT_EQ(Vok({"repair"}).exitCode, 0);
  EXPECT_TRUE(ReadWholeFile(At("photos/big.bin")) == bytes);
  // The store's Vok file is an ordinary one: the tool repairs by hand with it.
  const std::string vokFile = ReadWholeFile(At(ProtectionOf("photos/big.bin")));
  EXPECT_EQ(vokFile.substr(0, 4), "Vok ");
}

// The stored HostFile name of a Vok file is the path relative to the tree root.
TEST_F(VokTree, VokFileNamesTheRelativePath) {
  ProtectAll();
  const std::string vokFile = ReadWholeFile(At(ProtectionOf("photos/2024/mid.bin")));
  EXPECT_NE(vokFile.find("photos/2024/mid.bin"), std::string::npos);
}

// Segments are whole chunks of their mode, consecutive, at most 1 GiB, as equal as the
// chunks allow; only the last may end inside a chunk, and a file that fits one Vok file has none.
TEST(VokSegments, PlanCutsWholeChunksAsEqualAsTheyMayBe) {
  constexpr int64_t kGiB = int64_t{1} << 30;
  struct Case {
    int64_t size;
    int mode;
    size_t count;
  };
  const Case cases[] = {
      {2 * kGiB - 1, 12, 0},       {2 * kGiB, 12, 2},         {2 * kGiB + 1, 12, 3}, {3 * kGiB - 7, 12, 3},
      {6 * kGiB, 12, 6},           {6 * kGiB + 524287, 12, 7}, {2 * kGiB - 1, 6, 0},  {2 * kGiB, 6, 3},
      {2 * kGiB + 456533, 6, 3}, {6 * kGiB + 1, 6, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, mode " + std::to_string(c.mode));
    const int64_t chunk = c.mode == 6 ? 77 * 77 * 77 : 524288;
    const auto spans = PlanSegments(c.size, c.mode);
    ASSERT_EQ(spans.size(), c.count);
    if (spans.empty()) continue;
    int64_t next = 0;
    int64_t shortest = INT64_MAX;
    int64_t longest = 0;
    for (size_t i = 0; i < spans.size(); ++i) {
      EXPECT_EQ(spans[i].offset, next);
      EXPECT_LE(spans[i].length, kGiB);
      if (i + 1 < spans.size()) {
        EXPECT_EQ(spans[i].length % chunk, 0);
        shortest = std::min(shortest, spans[i].length);
      }
      longest = std::max(longest, spans[i].length);
      next += spans[i].length;
    }
    EXPECT_EQ(next, c.size);
    EXPECT_LE(longest - std::min(shortest, spans.back().length), chunk);
  }
}

// The jobs' range reader: a Vok file built of a range of a file equals the one the
// tool builds of the same bytes cut out into a file of their own (named as the segment, with
// the file's time), for ranges at and around chunk boundaries, in both modes.
TEST_F(VokTree, PosixSegmentRangeBuildsTheVokFileOfTheCutBytes) {
  const std::string bytes = RandomBytes(3 * 524288 + 7, 11);
  Write("host.bin", bytes);
  struct stat host;
  ASSERT_EQ(stat(At("host.bin").c_str(), &host), 0);
  for (const int mode : {12, 6}) {
    const int64_t chunk = mode == 12 ? 524288 : 77 * 77 * 77;
    const std::vector<std::pair<int64_t, int64_t>> ranges = {
        {0, chunk}, {chunk, 2 * chunk}, {chunk, static_cast<int64_t>(bytes.size()) - chunk}, {2 * chunk, chunk + 1},
        {0, static_cast<int64_t>(bytes.size())}};
    for (const auto& [offset, length] : ranges) {
      SCOPED_TRACE("mode " + std::to_string(mode) + ", range " + std::to_string(offset) + "+" + std::to_string(length));
      JobRequest job;
      job.kind = JobKind::Build;
      job.mode = mode;
      job.host = "host.bin";
      job.output = "ranged.vok";
      job.offset = offset;
      job.length = length;
      job.segmentName = "host.bin#2/3";
      const JobAnswer answer = RunJob(job, tree_.path(), {});
      ASSERT_EQ(answer.verdict, JobVerdict::Intact) << answer.lastLine;
      // The same bytes by hand: a file "3" in a folder "host.bin#2", so that the name the
      // tool stores is the segment's.
      fs::create_directories(At("host.bin#2"));
      Write("host.bin#2/3", bytes.substr(static_cast<size_t>(offset), static_cast<size_t>(length)));
      const timespec times[2] = {host.st_atim, host.st_mtim};
      ASSERT_EQ(utimensat(AT_FDCWD, At("host.bin#2/3").c_str(), times, 0), 0);
      const ToolRun byHand = RunTool(mode == 12 ? VOK32W_PATH : VOK32WO_PATH, {"B", "host.bin#2/3", "cut.vok"},
                                     tree_.path(), "");
      ASSERT_EQ(byHand.exitCode, 0) << byHand.output;
      EXPECT_TRUE(ReadWholeFile(At("ranged.vok")) == ReadWholeFile(At("cut.vok")));
      fs::remove(At("ranged.vok"));
      fs::remove(At("cut.vok"));
    }
  }
}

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

// Protected in segments, listed by status; rot in two segments is repaired in place with the
// file's identity, time and mode kept and nothing left in the store's temporaries.
TEST_F(VokLargeFile, RotInTwoSegmentsIsRepairedInPlace) {
  ProtectAll();
  const auto listed = ParseJsonLines(Vok({"status", "--json", "huge.bin"}).out).files.at("huge.bin");
  ASSERT_EQ(listed["segments"].size(), 3u) << listed.dump();
  EXPECT_EQ(listed["segments"][1]["offset"], listed["segments"][0]["length"]);
  const std::string intact = Sample();
  struct stat before;
  ASSERT_EQ(stat(At("huge.bin").c_str(), &before), 0);
  RotAt(kFirstRot, std::string(200, 'Z'));
  RotAt(kThirdRot, "QQQQ");
  EXPECT_EQ(VokJson({"scrub"}, 2).StatusOf("huge.bin"), "damaged");
  EXPECT_EQ(VokJson({"repair"}, 0).StatusOf("huge.bin"), "repaired");
  EXPECT_TRUE(Sample() == intact);
  struct stat after;
  ASSERT_EQ(stat(At("huge.bin").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  // Windows keeps times in units of 100 ns.
  const long unit = kVokOfWindows ? 100 : 1;
  EXPECT_EQ(after.st_mtim.tv_nsec / unit, before.st_mtim.tv_nsec / unit);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_FALSE(FileExists(At(".vok/undo")));
  EXPECT_TRUE(fs::is_empty(At(".vok/tmp")));
  EXPECT_EQ(VokJson({"scrub"}, 0).StatusOf("huge.bin"), "intact");
}

// A repair killed after its journal, after each block, after the flush and after the time is
// given back: the next run (even status) finishes it and the file comes out exact. Killed and
// then changed (in the segment repaired or another), or replaced by another file of the same
// size, the file is not the one the journal was written for: it is left exactly as it is, its
// time is not set back, and the journal is kept aside in the store.
TEST_F(VokLargeFile, PosixKilledRepairIsFinishedOnlyOnTheFileItBeganOn) {
  ProtectAll();
  const std::string intact = Sample();
  for (const int step : {1, 2, 3, 4}) {
    SCOPED_TRACE("killed at step " + std::to_string(step));
    RotAt(kFirstRot, std::string(200, 'Z'));
    RotAt(kThirdRot, "QQQQ");
    const VokRun killed = Vok({"repair"}, {"VOK_TEST_STOP_REPAIR_AT=" + std::to_string(step)});
    EXPECT_EQ(killed.exitCode, 137) << killed.out << killed.err;
    EXPECT_TRUE(FileExists(At(".vok/undo")));
    const VokRun next = Vok({"status"});
    EXPECT_NE(next.err.find("finished the repair"), std::string::npos) << next.err;
    EXPECT_FALSE(FileExists(At(".vok/undo")));
    EXPECT_TRUE(Sample() == intact);
  }
  const std::map<std::string, std::function<void()>> changes = {
      {"edited in the segment repaired", [&] { RotAt(kFirstRot + 100000, "later"); }},
      {"edited in another segment", [&] { RotAt(kThirdRot, "an edit"); }},
      {"replaced by another file of its size", [&] {
         const int other = open(At("huge.other").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
         ASSERT_EQ(ftruncate(other, kSize), 0);
         close(other);
         fs::rename(At("huge.other"), At("huge.bin"));
       }}};
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    RotAt(kFirstRot, std::string(200, 'Z'));
    EXPECT_EQ(Vok({"repair"}, {"VOK_TEST_STOP_REPAIR_AT=2"}).exitCode, 137);
    change();
    const timespec later[2] = {{0, UTIME_OMIT}, {2000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, At("huge.bin").c_str(), later, 0), 0);
    const std::string beforeRecovery = Sample();
    const VokRun next = Vok({"status"});
    EXPECT_NE(next.err.find("was not finished"), std::string::npos) << next.err;
    EXPECT_NE(next.err.find(".vok/undo-kept/"), std::string::npos) << next.err;
    EXPECT_TRUE(Sample() == beforeRecovery);
    struct stat after;
    ASSERT_EQ(stat(At("huge.bin").c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, 2000000000);
    EXPECT_FALSE(FileExists(At(".vok/undo")));
    // Back to the protected bytes for the next case.
    fs::remove_all(At(".vok/undo-kept"));
    EXPECT_EQ(Vok({"protect", "--accept", "huge.bin"}).exitCode, 0);
  }
}

// One segment beyond repair beside a repairable one: the file is beyond repair and, like any
// such file, left exactly as it is (a repair of part of it would not make it intact, and the
// untouched bytes are what other means of recovery need).
TEST_F(VokLargeFile, BeyondRepairSegmentLeavesTheWholeFileUntouched) {
  ProtectAll();
  RotAt(kFirstRot, "ZZZZ");
  // Every block of rows of the third segment's chunks, beyond its Vok file, and half again
  // as long as the longest burst its parity rebuilds at the store's 3 % (23 MB).
  RotAt(kThirdRot - (kThirdRot % 524288), std::string(36 << 20, 'Q'));
  const std::string damaged = Sample();
  EXPECT_EQ(VokJson({"scrub"}, 3).StatusOf("huge.bin"), "beyond-repair");
  EXPECT_EQ(VokJson({"repair"}, 3).StatusOf("huge.bin"), "beyond-repair");
  EXPECT_TRUE(Sample() == damaged);
}

// Rot in one segment beside a damaged Vok file of another: the rot is repaired (the repaired
// bytes prove themselves by their digest), the file is reported with its protection damaged,
// and protect renews it.
TEST_F(VokLargeFile, RepairBesideADamagedVokFileOfAnotherSegment) {
  ProtectAll();
  const std::string intact = Sample();
  const auto listed = ParseJsonLines(Vok({"status", "--json", "huge.bin"}).out).files.at("huge.bin");
  const std::string vokFile = At(listed["segments"][1]["protection"].get<std::string>());
  const int file = open(vokFile.c_str(), O_RDWR);
  ASSERT_GE(file, 0);
  const off_t middle = lseek(file, 0, SEEK_END) / 2;
  char byte = 0;
  ASSERT_EQ(pread(file, &byte, 1, middle), 1);
  byte = static_cast<char>(~byte);
  ASSERT_EQ(pwrite(file, &byte, 1, middle), 1);
  close(file);
  RotAt(kFirstRot, std::string(200, 'Z'));
  EXPECT_EQ(VokJson({"repair"}, 4).StatusOf("huge.bin"), "protection-damaged");
  EXPECT_TRUE(Sample() == intact);
  VokJson({"protect"}, 0);
  EXPECT_EQ(VokJson({"scrub"}, 0).StatusOf("huge.bin"), "intact");
}

// A segment read while the file changes: the file is changed-during-check, never damaged.
TEST_F(VokLargeFile, ScrubOfAFileChangedDuringTheCheck) {
  ProtectAll();
  const VokRun run = Vok({"scrub", "--json"}, {"VOK_TEST_JOB_FAULT=touch:huge.bin"});
  EXPECT_EQ(run.exitCode, 4) << run.out << run.err;
  EXPECT_EQ(ParseJsonLines(run.out).StatusOf("huge.bin"), "changed-during-check");
}

struct CommandLineCase {
  const char* name;
  std::vector<std::string> arguments;
  int exitCode;
  const char* saying;  // on standard output or standard error
};

void PrintTo(const CommandLineCase& testCase, std::ostream* out) { *out << testCase.name; }

class VokCommandLine : public VokTree, public ::testing::WithParamInterface<CommandLineCase> {};

TEST_P(VokCommandLine, ExitCodeAndMessage) {
  const CommandLineCase& testCase = GetParam();
  const VokRun run = Vok(testCase.arguments);
  EXPECT_EQ(run.exitCode, testCase.exitCode) << run.out << run.err;
  EXPECT_NE((run.out + run.err).find(testCase.saying), std::string::npos) << run.out << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Table, VokCommandLine,
    ::testing::Values(CommandLineCase{"Help", {"--help"}, 0, "protect"},
                      CommandLineCase{"CommandHelp", {"scrub", "--help"}, 0, "--budget"},
                      CommandLineCase{"Version", {"--version"}, 0, "vok "},
                      CommandLineCase{"NoCommand", {}, 1, "subcommand"},
                      CommandLineCase{"UnknownOption", {"scrub", "--bogus"}, 1, "bogus"},
                      CommandLineCase{"NoStore", {"scrub"}, 1, "no store"},
                      CommandLineCase{"BadBudget", {"scrub", "--budget", "lots"}, 1, "--budget"},
                      // Numbers too large for the clocks or for any integer are refused, not wrapped.
                      CommandLineCase{"BudgetBeyondTheClock", {"scrub", "--budget", "9223372036854775807s"}, 1,
                                      "vok: error: --budget wants"},
                      CommandLineCase{"BudgetBeyondAnyInteger", {"scrub", "--budget", "99999999999999999999h"}, 1,
                                      "vok: error: --budget wants"},
                      CommandLineCase{"BudgetLongerThanTenYears", {"scrub", "--budget", "87601h"}, 1,
                                      "vok: error: --budget wants"},
                      CommandLineCase{"BudgetOfTenYearsIsTaken", {"scrub", "--budget", "87600h"}, 1, "no store"},
                      CommandLineCase{"BudgetInfinite", {"scrub", "--budget", "infs"}, 1, "vok: error: --budget wants"},
                      CommandLineCase{"BudgetWithAnExponent", {"scrub", "--budget", "1e3s"}, 1, "vok: error: --budget wants"},
                      CommandLineCase{"WaitForLockBeyondTheClock", {"scrub", "--wait-for-lock", "9223372036854775807s"}, 1,
                                      "vok: error: --wait-for-lock wants"},
                      CommandLineCase{"JobsBeyondAnyInteger", {"scrub", "-j", "99999999999999999999"}, 1, "vok: error: -j wants"},
                      CommandLineCase{"JobsWithASign", {"scrub", "-j", "+4"}, 1, "vok: error: -j wants"},
                      CommandLineCase{"ModeBeyondAnyInteger", {"protect", "--mode", "99999999999999999999"}, 1,
                                      "vok: error: --mode: 99999999999999999999 not in {12,6}"},
                      CommandLineCase{"RedundancyBeyondAnyInteger", {"protect", "--redundancy", "99999999999999999999"}, 1,
                                      "vok: error: --redundancy: '99999999999999999999' is not a percentage"},
                      CommandLineCase{"BadJobs", {"scrub", "-j", "0"}, 1, "-j"},
                      CommandLineCase{"BadMode", {"protect", "--mode", "7"}, 1, "mode"},
                      CommandLineCase{"NoSuchPath", {"status", "nowhere"}, 1, "no such file"},
                      CommandLineCase{"CompletionOfAnotherShell", {"completion", "tcsh"}, 1, "tcsh"},
                      CommandLineCase{"BadWaitForLock", {"scrub", "--wait-for-lock", "soon"}, 1, "--wait-for-lock"},
                      CommandLineCase{"UnknownCommand", {"bogus"}, 1,
                                      "'bogus' is not a vok command; the commands are protect, scrub, repair, status, completion"},
                      CommandLineCase{"ForceWithoutPrune", {"protect", "--force"}, 1, "--force only widens --prune"},
                      // Each command takes only the options that mean something to it.
                      CommandLineCase{"ModeOnlyOnProtect", {"scrub", "--mode", "6"}, 1, "--mode"},
                      CommandLineCase{"BudgetOnlyOnScrub", {"protect", "--budget", "10%"}, 1, "--budget"},
                      CommandLineCase{"DryRunOnlyOnRepair", {"scrub", "--dry-run"}, 1, "--dry-run"},
                      CommandLineCase{"StatusReadsNoFileSoTakesNoJobs", {"status", "-j", "2"}, 1, "-j"}),
    CaseName<CommandLineCase>);

// Runs a command of the host's shell and gives what it printed; `exitCode` gets its exit code.
std::string HostShell(const std::string& command, int& exitCode) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  for (size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, got);
  const int status = pclose(pipe);
  exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

bool HostHas(const std::string& program) {
  int exitCode = -1;
  HostShell("command -v " + program + " >/dev/null 2>&1", exitCode);
  return exitCode == 0;
}

// A shell, and the command that checks a script's syntax without running it.
struct CompletionShellCase {
  const char* name;
  const char* checkCommand;
};

void PrintTo(const CompletionShellCase& testCase, std::ostream* out) { *out << testCase.name; }

class VokCompletion : public VokTree, public ::testing::WithParamInterface<CompletionShellCase> {};

TEST_P(VokCompletion, PosixScriptPassesItsShellsSyntaxCheck) {
  const CompletionShellCase& testCase = GetParam();
  if (!HostHas(testCase.name)) GTEST_SKIP() << testCase.name << " is not installed (scripts/install_needs.sh test-extra)";
  const VokRun run = Vok({"completion", testCase.name});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // Every command and option of the help is offered.
  for (const char* word : {"scrub", "repair", "budget", "backup-in-store", "metrics", "wait-for-lock"}) {
    EXPECT_NE(run.out.find(word), std::string::npos) << word;
  }
  const ScratchDirectory folder;
  WriteWholeFile(folder / "script", run.out);
  int exitCode = -1;
  const std::string said = HostShell(std::string(testCase.checkCommand) + " " + (folder / "script") + " 2>&1", exitCode);
  EXPECT_EQ(exitCode, 0) << said;
}

INSTANTIATE_TEST_SUITE_P(Table, VokCompletion,
                         ::testing::Values(CompletionShellCase{"bash", "bash -n"}, CompletionShellCase{"zsh", "zsh -n"},
                                           CompletionShellCase{"fish", "fish --no-execute"}),
                         CaseName<CompletionShellCase>);

// Bash completes commands, options and their values, and paths, as a user's TAB would; a
// name with a space is one reply, never split into words.
TEST_F(VokTree, PosixBashCompletionOfCommandsOptionsAndPaths) {
  Write("my photos/cat.bin", "a cat");
  const VokRun run = Vok({"completion", "bash"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const ScratchDirectory folder;
  WriteWholeFile(folder / "vok.bash", run.out);
  struct Case {
    const char* words;  // the command line up to the cursor, the last word being completed
    std::vector<std::string> offered;
  };
  const Case cases[] = {
      {"vok sc", {"scrub"}},
      {"vok scrub --bu", {"--budget"}},
      {"vok repair --dr", {"--dry-run"}},
      {"vok protect --mode ", {"12", "6"}},
      {"vok scrub --budget ", {}},
      {"vok scrub docs/", {"docs/fifth.bin", "docs/note.txt", "docs/other.bin"}},
      {"vok status --json ph", {"photos"}},
      {"vok scrub my", {"my photos"}},
      {"vok protect --accept my", {"my photos"}},
      {"vok completion ", {"bash", "zsh", "fish"}},
      // An option of another command is never offered.
      {"vok status --bu", {}},
  };
  for (const Case& each : cases) {
    const std::string words = each.words;
    // A line that ends in a space completes a new, empty word.
    const std::string script = "cd '" + At("") + "'\nsource '" + (folder / "vok.bash") + "'\nCOMP_WORDS=(" + words +
                               (words.back() == ' ' ? "''" : "") +
                               ")\nCOMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n_vok\n"
                               "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
    WriteWholeFile(folder / "case.bash", script);
    int exitCode = -1;
    std::istringstream lines(HostShell("bash '" + (folder / "case.bash") + "'", exitCode));
    EXPECT_EQ(exitCode, 0) << each.words;
    // One reply a line (printf prints an empty one for none); compgen lists in its own order.
    std::vector<std::string> offered;
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) offered.push_back(line);
    }
    std::vector<std::string> expected = each.offered;
    std::sort(offered.begin(), offered.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(offered, expected) << each.words;
  }
}

// shellcheck, where installed, finds nothing to say of the bash script (word splitting of
// replies included).
TEST_F(VokTree, PosixBashCompletionPassesShellcheck) {
  if (!HostHas("shellcheck")) GTEST_SKIP() << "shellcheck is not installed (scripts/install_needs.sh test-extra)";
  const VokRun run = Vok({"completion", "bash"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const ScratchDirectory folder;
  WriteWholeFile(folder / "vok.bash", run.out);
  int exitCode = -1;
  const std::string said = HostShell("shellcheck --shell=bash '" + (folder / "vok.bash") + "' 2>&1", exitCode);
  EXPECT_EQ(exitCode, 0) << said;
}

TEST_F(VokTree, MetricsTellTheRunAndKeepTheLastSuccessThroughFailures) {
  const ScratchDirectory folder;
  const std::string file = folder / "vok-scrub.prom";
  // No store yet: an error, and no success to tell of.
  EXPECT_EQ(Vok({"scrub", "--metrics", file}).exitCode, 1);
  std::string text = ReadWholeFile(file);
  EXPECT_EQ(MetricsSample(text, "vok_run_exit_code"), "1") << text;
  EXPECT_EQ(MetricsSample(text, "vok_last_success_timestamp_seconds"), "(none)") << text;
  // The labels of a run that found no store are those of the runs that do, so the series stays one.
  const auto labels = [](const std::string& metrics) {
    const size_t start = metrics.find("vok_run_exit_code{");
    return metrics.substr(start, metrics.find('}', start) - start);
  };
  const std::string failedLabels = labels(text);

  ProtectAll();
  EXPECT_EQ(Vok({"scrub", "--metrics", file}).exitCode, 0);
  text = ReadWholeFile(file);
  EXPECT_EQ(labels(text), failedLabels);
  EXPECT_NE(failedLabels.find(",command=\"scrub\""), std::string::npos) << failedLabels;
  const std::string success = MetricsSample(text, "vok_last_success_timestamp_seconds");
  EXPECT_EQ(success, MetricsSample(text, "vok_run_end_timestamp_seconds")) << text;
  EXPECT_EQ(MetricsSample(text, "vok_run_files", "class=\"intact\""), "5") << text;
  EXPECT_EQ(MetricsSample(text, "vok_run_files", "class=\"damaged\""), "0") << text;
  EXPECT_EQ(MetricsSample(text, "vok_run_read_bytes"),
            std::to_string(1200000 + 300000 + 200000 + 150000 + ReadWholeFile(At("docs/note.txt")).size()))
      << text;

  // A failed run keeps the time of the success before it, so that an alert on its age still works.
  Rot("photos/big.bin", 5000);
  EXPECT_EQ(Vok({"scrub", "--metrics", file}).exitCode, 2);
  text = ReadWholeFile(file);
  EXPECT_EQ(MetricsSample(text, "vok_run_exit_code"), "2") << text;
  EXPECT_EQ(MetricsSample(text, "vok_run_files", "class=\"damaged\""), "1") << text;
  EXPECT_EQ(MetricsSample(text, "vok_last_success_timestamp_seconds"), success) << text;
  EXPECT_EQ(Vok({"repair", "--metrics", folder / "vok-repair.prom"}).exitCode, 0);
  EXPECT_EQ(MetricsSample(ReadWholeFile(folder / "vok-repair.prom"), "vok_run_repaired_bytes"), "1200000");
  // Nothing but the files themselves is left in the collector's folder.
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder.path())) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"vok-scrub.prom", "vok-repair.prom"}));
}

// The metrics carry what the store knows, not only what the run saw: a scrub of a part of the
// tree that is well records no success while the store knows damage elsewhere.
TEST_F(VokTree, MetricsCarryTheStoresStateAndKnownDamageIsNoSuccess) {
  const ScratchDirectory folder;
  const std::string file = folder / "vok.prom";
  ASSERT_EQ(Vok({"protect", "--metrics", file}).exitCode, 0);
  std::string text = ReadWholeFile(file);
  EXPECT_EQ(MetricsSample(text, "vok_store_files", "class=\"intact\""), "5") << text;
  EXPECT_EQ(MetricsSample(text, "vok_store_never_verified_files"), "5") << text;
  EXPECT_EQ(MetricsSample(text, "vok_store_oldest_verification_timestamp_seconds"), "(none)") << text;

  Rot("photos/big.bin", 5000);
  ASSERT_EQ(Vok({"scrub"}).exitCode, 2);
  ASSERT_EQ(Vok({"scrub", "docs", "--metrics", file}).exitCode, 0);
  text = ReadWholeFile(file);
  EXPECT_EQ(MetricsSample(text, "vok_run_files", "class=\"damaged\""), "0") << text;
  EXPECT_EQ(MetricsSample(text, "vok_store_files", "class=\"damaged\""), "1") << text;
  EXPECT_EQ(MetricsSample(text, "vok_store_files", "class=\"intact\""), "4") << text;
  EXPECT_EQ(MetricsSample(text, "vok_store_never_verified_files"), "0") << text;
  EXPECT_NE(MetricsSample(text, "vok_store_oldest_verification_timestamp_seconds"), "(none)") << text;
  EXPECT_EQ(MetricsSample(text, "vok_last_success_timestamp_seconds"), "(none)") << text;

  ASSERT_EQ(Vok({"repair"}).exitCode, 0);
  ASSERT_EQ(Vok({"status", "--metrics", file}).exitCode, 0);
  text = ReadWholeFile(file);
  EXPECT_EQ(MetricsSample(text, "vok_store_files", "class=\"damaged\""), "0") << text;
  EXPECT_NE(MetricsSample(text, "vok_last_success_timestamp_seconds"), "(none)") << text;
}

// A tree whose name needs escaping in a label; promtool, where installed, accepts the file.
TEST_F(VokTree, PosixMetricsLabelsEscapedAsTheFormatWants) {
  const std::string odd = At("a \"quoted\" \\ tree");
  fs::create_directories(odd);
  WriteWholeFile(odd + "/file.bin", RandomBytes(100000, 5));
  const ScratchDirectory folder;
  const std::string file = folder / "vok.prom";
  ASSERT_EQ(RunVok(odd, {"protect", "--metrics", file}).exitCode, 0);
  const std::string text = ReadWholeFile(file);
  EXPECT_NE(text.find("tree=\"" + At("") + "a \\\"quoted\\\" \\\\ tree\""), std::string::npos) << text;
  if (!HostHas("promtool")) GTEST_SKIP() << "promtool is not installed (scripts/install_needs.sh test-extra)";
  int exitCode = -1;
  const std::string said = HostShell("promtool check metrics < '" + file + "' 2>&1", exitCode);
  EXPECT_EQ(exitCode, 0) << said << text;
}

// A run that meets the store locked waits its turn when asked, and only for the time it was given.
TEST_F(VokTree, PosixWaitForLockWaitsABoundedTime) {
  ProtectAll();
  const int lock = open(At(".vok/lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
  VokRun run = Vok({"scrub", "--wait-for-lock", "1s"});
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_NE(run.err.find("locked"), std::string::npos) << run.err;
  std::thread release([lock] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    close(lock);
  });
  run = Vok({"scrub", "--wait-for-lock", "10m"});
  release.join();
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
}

// A scrub that found damage ends by saying what repair mends; JSON names its format's version.
TEST_F(VokTree, ScrubOfDamageSaysWhatRepairMends) {
  ProtectAll();
  Rot("photos/big.bin", 5000);
  Rot("docs/other.bin", 5000);
  for (const std::vector<std::string>& arguments : {std::vector<std::string>{"scrub"}, {"scrub", "-q"}}) {
    const VokRun run = Vok(arguments);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.out.find("'vok repair' can mend 2 files; it keeps each damaged original"), std::string::npos)
        << run.out;
  }
  const JsonReport report = VokJson({"scrub"}, 2);
  EXPECT_EQ(report.summary["format_version"], 1);
  EXPECT_EQ(VokJson({"repair"}, 0).summary["format_version"], 1);
  EXPECT_EQ(Vok({"scrub"}).out.find("can mend"), std::string::npos);
}

// The progress lines a run drew on its terminal, as each redraw left it.
std::vector<std::string> ProgressRedraws(const std::string& terminalText, const std::string& command) {
  std::vector<std::string> redraws;
  std::istringstream pieces(terminalText);
  for (std::string piece; std::getline(pieces, piece, '\r');) {
    const size_t end = piece.find("\x1b[K");
    if (piece.rfind(command + ": ", 0) == 0 && end != std::string::npos) redraws.push_back(piece.substr(0, end));
  }
  return redraws;
}

// The columns a line takes on a terminal, for lines of ASCII and CJK ideographs (two each).
size_t TerminalColumnsOf(const std::string& line) {
  size_t columns = 0;
  for (size_t at = 0; at < line.size(); ++at) {
    const auto byte = static_cast<unsigned char>(line[at]);
    if ((byte & 0xC0) == 0x80) continue;
    columns += byte >= 0xE3 && byte <= 0xE9 ? 2 : 1;
  }
  return columns;
}

// The progress line never wraps, whatever the terminal's width and however long the file names
// (in display columns, not bytes); it counts a move once, as the summary does, and gives no time
// left on a run too short for one to mean anything.
TEST_F(VokTree, PosixProgressLineFitsTheTerminalAndCountsAsTheSummary) {
  if (kVokOfWindows) GTEST_SKIP() << "the pseudo-terminal runs a POSIX vok";
  std::string longName = "docs/";
  for (int i = 0; i < 12; ++i) longName += "長い名前の";
  Write(longName + ".bin", RandomBytes(100000, 9));
  ASSERT_EQ(symlink("note.txt", At("docs/link").c_str()), 0);
  ProtectAll();
  fs::rename(At("photos/2024/mid.bin"), At("photos/mid-moved.bin"));
  fs::remove(At("docs/fifth.bin"));
  for (const unsigned short width : {uint16_t{40}, uint16_t{80}, uint16_t{200}}) {
    SCOPED_TRACE(std::to_string(width) + " columns");
    TerminalJob run(VOK_PATH, {"scrub"}, tree_.path(), TerminalJob::Control::None, width);
    const int status = run.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4) << run.output();
    const auto redraws = ProgressRedraws(run.output(), "scrub");
    ASSERT_FALSE(redraws.empty()) << run.output();
    for (const auto& line : redraws) {
      EXPECT_LE(TerminalColumnsOf(line), width - 1u) << line;
      EXPECT_EQ(line.find(" left"), std::string::npos) << line;
    }
    EXPECT_NE(run.output().find("1 moved, 1 missing"), std::string::npos) << run.output();
    if (width == 200) {
      EXPECT_NE(redraws.back().find(", 1 missing: nothing to read"), std::string::npos) << redraws.back();
    }
  }
}

// The environment of a vok run that reads `places` ({offset, length}) of the file at `path` as a
// bad disk would (a write over a whole place heals it, listed in `healed`), or (`flaky`) as one
// that gives other bytes each time.
std::vector<std::string> BadSectorEnvironment(const std::string& path, const std::vector<std::pair<int64_t, int64_t>>& places,
                                              bool flaky, const std::string& healed) {
  struct stat info;
  EXPECT_EQ(stat(path.c_str(), &info), 0);
  std::string list;
  for (const auto& [offset, length] : places) {
    if (!list.empty()) list += ',';
    list += std::to_string(offset);
    list += '+';
    list += std::to_string(length);
  }
  // The sanitizer runtime of a sanitized vok insists on coming first; the shim only passes
  // calls on, so the order does not matter.
  const char* asanOptions = getenv("ASAN_OPTIONS");
  return {std::string("LD_PRELOAD=") + BAD_SECTOR_SHIM_PATH, "VOK_BAD_SECTORS_HEALED=" + healed,
          std::string(flaky ? "VOK_FLAKY_SECTORS=" : "VOK_BAD_SECTORS=") + std::to_string(info.st_ino) + ":" + list,
          std::string("ASAN_OPTIONS=verify_asan_link_order=0") + (asanOptions ? std::string(":") + asanOptions : "")};
}

// Files on a failing disk: the bad-sector shim preloaded into vok fails every read that touches
// chosen places of one file (named by its inode) with EIO, as a disk does.
class VokBadSectors : public VokTree {
 protected:
  static constexpr const char* kPath = "photos/big.bin";
  static constexpr int64_t kSize = 1200000;

  // The environment of a vok run that reads `places` ({offset, length}) of `path` as a bad
  // disk would, or (`flaky`) as one that gives other bytes each time.
  std::vector<std::string> Failing(const std::vector<std::pair<int64_t, int64_t>>& places, bool flaky = false,
                                   const std::string& path = kPath) {
    return BadSectorEnvironment(At(path), places, flaky, healed_ / "healed");
  }

  JsonReport VokJsonWith(std::vector<std::string> arguments, const std::vector<std::string>& environment,
                         int expectedExit) {
    arguments.push_back("--json");
    const VokRun run = Vok(arguments, environment);
    EXPECT_EQ(run.exitCode, expectedExit) << run.out << run.err;
    return ParseJsonLines(run.out);
  }

  ScratchDirectory healed_;  // the bad places a write healed
};

struct BadSectorCase {
  const char* name;
  std::vector<std::pair<int64_t, int64_t>> bad;     // the places the disk cannot read
  std::vector<std::pair<int64_t, int64_t>> listed;  // what vok lists: the bad places inside the file
  int64_t flippedAt = -1;   // a byte that rotted besides
  int64_t zerosAt = -1;     // a sector that held zeros when it was protected
};

void PrintTo(const BadSectorCase& testCase, std::ostream* out) { *out << testCase.name; }

class VokUnreadableSectors : public VokBadSectors, public ::testing::WithParamInterface<BadSectorCase> {};

// Scrub finds the places and lists them; repair rebuilds them, by a copy renamed over the file
// and in place for a file with two names, and keeps the damaged original.
TEST_P(VokUnreadableSectors, PosixAreListedAndRepaired) {
  const BadSectorCase& testCase = GetParam();
  if (kVokOfWindows) GTEST_SKIP() << "the shim is preloaded into a POSIX vok";
  for (const bool twoNames : {false, true}) {
    SCOPED_TRACE(twoNames ? "in place" : "by a copy");
    std::string bytes = RandomBytes(kSize, 1);
    if (testCase.zerosAt >= 0) bytes.replace(static_cast<size_t>(testCase.zerosAt), 4096, 4096, '\0');
    Write(kPath, bytes);
    const std::string second = std::string(kPath) + ".second-name";
    fs::remove(At(second));
    fs::remove(At(std::string(kPath) + ".vok-damaged"));
    if (twoNames) fs::create_hard_link(At(kPath), At(second));
    ProtectAll();
    if (testCase.flippedAt >= 0) Rot(kPath, static_cast<size_t>(testCase.flippedAt));
    const std::string onDisk = ReadWholeFile(At(kPath));
    const auto environment = Failing(testCase.bad);

    const VokRun text = Vok({"scrub"}, environment);
    EXPECT_EQ(text.exitCode, 2) << text.out << text.err;
    for (const auto& [offset, length] : testCase.listed) {
      const std::string line = "unreadable " + std::to_string(length) + " bytes at " + std::to_string(offset) + "\n";
      EXPECT_NE(text.out.find(std::string(21, ' ') + line), std::string::npos) << text.out;
    }
    const JsonReport scrub = VokJsonWith({"scrub"}, environment, 2);
    const std::string name = scrub.files.count(kPath) ? kPath : second;
    ASSERT_TRUE(scrub.files.count(name)) << text.out;
    EXPECT_EQ(scrub.StatusOf(name), "damaged");
    EXPECT_EQ(scrub.files.at(name)["unreadable"], nlohmann::json(testCase.listed));
    EXPECT_TRUE(ReadWholeFile(At(kPath)) == onDisk) << "a scrub wrote the file";

    const JsonReport repair = VokJsonWith({"repair"}, environment, 0);
    const std::string repaired = repair.StatusOf(kPath) == "repaired" ? kPath : second;
    EXPECT_EQ(repair.StatusOf(repaired), "repaired");
    EXPECT_EQ(repair.files.at(repaired)["unreadable"], nlohmann::json(testCase.listed));
    EXPECT_TRUE(ReadWholeFile(At(kPath)) == bytes) << "the file is not the one protected";
    const std::string message = repair.files.at(repaired).value("message", "");
    std::string backup = onDisk;
    if (twoNames) {
      // The kept copy has zeros where the disk gave nothing back; the file is the same inode.
      for (const auto& [offset, length] : testCase.listed) backup.replace(static_cast<size_t>(offset), static_cast<size_t>(length), static_cast<size_t>(length), '\0');
      EXPECT_TRUE(ReadWholeFile(At(second)) == bytes);
      EXPECT_NE(message.find("with zeros where the file could not be read"), std::string::npos) << message;
      EXPECT_FALSE(FileExists(At(".vok/undo")));
    } else {
      EXPECT_NE(message.find("its unreadable places stay unreadable there"), std::string::npos) << message;
    }
    EXPECT_TRUE(ReadWholeFile(At(repaired + ".vok-damaged")) == backup) << "the damaged original is not kept";
    // Every unreadable place was written anew, even where its zeros were the repaired bytes: the
    // disk gives it back now.
    const JsonReport after = VokJsonWith({"scrub"}, environment, 0);
    EXPECT_EQ(after.StatusOf(kPath), "intact");
    EXPECT_EQ(after.files.at(kPath).value("unreadable", nlohmann::json()), nlohmann::json());
    fs::remove(At(repaired + ".vok-damaged"));
    fs::remove(healed_ / "healed");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, VokUnreadableSectors,
    ::testing::Values(BadSectorCase{"OneSector", {{4096, 4096}}, {{4096, 4096}}},
                      BadSectorCase{"ARunOfSectors", {{1048576, 8192}}, {{1048576, 8192}}},
                      BadSectorCase{"FirstSector", {{0, 4096}}, {{0, 4096}}},
                      // The file ends inside its last sector: only its own bytes are listed.
                      BadSectorCase{"LastSector", {{1196032, 4096}}, {{1196032, 3968}}},
                      BadSectorCase{"OneSectorAndAFlippedByte", {{8192, 4096}}, {{8192, 4096}}, 600000},
                      // Read as zeros, the sector checks out: unreadable is damage all the same.
                      BadSectorCase{"ASectorOfZeros", {{12288, 4096}}, {{12288, 4096}}, -1, 12288}),
    CaseName<BadSectorCase>);

// A file too small for a Vok file, kept as a copy in the store, is read past its bad sector too
// and restored from its copy.
TEST_F(VokBadSectors, PosixACopiedFileWithABadSectorIsRestored) {
  if (kVokOfWindows) GTEST_SKIP() << "the shim is preloaded into a POSIX vok";
  const std::string path = "docs/note.txt";
  ProtectAll();
  const std::string bytes = ReadWholeFile(At(path));
  const auto environment = Failing({{0, 4096}}, false, path);
  const JsonReport scrub = VokJsonWith({"scrub"}, environment, 2);
  EXPECT_EQ(scrub.StatusOf(path), "damaged");
  EXPECT_EQ(scrub.files.at(path)["unreadable"], nlohmann::json::parse("[[0, 32]]"));
  const JsonReport repair = VokJsonWith({"repair"}, environment, 0);
  EXPECT_EQ(repair.StatusOf(path), "repaired");
  EXPECT_EQ(ReadWholeFile(At(path)), bytes);
  EXPECT_EQ(ReadWholeFile(At(path + ".vok-damaged")), bytes) << "the original, bad sector and all, is kept";
}

// Bytes that come out differently at every read are never taken for the file's: what a repair
// makes of them does not prove out, and the file is left as it is.
TEST_F(VokBadSectors, PosixReadsThatDifferEachTimeAreNeverRepaired) {
  if (kVokOfWindows) GTEST_SKIP() << "the shim is preloaded into a POSIX vok";
  ProtectAll();
  const std::string bytes = ReadWholeFile(At(kPath));
  const auto environment = Failing({{0, 65536}}, true);
  EXPECT_EQ(VokJsonWith({"scrub"}, environment, 3).StatusOf(kPath), "beyond-repair");
  const JsonReport repair = VokJsonWith({"repair"}, environment, 3);
  EXPECT_EQ(repair.StatusOf(kPath), "beyond-repair");
  EXPECT_TRUE(ReadWholeFile(At(kPath)) == bytes) << "the file was written";
  EXPECT_FALSE(FileExists(At(std::string(kPath) + ".vok-damaged")));
}

// A disk that takes long over each bad sector: the file is given up once its failing reads
// took the bound, and said so; the run goes on with the other files.
TEST_F(VokBadSectors, PosixReadErrorTimeBoundGivesTheFileUp) {
  if (kVokOfWindows) GTEST_SKIP() << "the shim is preloaded into a POSIX vok";
  ProtectAll();
  Rot("docs/other.bin", 1000);
  auto environment = Failing({{0, 65536}});
  environment.push_back("VOK_BAD_SECTORS_DELAY_MS=300");
  environment.push_back("VOK_READ_ERROR_SECONDS=1");
  const VokRun run = Vok({"scrub"}, environment);
  EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
  EXPECT_NE(run.out.find("photos/big.bin: gave up reading photos/big.bin after 1 s of read errors"), std::string::npos)
      << run.out;
  const JsonReport scrub = VokJsonWith({"scrub"}, environment, 2);
  EXPECT_EQ(scrub.StatusOf(kPath), "unreadable");
  EXPECT_EQ(scrub.StatusOf("docs/other.bin"), "damaged");
  // A file given up stays unreadable to the runs that do not read it again.
  EXPECT_EQ(VokJson({"status"}, 2).StatusOf(kPath), "unreadable");
  EXPECT_EQ(VokJsonWith({"scrub", "--only-bad"}, {}, 2).StatusOf(kPath), "intact") << "read again, it is settled";
}

// A bad sector whose read outlasts the stall limit: the job is given up, and the one read
// already in the kernel is the last read of the file; no retry of its pieces, no second
// layer, no other pass follows it.
TEST_F(VokBadSectors, PosixJobGivenUpByTheWatchdogIssuesNoFurtherRead) {
  if (kVokOfWindows) GTEST_SKIP() << "the shim is preloaded into a POSIX vok";
  ProtectAll();
  const std::string log = healed_ / "failing-reads";
  auto environment = Failing({{8192, 4096}});
  environment.push_back("VOK_BAD_SECTORS_DELAY_MS=4000");
  environment.push_back("VOK_BAD_SECTORS_LOG=" + log);
  environment.push_back("VOK_STALL_SECONDS=1");
  const VokRun run = Vok({"scrub", "-j", "1", "--json"}, environment);
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  const JsonReport report = ParseJsonLines(run.out);
  EXPECT_EQ(report.StatusOf(kPath), "unreadable");
  EXPECT_NE(report.files.at(kPath).value("message", "").find("its job was given up"), std::string::npos) << run.out;
  for (const char* path : {"photos/2024/mid.bin", "docs/other.bin", "docs/fifth.bin", "docs/note.txt"})
    EXPECT_EQ(report.StatusOf(path), "intact") << path;
  const std::string reads = ReadWholeFile(log);
  EXPECT_EQ(std::count(reads.begin(), reads.end(), '\n'), 1) << "failing reads served:\n" << reads;
}

// A terminal resized during a run gets a progress line of its new width.
TEST_F(VokBadSectors, PosixProgressLineFollowsAResizedTerminal) {
  if (kVokOfWindows) GTEST_SKIP() << "the shim is preloaded into a POSIX vok";
  ProtectAll();
  auto environment = Failing({{0, 4096}});
  environment.push_back("VOK_BAD_SECTORS_DELAY_MS=500");
  TerminalJob run(VOK_PATH, {"scrub", "--jobs", "4"}, tree_.path(), TerminalJob::Control::None, 200, environment);
  ASSERT_TRUE(run.WaitFor("\rscrub: ")) << run.output();
  run.Resize(40);
  run.Wait();
  const auto redraws = ProgressRedraws(run.output(), "scrub");
  ASSERT_FALSE(redraws.empty()) << run.output();
  for (const auto& line : redraws) EXPECT_LE(line.size(), 199u) << line;
  EXPECT_LE(redraws.back().size(), 39u) << redraws.back();
}

// A status beside a running scrub answers from the manifest the scrub saved last and says how
// far the scrub has come, from what it publishes in the store; the scrub takes that back at its
// end. What a killed run left published is no news to the next status.
TEST_F(VokBadSectors, PosixStatusBesideARunningScrubSaysHowFarItHasCome) {
  if (kVokOfWindows) GTEST_SKIP() << "the shim is preloaded into a POSIX vok";
  ProtectAll();
  auto environment = Failing({{0, 4096}});
  environment.push_back("VOK_BAD_SECTORS_DELAY_MS=500");
  auto scrub = std::async(std::launch::async, [&] { return Vok({"scrub"}, environment); });
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!FileExists(At(".vok/progress")) && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const VokRun status = Vok({"status"});
  const JsonReport json = ParseJsonLines(Vok({"status", "--json"}).out);
  const VokRun scrubbed = scrub.get();
  EXPECT_EQ(scrubbed.exitCode, 2) << scrubbed.out << scrubbed.err;
  EXPECT_EQ(status.exitCode, 0) << status.out << status.err;
  EXPECT_NE(status.out.find("vok status: 5 files: 5 intact"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("another vok is at work on the store: scrub, started "), std::string::npos) << status.out;
  const nlohmann::json running = json.summary["summary"]["running"];
  EXPECT_EQ(running["command"], "scrub") << json.summary;
  EXPECT_TRUE(running["files_done"].is_number() && running["bytes_total"].is_number()) << json.summary;
  EXPECT_FALSE(FileExists(At(".vok/progress")));
  WriteWholeFile(At(".vok/progress"), ReadWholeFile(At(".vok/manifest.0")));
  const VokRun later = Vok({"status"});
  EXPECT_EQ(later.out.find("another vok"), std::string::npos) << later.out;
  EXPECT_FALSE(FileExists(At(".vok/progress")));
}

// A file in segments is repaired in place: a bad sector of data and one of a hole (zeros, which
// check out) are listed at their offsets in the file, not the segment, and both written anew.
TEST_F(VokLargeFile, PosixUnreadableSectorsAreRepairedInPlace) {
  if (kVokOfWindows) GTEST_SKIP() << "the shim is preloaded into a POSIX vok";
  ProtectAll();
  const std::string intact = Sample();
  const ScratchDirectory healed;
  const std::vector<std::pair<int64_t, int64_t>> places = {{int64_t{1000} << 20, 4096}, {int64_t{1500} << 20, 4096}};
  const auto environment = BadSectorEnvironment(At("huge.bin"), places, false, healed / "healed");
  const auto found = ParseJsonLines(Vok({"scrub", "--json"}, environment).out).files.at("huge.bin");
  EXPECT_EQ(found["status"], "damaged");
  EXPECT_EQ(found["unreadable"], nlohmann::json(places));
  const auto repaired = ParseJsonLines(Vok({"repair", "--json"}, environment).out).files.at("huge.bin");
  EXPECT_EQ(repaired["status"], "repaired");
  EXPECT_TRUE(Sample() == intact);
  EXPECT_FALSE(FileExists(At(".vok/undo")));
  const auto after = ParseJsonLines(Vok({"scrub", "--json"}, environment).out).files.at("huge.bin");
  EXPECT_EQ(after["status"], "intact") << "a place was left unwritten";
}

}  // namespace
