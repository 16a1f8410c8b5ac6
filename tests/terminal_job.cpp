/*
 * Forks a child onto a new pseudo-terminal and gathers what it prints in one growing text. The
 * child either becomes the tool or stays as a small shell that forks the tool, waits for it to
 * stop and passes its end on as an exit code. Output is read only inside WaitFor, which Wait also
 * uses to drain the terminal before it reaps the child.
 */
#include "terminal_job.h"

#include "program_runs.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

TerminalJob::TerminalJob(const char* program, const std::vector<std::string>& arguments,
                         const std::string& directory, Control control, unsigned short columns,
                         const std::vector<std::string>& environment)
    : program_(program), arguments_(arguments) {
  std::vector<char*> argv{const_cast<char*>(program)};
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  winsize size{};
  size.ws_col = columns;
  size.ws_row = columns == 0 ? 0 : 24;
  child_ = forkpty(&master_, nullptr, nullptr, &size);
  // The parent leaves here, as does a failed fork with -1. Everything below runs in the child and
  // must end in execv or _exit, or a copy of the test process would carry on with the tests.
  if (child_ != 0) return;
  for (const auto& setting : environment) putenv(const_cast<char*>(setting.c_str()));
  if (chdir(directory.c_str()) != 0) _exit(126);
  if (control == Control::None) {
    execv(program, argv.data());
    _exit(127);
  }
  // Once the job owns the terminal, this shell is in the background, and its later tcsetpgrp would
  // stop it if SIGTTOU were not ignored. The job inherits that setting, so it restores the default
  // before execv.
  signal(SIGTTOU, SIG_IGN);
  const pid_t job = fork();
  if (job == 0) {
    setpgid(0, 0);
    tcsetpgrp(STDIN_FILENO, getpid());
    signal(SIGTTOU, SIG_DFL);
    execv(program, argv.data());
    _exit(127);
  }
  // Parent and job both set the group, so it exists whichever runs first.
  setpgid(job, job);
  int status = 0;
  waitpid(job, &status, WUNTRACED);
  if (!WIFSTOPPED(status)) _exit(kEndedBeforeStop);
  tcsetpgrp(STDIN_FILENO, getpgrp());
  // A stopped job keeps SIGTERM pending until SIGCONT wakes it.
  if (control == Control::KillInBackground) kill(job, SIGTERM);
  kill(job, SIGCONT);
  waitpid(job, &status, WUNTRACED);
  if (WIFSTOPPED(status)) {
    kill(job, SIGKILL);
    _exit(kStoppedInBackground);
  }
  // A tool ended by SIGTERM (15) gives 115.
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : kSignalBase + WTERMSIG(status));
}

TerminalJob::~TerminalJob() {
  if (child_ > 0 && !waited_) {
    kill(child_, SIGKILL);
    waitpid(child_, nullptr, 0);
  }
  close(master_);
}

bool TerminalJob::WaitFor(const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    const size_t found = text_.find(text, searchFrom_);
    if (found != std::string::npos) {
      searchFrom_ = found + text.size();
      return true;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    pollfd request{master_, POLLIN, 0};
    if (poll(&request, 1, 100) <= 0) continue;
    char buffer[65536];
    const ssize_t got = read(master_, buffer, sizeof buffer);
    if (got <= 0) return false;
    // The terminal turns each LF into CR LF; the tool's own CR LF thus arrives as CR CR LF.
    for (ssize_t i = 0; i < got; ++i) {
      // Looking back into text_ rather than the buffer also catches a sequence split between two
      // reads.
      if (buffer[i] == '\n' && text_.ends_with("\r\r")) text_.pop_back();
      text_.push_back(buffer[i]);
    }
  }
}

bool TerminalJob::Type(const std::string& keys) {
  return write(master_, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
}

int TerminalJob::Wait() {
  WaitFor("\x01never");  // drains until the terminal closes
  int status = 0;
  waitpid(child_, &status, 0);
  waited_ = true;
  // The exit code of the tool itself: a job-control shell's own codes are not the tool's.
  const int exitCode = WIFEXITED(status) && WEXITSTATUS(status) < kEndedBeforeStop ? WEXITSTATUS(status) : -1;
  RecordProgramRun(program_, arguments_, exitCode, text_);
  return status;
}

void TerminalJob::Resize(unsigned short columns) const {
  winsize size{};
  size.ws_col = columns;
  size.ws_row = 24;
  ioctl(master_, TIOCSWINSZ, &size);
}

termios TerminalJob::Settings() const {
  termios settings{};
  tcgetattr(master_, &settings);
  return settings;
}

void TerminalJob::Signal(int signalNumber) const {
  if (child_ > 0 && !waited_) kill(child_, signalNumber);
}
