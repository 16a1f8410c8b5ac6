/*
 * Writes a program run to a small text file of its own, and later reads a folder of such files
 * back into memory, grouped by program name. Writer and reader share the three line prefixes and
 * the order of the header lines, so a change to either has to be made on both sides. The output
 * comes last and unescaped, so it may hold line breaks of its own.
 */
#include "program_runs.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// A run file: three header lines, an empty line, then the output's bytes.
constexpr const char* kProgramLine = "program ";
constexpr const char* kArgumentLine = "argument ";
constexpr const char* kExitLine = "exit ";

// A line break inside the argument would push the exit line out of its place, so "a\nb" is kept as
// "a b".
std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

}  // namespace

void RecordProgramRun(const std::string& program, const std::vector<std::string>& arguments, int exitCode,
                      const std::string& output) {
  const std::string directory = VOK_PROGRAM_RUNS_DIR;
  if (directory.empty()) return;
  std::string name = std::filesystem::path(program).filename().string();
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  // Test processes run side by side: the process number and a count keep their files apart.
  static std::atomic<unsigned> count{0};
  std::error_code ignored;
  std::filesystem::create_directories(directory, ignored);
  const std::string path =
      directory + "/" + name + "-" + std::to_string(getpid()) + "-" + std::to_string(count++) + ".run";
  std::ofstream file(path, std::ios::binary);
  file << kProgramLine << name << '\n'
       << kArgumentLine << OneLine(arguments.empty() ? "" : arguments.front()) << '\n'
       << kExitLine << exitCode << "\n\n"
       << output;
}

std::map<std::string, std::vector<ProgramRun>> ReadProgramRuns(const std::string& directory) {
  std::map<std::string, std::vector<ProgramRun>> runs;
  std::error_code missing;
  // Given an error code, a folder that cannot be opened yields no entries, and so an empty map,
  // instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(directory, missing)) {
    std::ifstream file(entry.path(), std::ios::binary);
    std::string program, argument, exit;
    std::getline(file, program);
    std::getline(file, argument);
    std::getline(file, exit);
    std::string blank;
    std::getline(file, blank);
    if (!program.starts_with(kProgramLine) || !argument.starts_with(kArgumentLine) || !exit.starts_with(kExitLine)) {
      continue;
    }
    ProgramRun run;
    run.program = program.substr(std::string(kProgramLine).size());
    run.firstArgument = argument.substr(std::string(kArgumentLine).size());
    run.exitCode = std::stoi(exit.substr(std::string(kExitLine).size()));
    std::ostringstream rest;
    // Taking the rest of the stream at once, not by lines, keeps the output's line breaks exactly;
    // a run that printed nothing gives an empty string.
    rest << file.rdbuf();
    run.output = rest.str();
    runs[run.program].push_back(std::move(run));
  }
  return runs;
}
