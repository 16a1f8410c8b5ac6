// vok: protects, checks and repairs every file of a folder tree with the Vok files of
// Vok32w and Vok32wo, telling rot from edits.

#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>
#include <vector>

#include "platform/stop_signals.h"
#include "vok/ranges/ranges.h"
#include "vok/classes.h"
#include "vok/commands/command_table.h"
#include "vok/completion.h"

namespace {

// Passed to app.footer, so it closes the help text. The order of severity is not numeric: a run
// with both an error and repairable damage ends with 2, since 2 stands before 1 in the list.
constexpr char kExitCodes[] =
    "Exit codes: 0 all intact and protected; 4 nothing damaged, but some files need 'vok protect';\n"
    "1 an error; 2 damage found, all repairable, or a repair that failed its verification;\n"
    "3 a file beyond repair. The most severe outcome wins: 3, 2, 1, 4, 0.";

// vok's command line: the table's commands, each with its own options, then completion.
struct CommandLine {
  CLI::App app{"vok - protect, scrub and repair whole folders with Vok files", "vok"};
  SharedOptions shared;
  SharedOptionLine sharedLine{shared};
  std::vector<CLI::App*> commands;                 // the table's, in its order
  std::vector<std::unique_ptr<OwnOptions>> owns;   // each one's options, in the same order
  CLI::App* completion = nullptr;
  std::string shell;

  CommandLine() {
    app.footer(kExitCodes);
    app.set_version_flag("--version", "vok " VOK_VERSION);
    app.require_subcommand(1);
    app.fallthrough(false);
    for (const CommandEntry& entry : Commands()) {
      commands.push_back(app.add_subcommand(entry.name, entry.summary));
      owns.push_back(entry.newOptions());
      owns.back()->AddTo(*commands.back(), sharedLine);
    }
    completion = app.add_subcommand("completion", "print the completion script of a shell");
    completion->add_option("SHELL", shell, "bash, zsh or fish")->required()->check(CLI::IsMember({"bash", "zsh", "fish"}));
  }
};

// True when `word` names a command; otherwise says so with the list to pick from. CLI11 would
// take an unknown command for a stray argument and only say that one is required.
bool IsCommand(const CLI::App& app, const std::string& word) {
  std::string names;
  bool known = false;
  for (const CLI::App* command : app.get_subcommands({})) {
    names += (names.empty() ? "" : ", ") + command->get_name();
    known = known || command->get_name() == word;
  }
  if (!known) std::cerr << "vok: error: '" << word << "' is not a vok command; the commands are " << names << "\n";
  return known;
}

// Runs the command, then tells of a stop and waits for reads stuck in the kernel.
int RunAndWindDown(const CommandEntry& command, const SharedOptions& shared, const OwnOptions& own) {
  InstallStopSignals();
  int exitCode = RunCommand(command, shared, own);
  if (StopSignalled()) {
    std::cerr << "vok: stopped; what was done is saved\n";
    exitCode = StoppedExitCode();
  }
  // The store is saved and released by now: a read stuck in the kernel holds nothing of it.
  if (const size_t stuck = StuckJobCount(); stuck > 0) {
    std::cerr << "vok: waiting for " << stuck << (stuck == 1 ? " read" : " reads")
              << " stuck in the kernel (a disk that does not answer); the store is saved and unlocked\n";
    WaitForStuckJobs();
  }
  return exitCode;
}

}  // namespace

int main(int argc, char** argv) {
  CommandLine line;
  if (argc > 1 && argv[1][0] != '-' && !IsCommand(line.app, argv[1])) return kExitError;
  try {
    line.app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // Help and version end with 0; every mistake on the command line with 1, told as vok's own.
    if (error.get_exit_code() == 0) return line.app.exit(error);
    std::cerr << "vok: error: " << error.what() << "\nRun with --help for more information.\n";
    return kExitError;
  }
  if (line.completion->parsed()) {
    std::cout << CompletionScript(line.app, line.shell);
    return kExitAllWell;
  }
  for (size_t index = 0; index < line.commands.size(); ++index) {
    if (!line.commands[index]->parsed()) continue;
    if (!line.owns[index]->Check(line.sharedLine)) return kExitError;
    return RunAndWindDown(Commands()[index], line.shared, *line.owns[index]);
  }
  return kExitError;
}
