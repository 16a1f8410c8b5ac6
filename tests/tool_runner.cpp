/*
 * Starts a tool in a child process and gathers what it prints and how it ends. Input comes from an
 * unnamed temporary file, while standard output and standard error share one pipe and so arrive in
 * the order written. The parent reads that pipe to its end before it waits for the child, as a
 * tool with much to print would otherwise block on a full pipe.
 */
#include "tool_runner.h"

#include "program_runs.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

ToolRun RunTool(const std::string& program, const std::vector<std::string>& arguments, const std::string& directory,
                const std::string& input, int64_t fileSizeLimit, const std::vector<std::string>& environment) {
  char inputPath[] = "/tmp/vok-input-XXXXXX";
  const int inputFile = mkstemp(inputPath);
  if (inputFile < 0) throw std::runtime_error("mkstemp");
  if (write(inputFile, input.data(), input.size()) != static_cast<ssize_t>(input.size())) throw std::runtime_error("write");
  // The child inherits the file offset, so without the rewind it would start reading at the end of
  // the input.
  lseek(inputFile, 0, SEEK_SET);
  // The open descriptor keeps the file alive without its name, so nothing is left behind.
  unlink(inputPath);

  int outputPipe[2];
  if (pipe(outputPipe) != 0) throw std::runtime_error("pipe");
  const pid_t child = fork();
  if (child == 0) {
    dup2(inputFile, STDIN_FILENO);
    dup2(outputPipe[1], STDOUT_FILENO);
    dup2(outputPipe[1], STDERR_FILENO);
    close(outputPipe[0]);
    if (chdir(directory.c_str()) != 0) _exit(126);
    if (fileSizeLimit >= 0) {
      rlimit limit{static_cast<rlim_t>(fileSizeLimit), static_cast<rlim_t>(fileSizeLimit)};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    // putenv keeps the pointer rather than a copy; the strings live until execvp.
    for (const auto& setting : environment) putenv(const_cast<char*>(setting.c_str()));
    // A runner (wine for the Windows tools) is started in the tool's place and given the
    // tool as its first argument.
    const std::string runner = VOK_TOOL_RUNNER;
    std::vector<char*> argv;
    if (!runner.empty()) argv.push_back(const_cast<char*>(runner.c_str()));
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  // As long as the parent held this write end, read would never report the end of the output.
  close(outputPipe[1]);
  close(inputFile);
  ToolRun run;
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(outputPipe[0], buffer, sizeof buffer);
    if (got > 0) {
      run.output.append(buffer, static_cast<size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  close(outputPipe[0]);
  int status = 0;
  waitpid(child, &status, 0);
  // A tool ended by a signal keeps exitCode at -1 and sets termSignal instead.
  if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.termSignal = WTERMSIG(status);
  RecordProgramRun(program, arguments, run.exitCode, run.output);
  return run;
}
