// vok end to end: the command line (exit codes and messages), the shell completions,
// the metrics file, and the progress line on a terminal.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "terminal_job.h"
#include "tool_runner.h"
#include "vok_e2e_support.h"

namespace {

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
                      // A group shape beyond what GF(2^8) codes, or without parity, is refused.
                      CommandLineCase{"GroupsWiderThanTheField", {"protect", "--groups", "250+6"}, 1,
                                      "vok: error: --groups: '250+6' is not K+M"},
                      CommandLineCase{"GroupsWithoutParity", {"protect", "--groups", "32+0"}, 1, "is not K+M"},
                      CommandLineCase{"GroupsOfOneSlot", {"protect", "--groups", "1+2"}, 1, "is not K+M"},
                      CommandLineCase{"GroupsWithASign", {"protect", "--groups", "32+-2"}, 1, "is not K+M"},
                      CommandLineCase{"GroupsNotAShape", {"protect", "--groups", "32"}, 1, "is not K+M"},
                      CommandLineCase{"BadJobs", {"scrub", "-j", "0"}, 1, "-j"},
                      CommandLineCase{"BadMode", {"protect", "--mode", "7"}, 1, "mode"},
                      CommandLineCase{"NoSuchPath", {"status", "nowhere"}, 1, "no such file"},
                      CommandLineCase{"CompletionOfAnotherShell", {"completion", "tcsh"}, 1, "tcsh"},
                      CommandLineCase{"BadWaitForLock", {"scrub", "--wait-for-lock", "soon"}, 1, "--wait-for-lock"},
                      CommandLineCase{"UnknownCommand", {"bogus"}, 1,
                                      "'bogus' is not a vok command; the commands are protect, scrub, repair, restore, status, completion"},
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

}  // namespace
