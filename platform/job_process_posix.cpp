/*
 * Runs worker processes over a pair of pipes. The parent spawns a worker, sends requests through
 * one pipe, reads answers from the other, then closes its ends and reaps the process. The worker
 * turns its last two arguments back into descriptors and can tie its life to the starter's. Failed
 * pipe calls show up as return values, since a successful start also makes the parent ignore
 * SIGPIPE.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/job_process.h"

extern char** environ;

namespace {

// Where the worker finds its ends of the pipes.
constexpr int kWorkerRequestFd = 3;
constexpr int kWorkerAnswerFd = 4;

}  // namespace

std::optional<JobProcessHandles> StartJobProcess(const std::string& program, const std::vector<std::string>& arguments,
                                                 std::string& error) {
  int requests[2];
  int answers[2];
  if (pipe2(requests, O_CLOEXEC) != 0) {
    error = std::strerror(errno);
    return std::nullopt;
  }
  if (pipe2(answers, O_CLOEXEC) != 0) {
    error = std::strerror(errno);
    close(requests[0]);
    close(requests[1]);
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // dup2 clears close-on-exec on the copies, so only these two ends reach the worker.
  posix_spawn_file_actions_adddup2(&actions, requests[0], kWorkerRequestFd);
  posix_spawn_file_actions_adddup2(&actions, answers[1], kWorkerAnswerFd);

  // The descriptor numbers go last, so arguments {"a"} reach the worker as "a" "3" "4".
  std::vector<std::string> all = arguments;
  all.push_back(std::to_string(kWorkerRequestFd));
  all.push_back(std::to_string(kWorkerAnswerFd));
  std::vector<char*> argv;
  // These pointers borrow from `program` and `all`, so neither may change before the spawn.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (auto& argument : all) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  // posix_spawn returns the error number itself, so the message is built from `failure`, not
  // errno.
  const int failure = posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop the worker's ends: while it held answers[1], ReadChannel would never see
  // the end after the worker died.
  close(requests[0]);
  close(answers[1]);
  if (failure != 0) {
    error = program + ": " + std::strerror(failure);
    close(requests[1]);
    close(answers[0]);
    return std::nullopt;
  }
  // A worker that dies must not end vok with SIGPIPE on the next request.
  signal(SIGPIPE, SIG_IGN);
  return JobProcessHandles{child, requests[1], answers[0]};
}

bool WriteChannel(ChannelHandle channel, std::string_view bytes) {
  // A pipe may take part of the bytes: if 4 of 10 go, the next pass offers the other 6.
  while (!bytes.empty()) {
    const ssize_t written = write(static_cast<int>(channel), bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

int64_t ReadChannel(ChannelHandle channel, char* buffer, size_t capacity) {
  for (;;) {
    const ssize_t got = read(static_cast<int>(channel), buffer, capacity);
    if (got < 0 && errno == EINTR) continue;
    return got;
  }
}

void CloseChannel(ChannelHandle channel) {
  if (channel >= 0) close(static_cast<int>(channel));
}

void KillJobProcess(intptr_t process) {
  // The check matters because kill treats 0 and negative numbers as process groups or all
  // processes.
  if (process > 0) kill(static_cast<pid_t>(process), SIGKILL);
}

void ReapJobProcess(intptr_t process) {
  if (process <= 0) return;
  int status = 0;
  // A killed child keeps its process entry until this wait collects it; a signal merely restarts
  // the wait.
  while (waitpid(static_cast<pid_t>(process), &status, 0) < 0 && errno == EINTR) {
  }
}

ChannelHandle ChannelFromArgument(const std::string& text) { return std::atoi(text.c_str()); }

void EndWithStarter() {
#ifdef __linux__
  const pid_t starter = getppid();
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The starter may have ended before the request took hold.
  if (getppid() != starter) _exit(1);
#endif
}

std::string OwnExecutablePath() {
  char path[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned length.
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

unsigned ProcessorCount() {
  const unsigned count = std::thread::hardware_concurrency();
  // hardware_concurrency gives 0 when the count is unknown.
  return count == 0 ? 1 : count;
}

int64_t OwnProcessId() { return getpid(); }
