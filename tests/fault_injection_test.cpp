// Both tools on failing disks and in a hostile setting: writes cut off at every offset,
// a read, write or close failing at every call on every file, a full file system, a HostFile
// cut short by another program during a repair, a forged stored name, and a run moved to
// the background of a terminal. Every failure must end with exit code 1 and its message,
// leave the inputs as they were and leave no partial output under the output's name.

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "terminal_job.h"
#include "tool_runner.h"

namespace {

struct Tool {
  const char* name;
  const char* path;
  size_t chunkSize;
  std::string continuePrompt;
};

const Tool kTools[] = {
    {"Vok32w", VOK32W_PATH, 524288, "(Yes/No) "},
    {"Vok32wo", VOK32WO_PATH, 456533, "(Y/N) "},
};

const std::string kManyYes(40, 'y');
const std::string kBufferError = "Buffer R/W error!\r\n";

// 20 bytes of text, then zeros: the Vok file of such a HostFile stays small.
std::string SparseHost(size_t size) {
  std::string host(size, '\0');
  for (size_t i = 0; i < size && i < 20; ++i) host[i] = static_cast<char>('a' + i % 26);
  return host;
}

// A HostFile, its Vok file and the runs of one tool in a scratch folder.
class Workshop {
 public:
  Workshop(const Tool& tool, const std::string& host) : tool_(tool), host_(host) {
    WriteWholeFile(Path("host.bin"), host_);
    const ToolRun build = Run({"B", "host.bin", "host.vok"});
    EXPECT_EQ(build.exitCode, 0) << build.output;
    vok_ = ReadWholeFile(Path("host.vok"));
  }

  ToolRun Run(const std::vector<std::string>& arguments, const std::string& input = "", int64_t fileSizeLimit = -1,
              const std::vector<std::string>& environment = {}) const {
    return RunTool(tool_.path, arguments, dir_.path(), input, fileSizeLimit, environment);
  }

  ToolRun Build(int64_t fileSizeLimit = -1, const std::vector<std::string>& environment = {}) const {
    return Run({"B", "host.bin", "out.vok"}, "", fileSizeLimit, environment);
  }

  ToolRun Repair(int64_t fileSizeLimit = -1, const std::vector<std::string>& environment = {}) const {
    return Run({"R", "host.bin", "host.vok", "out.fix"}, kManyYes, fileSizeLimit, environment);
  }

  // Checks what every failed run must leave: exit code 1, the message as the last line,
  // the inputs unchanged and no output file.
  void ExpectFailedCleanly(const ToolRun& run, const std::string& lastLine, const std::string& what) const {
    EXPECT_EQ(run.exitCode, 1) << what << "\n" << run.output;
    EXPECT_TRUE(run.output.ends_with(lastLine)) << what << "\n" << run.output;
    EXPECT_EQ(ReadWholeFile(Path("host.bin")), host_) << what;
    EXPECT_EQ(ReadWholeFile(Path("host.vok")), vok_) << what;
    EXPECT_FALSE(FileExists(Path("out.vok"))) << what;
    EXPECT_FALSE(FileExists(Path("out.fix"))) << what;
  }

  std::string Path(const std::string& name) const { return dir_ / name; }
  const std::string& host() const { return host_; }
  const std::string& vok() const { return vok_; }
  const Tool& tool() const { return tool_; }

 private:
  const Tool& tool_;
  ScratchDirectory dir_;
  std::string host_;
  std::string vok_;
};

TEST(FaultInjectionTest, BuildWithTheFileSizeLimitAtEveryOffset) {
  for (const Tool& tool : kTools) {
    const Workshop shop(tool, SparseHost(1000));
    const auto size = static_cast<int64_t>(shop.vok().size());
    for (int64_t limit = 0; limit < size; ++limit) {
      shop.ExpectFailedCleanly(shop.Build(limit), kBufferError,
                               std::string(tool.name) + " build, limit " + std::to_string(limit));
    }
    const ToolRun whole = shop.Build(size);
    EXPECT_EQ(whole.exitCode, 0) << tool.name << whole.output;
    EXPECT_EQ(ReadWholeFile(shop.Path("out.vok")), shop.vok()) << tool.name;
  }
}

TEST(FaultInjectionTest, RepairWithTheFileSizeLimitAroundEveryChunk) {
  for (const Tool& tool : kTools) {
    const Workshop shop(tool, SparseHost(tool.chunkSize + 1000));
    const auto size = static_cast<int64_t>(shop.host().size());
    const auto chunk = static_cast<int64_t>(tool.chunkSize);
    for (const int64_t limit : {int64_t{0}, int64_t{1}, chunk - 1, chunk, chunk + 1, size - 1}) {
      shop.ExpectFailedCleanly(shop.Repair(limit), kBufferError,
                               std::string(tool.name) + " repair, limit " + std::to_string(limit));
    }
    EXPECT_EQ(shop.Repair(size).exitCode, 0) << tool.name;
    EXPECT_EQ(ReadWholeFile(shop.Path("out.fix")), shop.host()) << tool.name;
  }
}

// The calls on files that one run makes: reads, writes, closes.
struct CallCounts {
  int reads = 0;
  int writes = 0;
  int closes = 0;
};

std::vector<std::string> ShimEnvironment(const std::string& fault) {
  // The sanitizer runtime of a sanitized tool insists on coming first; the shim only passes
  // calls on to it.
  const char* asanOptions = getenv("ASAN_OPTIONS");
  return {std::string("LD_PRELOAD=") + FAULT_SHIM_PATH, "VOK_FAULT=" + fault,
          std::string("ASAN_OPTIONS=verify_asan_link_order=0") + (asanOptions ? std::string(":") + asanOptions : "")};
}

template <typename Job>
CallCounts CountCalls(const Workshop& shop, Job job) {
  const std::string countsPath = shop.Path("counts.txt");
  std::vector<std::string> environment = ShimEnvironment("none");
  environment.push_back("VOK_FAULT_COUNTS=" + countsPath);
  const ToolRun run = job(environment);
  EXPECT_EQ(run.exitCode, 0) << run.output;
  CallCounts counts;
  std::ifstream(countsPath) >> counts.reads >> counts.writes >> counts.closes;
  unlink(countsPath.c_str());
  return counts;
}

TEST(FaultInjectionTest, EveryReadWriteAndCloseOnAFileFails) {
  for (const Tool& tool : kTools) {
    const Workshop shop(tool, SparseHost(1000));
    struct Job {
      const char* what;
      std::function<ToolRun(const std::vector<std::string>&)> run;
    };
    const Job jobs[] = {
        {"build", [&](const std::vector<std::string>& environment) { return shop.Build(-1, environment); }},
        {"repair", [&](const std::vector<std::string>& environment) { return shop.Repair(-1, environment); }},
    };
    for (const Job& job : jobs) {
      const CallCounts counts = CountCalls(shop, job.run);
      unlink(shop.Path("out.vok").c_str());
      unlink(shop.Path("out.fix").c_str());
      ASSERT_GT(counts.reads, 0);
      ASSERT_GT(counts.writes, 0);
      ASSERT_GT(counts.closes, 0);
      struct Operation {
        const char* name;
        int count;
      };
      for (const Operation& operation : {Operation{"read", counts.reads}, Operation{"write", counts.writes},
                                         Operation{"close", counts.closes}}) {
        for (int n = 1; n <= operation.count; ++n) {
          const std::string fault = std::string(operation.name) + ":" + std::to_string(n);
          const ToolRun run = job.run(ShimEnvironment(fault));
          const std::string what = std::string(tool.name) + " " + job.what + ", " + fault;
          std::string expected = kBufferError;
          if (std::string(operation.name) == "close") {
            // A failed close of a file being read is reported by the next check of the
            // file layer, with that check's message.
            expected = "Can't close WriteFile\r\n";
            for (const std::string& tail : {std::string("ReadFile not found\r\n"), kBufferError}) {
              if (run.output.ends_with(tail)) expected = tail;
            }
          }
          shop.ExpectFailedCleanly(run, expected, what);
        }
      }
    }
  }
}

TEST(FaultInjectionTest, FailuresAtNamedPlaces) {
  struct Case {
    const char* what;
    bool repair;
    const char* fault;
    std::string tail;
  };
  const Case cases[] = {
      {"reading the HostFile for its check value", true, "read:1:host.bin",
       " Check HostFileBody...Buffer R/W error!\r\n"},
      {"reading the HostFile's first chunk", true, "read:4:host.bin", "HostFileSize...OK\r\n" + kBufferError},
      {"closing the FixedFile", true, "close:1:out.fix", "Can't close WriteFile\r\n"},
      {"closing the Vok file being built", false, "close:1:out.vok", "Can't close WriteFile\r\n"},
      {"writing the Vok file's header", false, "write:1:out.vok", "Go build\r\n" + kBufferError},
  };
  for (const Tool& tool : kTools) {
    const Workshop shop(tool, SparseHost(1000));
    for (const Case& c : cases) {
      const ToolRun run = c.repair ? shop.Repair(-1, ShimEnvironment(c.fault)) : shop.Build(-1, ShimEnvironment(c.fault));
      std::string tail = c.tail;
      if (std::string(tool.name) == "Vok32w" && tail.starts_with("Go build")) tail.replace(0, 8, "Go BUILD");
      shop.ExpectFailedCleanly(run, tail, std::string(tool.name) + ": " + c.what);
    }
  }
}

// A small tmpfs mounted in a mount namespace of this test process alone.
class SmallFileSystem {
 public:
  SmallFileSystem(const std::string& mountPoint, const char* size) : mountPoint_(mountPoint) {
    mkdir(mountPoint.c_str(), 0755);
    if (unshare(CLONE_NEWNS) != 0) {
      refusal_ = std::string("unshare: ") + std::strerror(errno);
      return;
    }
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) != 0) {
      refusal_ = std::string("mount: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallFileSystem() {
    if (mounted_) umount2(mountPoint_.c_str(), MNT_DETACH);
  }
  const std::string& refusal() const { return refusal_; }
  bool empty() const {
    struct statvfs info;
    return statvfs(mountPoint_.c_str(), &info) == 0 && info.f_bfree == info.f_blocks;
  }

 private:
  std::string mountPoint_;
  std::string refusal_;
  bool mounted_ = false;
};

TEST(FaultInjectionTest, FullFileSystem) {
  for (const Tool& tool : kTools) {
    const Workshop shop(tool, RandomBytes(600000, 17));
    const SmallFileSystem small(shop.Path("small"), "16k");
    if (!small.refusal().empty()) GTEST_SKIP() << "no small tmpfs here (" << small.refusal() << ")";
    struct Case {
      const char* what;
      std::vector<std::string> arguments;
      std::string input;
    };
    const Case cases[] = {
        {"Vok file of a build", {"B", "host.bin", "small/out.vok"}, ""},
        {"FixedFile of a repair", {"R", "host.bin", "host.vok", "small/out.fix"}, kManyYes},
    };
    for (const Case& c : cases) {
      const ToolRun run = shop.Run(c.arguments, c.input);
      shop.ExpectFailedCleanly(run, kBufferError, std::string(tool.name) + ", " + c.what);
      EXPECT_FALSE(FileExists(shop.Path(c.arguments.back()))) << tool.name << ", " << c.what;
      EXPECT_TRUE(small.empty()) << tool.name << ", " << c.what << ": the space is given back";
    }
  }
}

TEST(FaultInjectionTest, FatalStopAfterTheFixedFileWasCreated) {
  for (const Tool& tool : kTools) {
    Workshop shop(tool, RandomBytes(600000, 19));
    // A HostFile of another size: the size question comes after the FixedFile was created.
    WriteWholeFile(shop.Path("other.bin"), shop.host().substr(0, 500000));
    WriteWholeFile(shop.Path("out.fix"), "an older FixedFile");
    const ToolRun run = shop.Run({"R", "other.bin", "host.vok", "out.fix"}, "yyn");
    shop.ExpectFailedCleanly(run, "No\r\nRecovery aborted\r\n", tool.name);
  }
}

TEST(FaultInjectionTest, StoredNameWithControlCharacters) {
  struct Case {
    std::string name;
    std::string shown;
  };
  const Case cases[] = {
      {"a\r\n is FULLY", "a?? is FULLY"},
      {"\x1b]0;pwned\x07", "?]0;pwned?"},
      {"x\x7fy\x01", "x?y?"},
      {"caf\xc3\xa9.txt", "caf\xc3\xa9.txt"},
  };
  for (const Tool& tool : kTools) {
    for (const Case& c : cases) {
      ScratchDirectory dir;
      const std::string host = RandomBytes(600000, 23);
      WriteWholeFile(dir / c.name, host);
      ASSERT_EQ(RunTool(tool.path, {"B", c.name, "name.vok"}, dir.path(), "").exitCode, 0);
      const std::string vok = ReadWholeFile(dir / "name.vok");
      const ToolRun run = RunTool(tool.path, {"R", c.name, "name.vok", "out.fix"}, dir.path(), kManyYes);
      EXPECT_NE(run.output.find("  The OriginalHostFileName is \"" + c.shown + "\"\r\n HostFile:\r\n"), std::string::npos)
          << tool.name << "\n" << run.output;
      EXPECT_EQ(run.exitCode, 0) << tool.name;
      EXPECT_EQ(ReadWholeFile(dir / "out.fix"), host) << tool.name;
      EXPECT_EQ(ReadWholeFile(dir / "name.vok"), vok) << tool.name << ": the stored name keeps its bytes";
      EXPECT_EQ(ReadWholeFile(dir / c.name), host) << tool.name;
    }
  }
}

TEST(FaultInjectionTest, HostFileCutShortByAnotherProgramDuringTheRepair) {
  for (const Tool& tool : kTools) {
    // The part of the last chunk beyond its first 1000 bytes is zeros, as the zero-filled
    // buffer would hold them: only the size of a read can tell that it is gone.
    std::string host = RandomBytes(tool.chunkSize + 1000, 29);
    host += std::string(70000, '\0');
    struct Case {
      const char* what;
      size_t cutTo;
    };
    for (const Case& c : {Case{"inside the first chunk", tool.chunkSize / 2}, Case{"to the data of the last chunk", tool.chunkSize + 1000}}) {
      Workshop shop(tool, host);
      TerminalJob run(tool.path, {"R", "host.bin", "host.vok", "out.fix"}, shop.Path(""), TerminalJob::Control::None);
      ASSERT_TRUE(run.WaitFor(tool.continuePrompt)) << run.output();
      // Both answers, then a key that pauses the run before its first chunk.
      ASSERT_TRUE(run.Type("yyk"));
      ASSERT_TRUE(run.WaitFor("Press a key to continue...\r\n")) << run.output();
      ASSERT_EQ(truncate(shop.Path("host.bin").c_str(), static_cast<off_t>(c.cutTo)), 0);
      ASSERT_TRUE(run.Type(" "));
      const int status = run.Wait();
      const std::string what = std::string(tool.name) + ", cut " + c.what;
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << what;
      EXPECT_TRUE(run.output().ends_with(kBufferError)) << what << "\n" << run.output();
      EXPECT_EQ(ReadWholeFile(shop.Path("host.vok")), shop.vok()) << what;
      EXPECT_FALSE(FileExists(shop.Path("out.fix"))) << what;
    }
  }
}

TEST(FaultInjectionTest, RunInTheBackgroundOfATerminal) {
  ScratchDirectory dir;
  // Every block of the HostFile differs from what the Vok file says, so the repair writes
  // far more lines than the terminal holds, and waits for them to be read.
  WriteWholeFile(dir / "host.bin", RandomBytes(3 * 524288, 31));
  ASSERT_EQ(RunTool(VOK32W_PATH, {"B", "host.bin"}, dir.path(), "").exitCode, 0);
  const std::string host = RandomBytes(3 * 524288, 37);
  WriteWholeFile(dir / "host.bin", host);
  const std::string vok = ReadWholeFile(dir / "ECC.Vok");

  {
    SCOPED_TRACE("stopped while writing, continued in the background: it ends");
    TerminalJob run(VOK32W_PATH, {"R", "host.bin", "ECC.Vok", "out.fix"}, dir.path(), TerminalJob::Control::Background);
    ASSERT_TRUE(run.WaitFor("(Yes/No) ")) << run.output();
    ASSERT_TRUE(run.Type("y"));
    ASSERT_TRUE(run.WaitFor("is bad: Try")) << run.output();
    usleep(200 * 1000);
    ASSERT_TRUE(run.Type("\x1a"));
    const int status = run.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << run.output().substr(0, 500);
    EXPECT_TRUE(run.output().ends_with("still has ERROR(s)!\r\nDone.\r\n"));
    EXPECT_TRUE(run.Settings().c_lflag & ICANON) << "the terminal got its settings back at the stop";
    EXPECT_TRUE(run.Settings().c_lflag & ECHO);
    EXPECT_EQ(ReadWholeFile(dir / "out.fix"), host) << "nothing could be rebuilt";
  }
  {
    SCOPED_TRACE("stopped at a question, killed in the background: it ends");
    TerminalJob run(VOK32W_PATH, {"R", "host.bin", "ECC.Vok", "out2.fix"}, dir.path(),
                    TerminalJob::Control::KillInBackground);
    ASSERT_TRUE(run.WaitFor("(Yes/No) ")) << run.output();
    ASSERT_TRUE(run.Type("\x1a"));
    const int status = run.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == TerminalJob::kSignalBase + SIGTERM) << "status " << status;
    EXPECT_TRUE(run.Settings().c_lflag & ICANON);
    EXPECT_TRUE(run.Settings().c_lflag & ECHO);
    EXPECT_FALSE(FileExists(dir / "out2.fix"));
  }
  EXPECT_EQ(ReadWholeFile(dir / "host.bin"), host);
  EXPECT_EQ(ReadWholeFile(dir / "ECC.Vok"), vok);
}

}  // namespace
