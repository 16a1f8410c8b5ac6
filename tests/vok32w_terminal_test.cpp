// Vok32w on a terminal: keys arrive unechoed, cursor and function keys answer through
// their second code, a lone Esc is Esc, a key pressed during the run pauses it, and the
// terminal gets its settings back even when Ctrl+C ends the run.

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "tool_runner.h"

namespace {

class TerminalRun {
 public:
  TerminalRun(const std::vector<std::string>& arguments, const std::string& directory) {
    child_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (child_ == 0) {
      if (chdir(directory.c_str()) != 0) _exit(126);
      std::vector<char*> argv{const_cast<char*>(VOK32W_PATH)};
      for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
      argv.push_back(nullptr);
      execv(VOK32W_PATH, argv.data());
      _exit(127);
    }
  }

  ~TerminalRun() {
    if (child_ > 0 && !waited_) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
    close(master_);
  }

  // Reads until `text` has appeared (true) or 20 seconds have passed (false).
  bool WaitFor(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (output().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd request{master_, POLLIN, 0};
      if (poll(&request, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t got = read(master_, buffer, sizeof buffer);
      if (got <= 0) return output().find(text) != std::string::npos;
      output_.append(buffer, static_cast<size_t>(got));
    }
    return true;
  }

  void Type(const std::string& keys) { ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size())); }

  // Waits for the end of the run, collecting its remaining output.
  int Wait() {
    WaitFor("\x01never");  // drains until the terminal closes
    int status = 0;
    waitpid(child_, &status, 0);
    waited_ = true;
    return status;
  }

  termios Settings() const {
    termios settings{};
    tcgetattr(master_, &settings);
    return settings;
  }

  // What the tool wrote, with the terminal's CR before each LF taken out again.
  std::string output() const {
    std::string text = output_;
    for (size_t at; (at = text.find("\r\r\n")) != std::string::npos;) text.erase(at, 1);
    return text;
  }

 private:
  pid_t child_ = -1;
  int master_ = -1;
  bool waited_ = false;
  std::string output_;
};

class Vok32wPosixTerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::mt19937 random(1);
    std::string host(3 * 524288 + 1000, '\0');
    for (auto& byte : host) byte = static_cast<char>(random());
    WriteWholeFile(dir_ / "host.bin", host);
    ASSERT_EQ(RunTool(VOK32W_PATH, {"B", "host.bin"}, dir_.path(), "").exitCode, 0);
  }

  ScratchDirectory dir_;
};

TEST_F(Vok32wPosixTerminalTest, KeysAreNotEchoedAndALoneEscRefuses) {
  TerminalRun run({"R", "host.bin"}, dir_.path());
  ASSERT_TRUE(run.WaitFor("(Yes/No) \x1b[K")) << run.output();
  run.Type("q\x1b[A\x1b[15~");  // ignored: Q, Up, F5
  usleep(200 * 1000);
  run.Type("\x1b");
  const int status = run.Wait();
  EXPECT_TRUE(run.output().ends_with("(Yes/No) \x1b[KNo\r\nRecovery aborted\r\n")) << run.output();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  const termios after = run.Settings();
  EXPECT_TRUE(after.c_lflag & ICANON);
  EXPECT_TRUE(after.c_lflag & ECHO);
}

TEST_F(Vok32wPosixTerminalTest, SecondCodeOfAKeyAnswersTheOverwriteQuestion) {
  WriteWholeFile(dir_ / "ECC.Vok", "old");
  TerminalRun run({"B", "host.bin"}, dir_.path());
  ASSERT_TRUE(run.WaitFor("(Yes/No/Quit) ")) << run.output();
  run.Type("\x1b[6~");  // Page Down: 0, then 81, the code of Q
  const int status = run.Wait();
  EXPECT_TRUE(run.output().ends_with("Quit\r\n")) << run.output();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  EXPECT_EQ(ReadWholeFile(dir_ / "ECC.Vok"), "old");
}

TEST_F(Vok32wPosixTerminalTest, KeyPressedDuringTheRunPausesIt) {
  TerminalRun run({"R", "host.bin", "ECC.Vok", "fixed.bin"}, dir_.path());
  ASSERT_TRUE(run.WaitFor("(Yes/No) ")) << run.output();
  // The two answers, then a key that is still waiting when the chunk loop starts.
  run.Type("yyk");
  ASSERT_TRUE(run.WaitFor("Press a key to continue...\r\n")) << run.output();
  usleep(100 * 1000);
  EXPECT_EQ(run.output().find("Done."), std::string::npos) << "the run waits";
  run.Type(" ");
  const int status = run.Wait();
  EXPECT_TRUE(run.output().ends_with("NEVER damaged\r\nDone.\r\n")) << run.output();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(ReadWholeFile(dir_ / "fixed.bin"), ReadWholeFile(dir_ / "host.bin"));
}

TEST_F(Vok32wPosixTerminalTest, CtrlCRestoresTheTerminal) {
  TerminalRun run({"R", "host.bin"}, dir_.path());
  ASSERT_TRUE(run.WaitFor("(Yes/No) ")) << run.output();
  EXPECT_FALSE(run.Settings().c_lflag & ICANON) << "single keys while the tool asks";
  run.Type("\x03");
  const int status = run.Wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
  const termios after = run.Settings();
  EXPECT_TRUE(after.c_lflag & ICANON);
  EXPECT_TRUE(after.c_lflag & ECHO);
}

}  // namespace
