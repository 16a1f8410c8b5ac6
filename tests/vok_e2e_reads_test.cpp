// vok end to end: reads that fail or hang, files changed while read, runs stopped by a
// signal or killed at random moments, and files on a failing disk (the bad-sector shim):
// unreadable sectors listed and repaired, flaky reads, the read-error bounds, the watchdog,
// and what the progress line and status say meanwhile.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "terminal_job.h"
#include "tool_runner.h"
#include "vok_e2e_support.h"

namespace {

TEST_F(VokTree, UnreadableFileIsReportedAndTheRunGoesOn) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not stop root";
  ProtectAll();
  chmod(At("docs/other.bin").c_str(), 0);
  const JsonReport scrub = VokJson({"scrub"}, 1);
  chmod(At("docs/other.bin").c_str(), 0644);
  EXPECT_EQ(scrub.StatusOf("docs/other.bin"), "unreadable");
  EXPECT_EQ(scrub.StatusOf("photos/big.bin"), "intact");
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

// A file the disk gives nothing of, from end to end, is beyond its Vok file and parity but not
// beyond its group: scrub says it can be repaired and repair rebuilds it whole from the group.
TEST_F(VokBadSectors, PosixAFileUnreadableThroughoutComesBackFromItsGroup) {
  if (kVokOfWindows) GTEST_SKIP() << "the shim is preloaded into a POSIX vok";
  const std::string path = "photos/2024/mid.bin";
  ProtectAll();
  const std::string bytes = ReadWholeFile(At(path));
  const auto environment = Failing({{0, 300000}}, false, path);
  const JsonReport scrub = VokJsonWith({"scrub"}, environment, 2);
  EXPECT_EQ(scrub.StatusOf(path), "damaged");
  const JsonReport repair = VokJsonWith({"repair"}, environment, 0);
  EXPECT_EQ(repair.StatusOf(path), "repaired");
  EXPECT_EQ(repair.files.at(path).value("message", "").rfind("rebuilt from its group", 0), 0u);
  EXPECT_EQ(ReadWholeFile(At(path)), bytes);
}

// Bytes that come out differently at every read are never taken for the file's: what a repair
// makes of them does not prove out, and the file is left as it is.
TEST_F(VokBadSectors, PosixReadsThatDifferEachTimeAreNeverRepaired) {
  if (kVokOfWindows) GTEST_SKIP() << "the shim is preloaded into a POSIX vok";
  ProtectAll();
  // Only the file's own protection: its group would rebuild it without reading it.
  DropGroupOf(kPath);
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
