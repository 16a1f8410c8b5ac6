/*
 * Defines the commands as a constant table and turns the shared part of a command line into
 * SharedOptions. An entry ties a command's name to its starting store policy, its option factory
 * and its flow. Option handling has two stages: the Add methods register targets with the parser,
 * then the Check methods convert what was kept as text and print an error when it is out of range.
 * The checks therefore belong after parsing, and before anything reads the number of jobs or the
 * lock wait.
 */
#include "vok/commands/command_table.h"

#include <charconv>
#include <iostream>
#include <optional>
#include <thread>

#include "vok/budget.h"
#include "vok/commands/command_context.h"

namespace {

// The number `text` spells in decimal digits alone (no sign, space or exponent), when it lies
// from `lowest` to `highest`; nothing otherwise, a number too large for any integer included.
std::optional<int> WholeNumberWithin(const std::string& text, int lowest, int highest) {
  int value = 0;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars alone would take a minus sign, so the digits are checked separately: "-5" and "12x"
  // are refused, while "007" gives 7. A number too large for int sets the failure code and leaves
  // value at 0, which must not be mistaken for a result.
  const bool digitsOnly = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
  if (!digitsOnly || failure != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value < lowest || value > highest) return std::nullopt;
  return value;
}

// What a command may do with the store, by field.
constexpr bool kMayCreate = true, kBesideAnotherRun = true, kMayReadOnly = true, kPublishes = true, kSaves = true;

// A policy before the command's options adjust it.
StorePolicy PolicyOf(const char* command, bool mayCreate, bool besideAnotherRun, bool mayReadOnly, const char* writer,
                     bool publishes, bool saves) {
  // Designated initializers must follow the order in which StorePolicy declares its fields.
  // pathsMayBeGone is not named here, so it starts false.
  return {.command = command,
          .mayCreate = mayCreate,
          .mayReadBesideAnotherRun = besideAnotherRun,
          .mayReadOnly = mayReadOnly,
          .writer = writer,
          .publishesProgress = publishes,
          .savesManifest = saves,
          .rebuildManifest = false,
          .newStoreMode = std::nullopt};
}

// A negated constant in a PolicyOf call passes false, so !kMayCreate reads as "may not create".
// The policies hold strings built at startup, so another file's static initializer must not count
// on finding this table filled.
const CommandEntry kCommands[] = {
    {.name = "protect",
     .summary = "protect new and edited files, relink moved ones",
     .policy = PolicyOf("protect", kMayCreate, !kBesideAnotherRun, !kMayReadOnly, "'vok protect'", kPublishes, kSaves),
     .newOptions = NewProtectOptions,
     .prepare = PrepareProtect,
     .flow = Protect,
     .protecting = true,
     .suggestsRepair = false},
    {.name = "scrub",
     .summary = "check files against their protection, changing none",
     .policy = PolicyOf("scrub", !kMayCreate, !kBesideAnotherRun, kMayReadOnly, "'vok scrub'", kPublishes, kSaves),
     .newOptions = NewScrubOptions,
     .prepare = nullptr,
     .flow = Scrub,
     .protecting = false,
     .suggestsRepair = true},
    {.name = "repair",
     .summary = "repair damaged files in place, keeping the originals",
     // Only a dry run may look at a store that cannot be written; its options say.
     .policy = PolicyOf("repair", !kMayCreate, !kBesideAnotherRun, !kMayReadOnly, "'vok repair' without --dry-run",
                        kPublishes, kSaves),
     .newOptions = NewRepairOptions,
     .prepare = nullptr,
     .flow = Repair,
     .protecting = false,
     .suggestsRepair = false},
    {.name = "restore",
     .summary = "put back missing files, links and folders from the store",
     // A dry run and a restore elsewhere leave the store as it is; its options say.
     .policy = PolicyOf("restore", !kMayCreate, !kBesideAnotherRun, !kMayReadOnly,
                        "'vok restore' into the tree without --dry-run", !kPublishes, kSaves),
     .newOptions = NewRestoreOptions,
     .prepare = nullptr,
     .flow = Restore,
     .protecting = false,
     .suggestsRepair = false},
    {.name = "status",
     .summary = "what the store knows, without reading any file",
     .policy = PolicyOf("status", !kMayCreate, kBesideAnotherRun, kMayReadOnly, "'vok status'", !kPublishes, !kSaves),
     .newOptions = NewStatusOptions,
     .prepare = nullptr,
     .flow = Status,
     .protecting = false,
     .suggestsRepair = false},
};

}  // namespace

// The span views the static table without copying it, so it stays valid while the program runs.
std::span<const CommandEntry> Commands() { return kCommands; }

void SharedOptionLine::AddJobs(CLI::App& command) {
  // The parser keeps a reference to jobs_, so this object must live until parsing ends. A command
  // that never calls this leaves jobs_ empty and gets the default count.
  command.add_option("-j,--jobs", jobs_, "parallel jobs (default: the number of processors)")->type_name("N");
}

// Flags, paths and the metrics file go straight into the shared options; only the lock wait is
// held as text for its check.
void SharedOptionLine::AddOutputAndStore(CLI::App& command) {
  command.add_flag("--json", options_.json, "one JSON object per file on standard output, then a summary");
  command.add_flag("-q,--quiet", options_.quiet, "only the lines of damage and errors");
  command.add_option("--metrics", options_.metricsFile,
                     "write the run's outcome to FILE for Prometheus (node_exporter's textfile format)")
      ->type_name("FILE");
  command.add_option("--wait-for-lock", waitForLock_,
                     "wait up to DURATION (90s, 30m, 2h) for a store another vok is using, instead of ending")
      ->type_name("DURATION");
  command.add_flag("--trust-store", options_.trustStore,
                   "use the store even when another user owns it, others may write it, or it is a link");
  command.add_option("PATH", options_.paths, "folders or files inside the tree (default: the current folder)")
      ->type_name("");
}

bool SharedOptionLine::CheckJobs() {
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1. The limit
  // of 1024 applies only to a number given with -j.
  options_.jobs = std::max(1u, std::thread::hardware_concurrency());
  if (jobs_.empty()) return true;
  const auto count = WholeNumberWithin(jobs_, 1, 1024);
  if (!count) {
    std::cerr << "vok: error: -j wants a number of jobs from 1 to 1024, not '" << jobs_ << "'\n";
    return false;
  }
  options_.jobs = static_cast<unsigned>(*count);
  return true;
}

bool SharedOptionLine::CheckWaitForLock() {
  // No text leaves the wait at its default of 0 seconds.
  if (waitForLock_.empty()) return true;
  const auto seconds = ParseDuration(waitForLock_);
  if (!seconds) {
    std::cerr << "vok: error: --wait-for-lock wants a duration up to 87600h (ten years) such as 90s, 30m or 2h, "
                 "not '"
              << waitForLock_ << "'\n";
    return false;
  }
  options_.waitForLockSeconds = *seconds;
  return true;
}
