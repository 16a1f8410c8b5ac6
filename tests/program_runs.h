#pragma once
// The runs the end-to-end tests make of the programs, kept for the check of the manual pages
// (man_pages_test.cpp): each run's program, arguments, exit code and everything it printed.
// A build that defines VOK_PROGRAM_RUNS_DIR keeps them there, one file per run; others keep
// nothing.

#include <map>
#include <string>
#include <vector>

// One recorded run.
struct ProgramRun {
  std::string program;  // the program's file name without folder and ".exe"
  std::string firstArgument;
  int exitCode = -1;    // -1 when it did not exit normally
  std::string output;
};

// Keeps a run of `program` (a path) if this build keeps runs; never fails a test.
void RecordProgramRun(const std::string& program, const std::vector<std::string>& arguments, int exitCode,
                      const std::string& output);

// Every run kept in `directory`, by program.
std::map<std::string, std::vector<ProgramRun>> ReadProgramRuns(const std::string& directory);
