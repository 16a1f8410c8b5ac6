#pragma once
// vok's commands in one table: each one's name, summary, options, store policy and flow.

#include <CLI/CLI.hpp>
#include <memory>
#include <span>
#include <string>

#include "vok/commands.h"

struct CommandContext;

// The shared options as each command's part of the command line places them, read as text
// and checked once the line is parsed.
class SharedOptionLine {
 public:
  explicit SharedOptionLine(SharedOptions& options) : options_(options) {}
  // -j: for the commands that read files.
  void AddJobs(CLI::App& command);
  // How the outcome is written, how the store is reached, and which part of the tree.
  void AddOutputAndStore(CLI::App& command);
  // Sets the number of jobs (the processors' unless -j gives it); false after an error said.
  bool CheckJobs();
  // Sets how long to wait for the lock; false after an error said.
  bool CheckWaitForLock();

 private:
  SharedOptions& options_;
  std::string jobs_;
  std::string waitForLock_;
};

// The options only one command takes, and what they change of how it opens the store.
class OwnOptions {
 public:
  virtual ~OwnOptions() = default;
  // Adds the command's options, the shared ones in their places among them.
  virtual void AddTo(CLI::App& command, SharedOptionLine& shared) = 0;
  // Checks the options once parsed, the shared ones in their turn; false after an error said.
  virtual bool Check(SharedOptionLine& shared) { return shared.CheckJobs() && shared.CheckWaitForLock(); }
  // Narrows or widens the table's policy by what the options ask for.
  virtual void Adjust(StorePolicy& policy) const { (void)policy; }
};

// One command of vok.
struct CommandEntry {
  const char* name;                       // as the command line and the report say it
  const char* summary;                    // its line in the help
  StorePolicy policy;                     // before its options adjust it
  std::unique_ptr<OwnOptions> (*newOptions)();  // its own options, unparsed
  bool (*prepare)(CommandContext&);       // before the walk; false ends the run; may be null
  void (*flow)(CommandContext&);          // once the store is open and the tree walked and classified
  bool protecting = false;                // the walk's classes are for protection (edits become news)
  bool suggestsRepair = false;            // a summary with damage names 'vok repair'
};

// The commands, in the order the help lists them.
std::span<const CommandEntry> Commands();

// Each command's options, fresh for one command line.
std::unique_ptr<OwnOptions> NewProtectOptions();
std::unique_ptr<OwnOptions> NewScrubOptions();
std::unique_ptr<OwnOptions> NewRepairOptions();
std::unique_ptr<OwnOptions> NewStatusOptions();
std::unique_ptr<OwnOptions> NewRestoreOptions();

// Runs the command with its options and returns vok's exit code.
int RunCommand(const CommandEntry& command, const SharedOptions& shared, const OwnOptions& own);
