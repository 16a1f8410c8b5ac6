// vok: protects, checks and repairs every file of a folder tree with the Vok files of
// Vok32w and Vok32wo, telling rot from edits.

#include <CLI/CLI.hpp>
#include <charconv>
#include <iostream>
#include <optional>
#include <thread>

#include "platform/stop_signals.h"
#include "vok/ranges/ranges.h"
#include "vok/classes.h"
#include "vok/commands.h"
#include "vok/completion.h"
#include "vok/protections.h"

namespace {

constexpr char kExitCodes[] =
    "Exit codes: 0 all intact and protected; 4 nothing damaged, but some files need 'vok protect';\n"
    "1 an error; 2 damage found, all repairable, or a repair that failed its verification;\n"
    "3 a file beyond repair. The most severe outcome wins: 3, 2, 1, 4, 0.";

// What the command line gives as text, read into CommandOptions once it is parsed.
struct RawOptions {
  std::string jobs;
  std::string waitForLock;
  std::string budget;
};

// The number `text` spells in decimal digits alone (no sign, space or exponent), when it lies
// from `lowest` to `highest`; nothing otherwise, a number too large for any integer included.
std::optional<int> WholeNumberWithin(const std::string& text, int lowest, int highest) {
  int value = 0;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
  const bool digitsOnly = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
  if (!digitsOnly || failure != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value < lowest || value > highest) return std::nullopt;
  return value;
}

// -j: for the commands that read files.
void AddJobsOption(CLI::App& command, RawOptions& raw) {
  command.add_option("-j,--jobs", raw.jobs, "parallel jobs (default: the number of processors)")->type_name("N");
}

// How the outcome is written.
void AddOutputOptions(CLI::App& command, CommandOptions& options) {
  command.add_flag("--json", options.json, "one JSON object per file on standard output, then a summary");
  command.add_flag("-q,--quiet", options.quiet, "only the lines of damage and errors");
  command.add_option("--metrics", options.metricsFile,
                     "write the run's outcome to FILE for Prometheus (node_exporter's textfile format)")
      ->type_name("FILE");
}

// How the store is reached, and which part of the tree.
void AddStoreOptions(CLI::App& command, CommandOptions& options, RawOptions& raw) {
  command.add_option("--wait-for-lock", raw.waitForLock,
                     "wait up to DURATION (90s, 30m, 2h) for a store another vok is using, instead of ending")
      ->type_name("DURATION");
  command.add_flag("--trust-store", options.trustStore,
                   "use the store even when another user owns it, others may write it, or it is a link");
  command.add_option("PATH", options.paths, "folders or files inside the tree (default: the current folder)")
      ->type_name("");
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("vok - protect, scrub and repair whole folders with Vok files", "vok");
  app.footer(kExitCodes);
  app.set_version_flag("--version", "vok " VOK_VERSION);
  app.require_subcommand(1);
  app.fallthrough(false);

  CommandOptions options;
  RawOptions raw;
  CLI::App* protect = app.add_subcommand("protect", "protect new and edited files, relink moved ones");
  AddJobsOption(*protect, raw);
  // Read as text, so that a number too large for an int is refused as not 12 or 6 like any other.
  protect
      ->add_option_function<std::string>(
          "--mode", [&](const std::string& text) { options.mode = text == "6" ? 6 : 12; },
          "Vok file mode for new protection: 12 (Vok32w) or 6 (Vok32wo)")
      ->check(CLI::IsMember({"12", "6"}))
      ->type_name("INT");
  protect
      ->add_option_function<std::string>(
          "--redundancy",
          [&](const std::string& text) {
            options.redundancy = ParseRedundancy(text);
            if (!options.redundancy) throw CLI::ValidationError("--redundancy", "'" + text + "' is not a percentage from 0 to 50 with at most two decimals");
          },
          "Reed-Solomon parity kept beside each Vok file, as a percentage of the file: any single burst of damage up to that share is repaired (default: the store's, 3 for a new store; 0: none)")
      ->type_name("PERCENT");
  AddOutputOptions(*protect, options);
  AddStoreOptions(*protect, options, raw);
  // One PATH to each --accept, so that the folders after it stay the run's own PATHs.
  protect->add_option("--accept", options.accept, "take the changed content of the file PATH as its new truth (repeat for more files)")
      ->type_name("PATH")
      ->allow_extra_args(false);
  protect->add_flag("--prune", options.prune, "drop the entries of missing files (at most 20% without --force) and every previous protection kept of a file whose size changed with its time kept");
  protect->add_flag("--force", options.force, "let --prune drop more than 20% of the entries");
  protect->add_flag("--rebuild-manifest", options.rebuildManifest,
                    "rebuild a lost or damaged manifest from the store and the tree");
  protect->add_flag("--cross-file-systems", options.crossFileSystems,
                    "walk into file systems mounted inside the tree, in this and every later run");

  CLI::App* scrub = app.add_subcommand("scrub", "check files against their protection, changing none");
  AddJobsOption(*scrub, raw);
  AddOutputOptions(*scrub, options);
  AddStoreOptions(*scrub, options, raw);
  scrub->add_option("--budget", raw.budget, "check only N% of the files, or for a DURATION (30m, 90s, 2h)")
      ->type_name("N%|DURATION");
  scrub->add_flag("--only-bad", options.onlyBad, "re-check only the files found damaged before");

  CLI::App* repair = app.add_subcommand("repair", "repair damaged files in place, keeping the originals");
  AddJobsOption(*repair, raw);
  AddOutputOptions(*repair, options);
  AddStoreOptions(*repair, options, raw);
  repair->add_flag("--dry-run", options.dryRun, "say what would be repaired, change nothing");
  repair->add_flag("--backup-in-store", options.backupInStore,
                   "keep damaged originals in the store instead of beside the file");

  CLI::App* status = app.add_subcommand("status", "what the store knows, without reading any file");
  AddOutputOptions(*status, options);
  AddStoreOptions(*status, options, raw);

  std::string shell;
  CLI::App* completion = app.add_subcommand("completion", "print the completion script of a shell");
  completion->add_option("SHELL", shell, "bash, zsh or fish")->required()->check(CLI::IsMember({"bash", "zsh", "fish"}));

  // CLI11 would take an unknown command for a stray argument and only say that one is
  // required: a typo deserves its own name and the list to pick from.
  if (argc > 1 && argv[1][0] != '-') {
    const std::string word = argv[1];
    std::string names;
    bool known = false;
    for (const CLI::App* command : app.get_subcommands({})) {
      names += (names.empty() ? "" : ", ") + command->get_name();
      known = known || command->get_name() == word;
    }
    if (!known) {
      std::cerr << "vok: error: '" << word << "' is not a vok command; the commands are " << names << "\n";
      return kExitError;
    }
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // Help and version end with 0; every mistake on the command line with 1, told as vok's own.
    if (error.get_exit_code() == 0) return app.exit(error);
    std::cerr << "vok: error: " << error.what() << "\nRun with --help for more information.\n";
    return kExitError;
  }
  options.command = app.get_subcommands().front()->get_name();
  if (options.command == "completion") {
    std::cout << CompletionScript(app, shell);
    return kExitAllWell;
  }
  if (options.force && !options.prune) {
    std::cerr << "vok: error: --force only widens --prune; give --prune with it\n";
    return kExitError;
  }
  options.jobs = std::max(1u, std::thread::hardware_concurrency());
  if (!raw.jobs.empty()) {
    const auto count = WholeNumberWithin(raw.jobs, 1, 1024);
    if (!count) {
      std::cerr << "vok: error: -j wants a number of jobs from 1 to 1024, not '" << raw.jobs << "'\n";
      return kExitError;
    }
    options.jobs = static_cast<unsigned>(*count);
  }
  const auto budget = ParseBudget(raw.budget);
  if (!budget) {
    std::cerr << "vok: error: --budget wants N% (up to 100) or a duration up to 87600h (ten years) such as 90s, "
                 "30m or 2h, not '"
              << raw.budget << "'\n";
    return kExitError;
  }
  options.budget = *budget;
  if (!raw.waitForLock.empty()) {
    const auto seconds = ParseDuration(raw.waitForLock);
    if (!seconds) {
      std::cerr << "vok: error: --wait-for-lock wants a duration up to 87600h (ten years) such as 90s, 30m or 2h, "
                   "not '"
                << raw.waitForLock << "'\n";
      return kExitError;
    }
    options.waitForLockSeconds = *seconds;
  }
  InstallStopSignals();
  int exitCode = RunCommand(options);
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
