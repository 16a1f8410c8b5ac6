#include "tool_runner.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

ToolRun RunTool(const std::string& program, const std::vector<std::string>& arguments, const std::string& directory,
                const std::string& input, int64_t fileSizeLimit, const std::vector<std::string>& environment) {
  char inputPath[] = "/tmp/vok-input-XXXXXX";
  const int inputFile = mkstemp(inputPath);
  if (inputFile < 0) throw std::runtime_error("mkstemp");
  if (write(inputFile, input.data(), input.size()) != static_cast<ssize_t>(input.size())) throw std::runtime_error("write");
  lseek(inputFile, 0, SEEK_SET);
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
    for (const auto& setting : environment) putenv(const_cast<char*>(setting.c_str()));
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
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
  if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.termSignal = WTERMSIG(status);
  return run;
}

ScratchDirectory::ScratchDirectory() {
  char pattern[] = "/tmp/vok-test-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}

ScratchDirectory::~ScratchDirectory() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void WriteWholeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool FileExists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

std::string RandomBytes(size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(count, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(random());
  if (count > 0 && bytes.back() == 0) bytes.back() = 1;
  return bytes;
}

std::string Patched(std::string bytes, size_t offset, const std::string& replacement) {
  bytes.replace(offset, replacement.size(), replacement);
  return bytes;
}

std::map<std::string, std::string> FilesIn(const std::string& directory) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    if (entry.is_regular_file()) files[entry.path().filename().string()] = ReadWholeFile(entry.path().string());
  }
  return files;
}

std::string RepairLines(const std::string& output) {
  std::string lines;
  for (size_t start = 0; start < output.size();) {
    const size_t end = output.find("\r\n", start);
    const size_t next = end == std::string::npos ? output.size() : end + 2;
    const std::string line = output.substr(start, next - start);
    if (line.starts_with("  Chunk ") || line.starts_with("   Block[")) lines += line;
    start = next;
  }
  return lines;
}
