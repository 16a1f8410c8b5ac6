// What vok's end-to-end tests share: the runs of vok, the reading of their JSON lines, of
// the metrics text and of the progress line.

#include "vok_e2e_support.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "program_runs.h"

// Starts vok as a child process and turns the text it leaves behind into values a test can
// compare. RunVok forks, sends the child's two output streams to scratch files, waits for its end
// and returns exit code and texts; files, unlike pipes, cannot fill up and block the child while
// the parent sleeps or waits. BadSectorEnvironment builds settings to pass as RunVok's
// environment, and the remaining functions pick JSON lines, metric samples and progress redraws
// out of text.
VokRun RunVok(const std::string& folder, const std::vector<std::string>& arguments,
              const std::vector<std::string>& environment, int killAfter,
              const std::vector<std::string>& launcher, int signal) {
  const ScratchDirectory streams;
  const std::string outPath = streams / "out";
  const std::string errPath = streams / "err";
  const pid_t child = fork();
  if (child == 0) {
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    // _exit skips the exit handlers and stdio buffers the child inherited from the test process.
    if (chdir(folder.c_str()) != 0) _exit(126);
    // putenv keeps the pointer itself, so the strings must live until execvp; `environment` does.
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
    // A child that has already ended stays a zombie until waitpid, so its pid cannot belong to
    // another process here.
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

std::vector<std::string> BadSectorEnvironment(const std::string& path, const std::vector<std::pair<int64_t, int64_t>>& places,
                                              bool flaky, const std::string& healed) {
  struct stat info;
  EXPECT_EQ(stat(path.c_str(), &info), 0);
  // Places {0, 4096} and {8192, 4096} become "0+4096,8192+4096".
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
  // RunVok's putenv replaces an inherited ASAN_OPTIONS, so the caller's options are carried over
  // here.
  return {std::string("LD_PRELOAD=") + BAD_SECTOR_SHIM_PATH, "VOK_BAD_SECTORS_HEALED=" + healed,
          std::string(flaky ? "VOK_FLAKY_SECTORS=" : "VOK_BAD_SECTORS=") + std::to_string(info.st_ino) + ":" + list,
          std::string("ASAN_OPTIONS=verify_asan_link_order=0") + (asanOptions ? std::string(":") + asanOptions : "")};
}

JsonReport ParseJsonLines(const std::string& out) {
  JsonReport report;
  size_t start = 0;
  while (start < out.size()) {
    const size_t end = out.find('\n', start);
    // Without a final newline `end` is npos, and substr clamps the huge length to the rest of the
    // text. A line that is not JSON throws.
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
      // Two hex digits make one byte: "e974" gives 0xE9 and 't'. An odd last digit is dropped.
      for (size_t i = 0; i + 1 < hex.size(); i += 2) path += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    report.files[path] = line;
  }
  return report;
}

std::string MetricsSample(const std::string& text, const std::string& name, const std::string& labelsPart) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // The brace keeps a name from matching a longer one that begins with it; the first matching
    // line wins.
    if (line.rfind(name + "{", 0) == 0 && line.find(labelsPart) != std::string::npos) {
      return line.substr(line.rfind(' ') + 1);
    }
  }
  return "(none)";
}

std::vector<std::string> ProgressRedraws(const std::string& terminalText, const std::string& command) {
  std::vector<std::string> redraws;
  std::istringstream pieces(terminalText);
  for (std::string piece; std::getline(pieces, piece, '\r');) {
    const size_t end = piece.find("\x1b[K");
    // A piece counts only if the erase sequence follows its text: "scrub: 3\x1b[K" gives "scrub:
    // 3".
    if (piece.rfind(command + ": ", 0) == 0 && end != std::string::npos) redraws.push_back(piece.substr(0, end));
  }
  return redraws;
}
