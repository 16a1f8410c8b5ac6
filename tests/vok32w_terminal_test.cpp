// Vok32w on a terminal: keys arrive unechoed, cursor and function keys answer through
// their second code, a lone Esc is Esc, a key pressed during the run pauses it, and the
// terminal gets its settings back even when Ctrl+C ends the run.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "terminal_job.h"
#include "tool_runner.h"

namespace {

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
  TerminalJob run(VOK32W_PATH, {"R", "host.bin"}, dir_.path());
  ASSERT_TRUE(run.WaitFor("(Yes/No) \x1b[K")) << run.output();
  ASSERT_TRUE(run.Type("q\x1b[A\x1b[15~"));  // ignored: Q, Up, F5
  usleep(200 * 1000);
  ASSERT_TRUE(run.Type("\x1b"));
  const int status = run.Wait();
  EXPECT_TRUE(run.output().ends_with("(Yes/No) \x1b[KNo\r\nRecovery aborted\r\n")) << run.output();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  const termios after = run.Settings();
  EXPECT_TRUE(after.c_lflag & ICANON);
  EXPECT_TRUE(after.c_lflag & ECHO);
}

TEST_F(Vok32wPosixTerminalTest, SecondCodeOfAKeyAnswersTheOverwriteQuestion) {
  WriteWholeFile(dir_ / "ECC.Vok", "old");
  TerminalJob run(VOK32W_PATH, {"B", "host.bin"}, dir_.path());
  ASSERT_TRUE(run.WaitFor("(Yes/No/Quit) ")) << run.output();
  ASSERT_TRUE(run.Type("\x1b[6~"));  // Page Down: 0, then 81, the code of Q
  const int status = run.Wait();
  EXPECT_TRUE(run.output().ends_with("Quit\r\n")) << run.output();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  EXPECT_EQ(ReadWholeFile(dir_ / "ECC.Vok"), "old");
}

TEST_F(Vok32wPosixTerminalTest, KeyPressedDuringTheRunPausesIt) {
  TerminalJob run(VOK32W_PATH, {"R", "host.bin", "ECC.Vok", "fixed.bin"}, dir_.path());
  ASSERT_TRUE(run.WaitFor("(Yes/No) ")) << run.output();
  // The two answers, then a key that is still waiting when the chunk loop starts.
  ASSERT_TRUE(run.Type("yyk"));
  ASSERT_TRUE(run.WaitFor("Press a key to continue...\r\n")) << run.output();
  usleep(100 * 1000);
  EXPECT_EQ(run.output().find("Done."), std::string::npos) << "the run waits";
  ASSERT_TRUE(run.Type(" "));
  const int status = run.Wait();
  EXPECT_TRUE(run.output().ends_with("NEVER damaged\r\nDone.\r\n")) << run.output();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(ReadWholeFile(dir_ / "fixed.bin"), ReadWholeFile(dir_ / "host.bin"));
}

TEST_F(Vok32wPosixTerminalTest, CtrlCRestoresTheTerminal) {
  TerminalJob run(VOK32W_PATH, {"R", "host.bin"}, dir_.path());
  ASSERT_TRUE(run.WaitFor("(Yes/No) ")) << run.output();
  EXPECT_FALSE(run.Settings().c_lflag & ICANON) << "single keys while the tool asks";
  ASSERT_TRUE(run.Type("\x03"));
  const int status = run.Wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
  const termios after = run.Settings();
  EXPECT_TRUE(after.c_lflag & ICANON);
  EXPECT_TRUE(after.c_lflag & ECHO);
}

}  // namespace
