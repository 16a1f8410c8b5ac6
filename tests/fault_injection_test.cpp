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
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "terminal_job.h"
#include "tool_runner.h"

namespace {

// What the tests need to know where the two tools differ: `chunkSize` places size limits and cuts
// next to a chunk's edge, and `continuePrompt` is the text the terminal tests wait for before they
// type an answer.
struct Tool {
  const char* name;
  const char* path;
  size_t chunkSize;
  std::string continuePrompt;
};

// The tests loop over this table so that a case runs on both tools; the background test is the
// exception and takes VOK32W_PATH directly. Workshop keeps a reference to its entry, which is
// valid because the table lives as long as the program.
const Tool kTools[] = {
    {"Vok32w", VOK32W_PATH, 524288, "(Yes/No) "},
    {"Vok32wo", VOK32WO_PATH, 456533, "(Y/N) "},
};

// More answers than a repair asks for. With an intact HostFile there are two questions to continue
// and one more when out.fix already exists, so the same input serves with and without older files.
const std::string kManyYes(40, 'y');
const std::string kBufferError = "Buffer R/W error!\r\n";

// 20 bytes of text, then zeros: the Vok file of such a HostFile stays small.
std::string SparseHost(size_t size) {
  // A size of 1000 gives the letters a to t and then 980 zeros; a size below 20 gives letters
  // alone.
  std::string host(size, '\0');
  for (size_t i = 0; i < size && i < 20; ++i) host[i] = static_cast<char>('a' + i % 26);
  return host;
}

// What the output names held before a run: nothing, or a file that must survive a failure.
enum class Prior { None, OldFiles };

// The two texts differ, so an older file that was replaced, cut or swapped with the other shows up
// in a comparison of contents.
const std::string kOldVok = "an older Vok file";
const std::string kOldFix = "an older FixedFile";

// A HostFile, its Vok file and the runs of one tool in a scratch folder.
class Workshop {
 public:
  // The tool under test builds the reference Vok file itself, and later builds are compared with
  // it byte for byte. A constructor can't use ASSERT, which returns from the function, so a failed
  // build is recorded and the test goes on.
  Workshop(const Tool& tool, const std::string& host) : tool_(tool), host_(host) {
    WriteWholeFile(Path("host.bin"), host_);
    const ToolRun build = Run({"B", "host.bin", "host.vok"});
    EXPECT_EQ(build.exitCode, 0) << build.output;
    vok_ = ReadWholeFile(Path("host.vok"));
  }

  // The default limit is -1 because 0 is a real limit here: the limit tests use it to make the
  // first written byte fail.
  ToolRun Run(const std::vector<std::string>& arguments, const std::string& input = "", int64_t fileSizeLimit = -1,
              const std::vector<std::string>& environment = {}) const {
    return RunTool(tool_.path, arguments, dir_.path(), input, fileSizeLimit, environment);
  }

  // A build into out.vok; a Yes answers the question about an existing one.
  ToolRun Build(int64_t fileSizeLimit = -1, const std::vector<std::string>& environment = {}) const {
    return Run({"B", "host.bin", "out.vok"}, "y", fileSizeLimit, environment);
  }

  // Both inputs are intact, so a repair that succeeds must write a copy of the HostFile, and any
  // failure comes from the limit or the fault that was asked for.
  ToolRun Repair(int64_t fileSizeLimit = -1, const std::vector<std::string>& environment = {}) const {
    return Run({"R", "host.bin", "host.vok", "out.fix"}, kManyYes, fileSizeLimit, environment);
  }

  // Puts the outputs' names back to what they held before a run.
  void SetPrior(Prior prior) const {
    // The results are ignored, since either name may be free already. Both names are cleared
    // whichever job runs next, because a successful run, such as the one that counts calls, leaves
    // its output behind.
    unlink(Path("out.vok").c_str());
    unlink(Path("out.fix").c_str());
    if (prior == Prior::OldFiles) {
      WriteWholeFile(Path("out.vok"), kOldVok);
      WriteWholeFile(Path("out.fix"), kOldFix);
    }
  }

  // Checks what every failed run must leave: exit code 1, the message as the last line,
  // the inputs unchanged, the outputs' names as SetPrior left them and no partial file.
  void ExpectFailedCleanly(const ToolRun& run, const std::string& lastLine, const std::string& what,
                           Prior prior = Prior::None) const {
    // The message is compared with the end of the output, so the progress text before it may vary,
    // but nothing may be printed after it.
    EXPECT_EQ(run.exitCode, 1) << what << "\n" << run.output;
    EXPECT_TRUE(run.output.ends_with(lastLine)) << what << "\n" << run.output;
    ExpectOutputsAsBefore(what, prior);
  }

  // Kept apart from the exit code and message checks because a run killed by a signal has neither,
  // yet must leave the folder in the same state.
  void ExpectOutputsAsBefore(const std::string& what, Prior prior) const {
    EXPECT_EQ(ReadWholeFile(Path("host.bin")), host_) << what;
    EXPECT_EQ(ReadWholeFile(Path("host.vok")), vok_) << what;
    if (prior == Prior::OldFiles) {
      EXPECT_EQ(ReadWholeFile(Path("out.vok")), kOldVok) << what;
      EXPECT_EQ(ReadWholeFile(Path("out.fix")), kOldFix) << what;
    } else {
      EXPECT_FALSE(FileExists(Path("out.vok"))) << what;
      EXPECT_FALSE(FileExists(Path("out.fix"))) << what;
    }
    // Comparing the list with an empty string, rather than testing a flag, makes a failure print
    // the names that were left.
    EXPECT_EQ(PartialFiles(), "") << what;
  }

  // The names of the partial files in the folder, one per line.
  std::string PartialFiles() const {
    std::string names;
    for (const auto& [name, bytes] : FilesIn(dir_.path())) {
      if (name.ends_with(".vok-partial")) names += name + "\n";
    }
    return names;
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

// Each limit from 0 to one byte less than the finished file must make the build fail, so the cut
// falls once after each possible number of written bytes. The sparse HostFile keeps the number of
// runs low.
TEST(FaultInjectionTest, BuildWithTheFileSizeLimitAtEveryOffset) {
  for (const Tool& tool : kTools) {
    const Workshop shop(tool, SparseHost(1000));
    const auto size = static_cast<int64_t>(shop.vok().size());
    for (int64_t limit = 0; limit < size; ++limit) {
      // Every other offset with an older Vok file under the name, which must survive.
      const Prior prior = limit % 2 == 0 ? Prior::None : Prior::OldFiles;
      shop.SetPrior(prior);
      shop.ExpectFailedCleanly(shop.Build(limit), kBufferError,
                               std::string(tool.name) + " build, limit " + std::to_string(limit), prior);
    }
    // A limit of exactly the file's size must be enough. This shows that the failures above came
    // from the limit and that the build never writes past its final size, even for a moment.
    const ToolRun whole = shop.Build(size);
    EXPECT_EQ(whole.exitCode, 0) << tool.name << whole.output;
    EXPECT_EQ(ReadWholeFile(shop.Path("out.vok")), shop.vok()) << tool.name;
  }
}

// The HostFile is one chunk and 1000 bytes long, so its repair writes two chunks. For Vok32w the
// limits are 0, 1, 524287, 524288, 524289 and 525287 bytes: the first three stop the first chunk,
// the others let it through and stop the second.
TEST(FaultInjectionTest, RepairWithTheFileSizeLimitAroundEveryChunk) {
  for (const Tool& tool : kTools) {
    const Workshop shop(tool, SparseHost(tool.chunkSize + 1000));
    const auto size = static_cast<int64_t>(shop.host().size());
    const auto chunk = static_cast<int64_t>(tool.chunkSize);
    for (const Prior prior : {Prior::None, Prior::OldFiles}) {
      for (const int64_t limit : {int64_t{0}, int64_t{1}, chunk - 1, chunk, chunk + 1, size - 1}) {
        shop.SetPrior(prior);
        shop.ExpectFailedCleanly(shop.Repair(limit), kBufferError,
                                 std::string(tool.name) + " repair, limit " + std::to_string(limit), prior);
      }
    }
    // The last round left an older out.fix in place, so this run also shows that a repair with
    // just enough room replaces it.
    EXPECT_EQ(shop.Repair(size).exitCode, 0) << tool.name;
    EXPECT_EQ(ReadWholeFile(shop.Path("out.fix")), shop.host()) << tool.name;
  }
}

// The calls on files that one run makes.
struct CallCounts {
  int reads = 0;
  int writes = 0;
  int closes = 0;
  int fsyncs = 0;
  int renames = 0;
};

// Builds the variables that steer the preloaded shim. A fault is a call and its number counted
// from 1, as in "write:3", with a file name after it where needed, as in "close:1:out.fix".
// Without an action the call fails; "pause:600" or "signal:2" makes the shim do that at the call
// instead. The caller's own ASAN_OPTIONS are appended, not replaced.
std::vector<std::string> ShimEnvironment(const std::string& fault, const std::string& action = "") {
  // The sanitizer runtime of a sanitized tool insists on coming first; the shim only passes
  // calls on to it.
  const char* asanOptions = getenv("ASAN_OPTIONS");
  std::vector<std::string> environment = {
      std::string("LD_PRELOAD=") + FAULT_SHIM_PATH, "VOK_FAULT=" + fault,
      std::string("ASAN_OPTIONS=verify_asan_link_order=0") + (asanOptions ? std::string(":") + asanOptions : "")};
  if (!action.empty()) environment.push_back("VOK_ACTION=" + action);
  return environment;
}

// Runs the job once with no fault and reads back the numbers the shim wrote, which bound the fault
// numbers a test then tries. The job must succeed, so it leaves its output in the folder: call
// SetPrior again before the next run.
template <typename Job>
CallCounts CountCalls(const Workshop& shop, Job job) {
  const std::string countsPath = shop.Path("counts.txt");
  std::vector<std::string> environment = ShimEnvironment("none");
  environment.push_back("VOK_FAULT_COUNTS=" + countsPath);
  const ToolRun run = job(environment);
  EXPECT_EQ(run.exitCode, 0) << run.output;
  CallCounts counts;
  // The order of the extractions is the order of the numbers in the file. If the file is missing,
  // the counts stay 0 and the callers' ASSERTs on them stop the test.
  std::ifstream(countsPath) >> counts.reads >> counts.writes >> counts.closes >> counts.fsyncs >> counts.renames;
  // Removed so that a later count can't pick up the numbers of this one.
  unlink(countsPath.c_str());
  return counts;
}

// `output` is the name as given on the command line, which the tool repeats in its "Can't create
// file" message.
struct Job {
  const char* what;
  const char* output;
  std::function<ToolRun(const std::vector<std::string>&)> run;
};

// The lambdas hold a reference to the Workshop, so the jobs must not outlive it.
std::vector<Job> BuildAndRepair(const Workshop& shop) {
  return {
      {"build", "out.vok", [&](const std::vector<std::string>& environment) { return shop.Build(-1, environment); }},
      {"repair", "out.fix", [&](const std::vector<std::string>& environment) { return shop.Repair(-1, environment); }},
  };
}

// Counts the calls of a run that succeeds, then repeats the run once per call with that one call
// failing. The count is taken anew for each prior state, because an older file under the output's
// name is opened to ask about it and so adds calls.
TEST(FaultInjectionTest, EveryFileCallFails) {
  for (const Tool& tool : kTools) {
    const Workshop shop(tool, SparseHost(1000));
    for (const Prior prior : {Prior::None, Prior::OldFiles}) {
      for (const Job& job : BuildAndRepair(shop)) {
        shop.SetPrior(prior);
        const CallCounts counts = CountCalls(shop, job.run);
        // A count of 0 would leave the loop below with nothing to do and the test would pass
        // without a single fault, for example if the shim were not loaded.
        ASSERT_GT(counts.reads, 0);
        ASSERT_GT(counts.writes, 0);
        ASSERT_GT(counts.closes, 0);
        // One flush and one rename per run: the output is written under a partial name, flushed,
        // and then put in place in a single step. A second rename would mean a moment at which the
        // name could hold something else.
        ASSERT_EQ(counts.fsyncs, 1);
        ASSERT_EQ(counts.renames, 1);
        struct Operation {
          std::string name;
          int count;
        };
        for (const Operation& operation :
             {Operation{"read", counts.reads}, Operation{"write", counts.writes}, Operation{"close", counts.closes},
              Operation{"fsync", counts.fsyncs}, Operation{"rename", counts.renames}}) {
          for (int n = 1; n <= operation.count; ++n) {
            // Needed before each run: the counting run above has put a finished output under the
            // name.
            shop.SetPrior(prior);
            const std::string fault = operation.name + ":" + std::to_string(n);
            const ToolRun run = job.run(ShimEnvironment(fault));
            const std::string what = std::string(tool.name) + " " + job.what + ", " + fault +
                                     (prior == Prior::OldFiles ? ", over an older file" : "");
            std::string expected = kBufferError;
            if (operation.name == "fsync") expected = "Can't close WriteFile\r\n";
            if (operation.name == "rename") expected = std::string("Can't create file ") + job.output + "\r\n";
            if (operation.name == "close") {
              // A failed close of a file being read is reported by the next check of the
              // file layer, with that check's message; that of the older file asked about,
              // by the create step.
              expected = "Can't close WriteFile\r\n";
              for (const std::string& tail : {std::string("ReadFile not found\r\n"), kBufferError,
                                              std::string("Can't create file ") + job.output + "\r\n"}) {
                // If the output ends with none of these texts, `expected` keeps the WriteFile
                // message and the check below fails and shows the whole output.
                if (run.output.ends_with(tail)) expected = tail;
              }
            }
            shop.ExpectFailedCleanly(run, expected, what, prior);
          }
        }
      }
    }
  }
}

// Pins the text before the message as well as the message, so a case shows at which step the run
// stopped. The file name in the fault makes the number count calls on that file alone, which keeps
// a case valid when calls on other files are added.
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
      {"flushing the FixedFile", true, "fsync:1:out.fix", "Can't close WriteFile\r\n"},
      {"putting the Vok file in place", false, "rename:1:out.vok", "Can't create file out.vok\r\n"},
      {"writing the Vok file's header", false, "write:1:out.vok", "Go build\r\n" + kBufferError},
  };
  for (const Tool& tool : kTools) {
    const Workshop shop(tool, SparseHost(1000));
    for (const Case& c : cases) {
      const ToolRun run = c.repair ? shop.Repair(-1, ShimEnvironment(c.fault)) : shop.Build(-1, ShimEnvironment(c.fault));
      std::string tail = c.tail;
      // The tools print this line in different case. The first 8 characters, "Go build", are
      // exchanged for "Go BUILD" and the rest of the expected text stays.
      if (std::string(tool.name) == "Vok32w" && tail.starts_with("Go build")) tail.replace(0, 8, "Go BUILD");
      shop.ExpectFailedCleanly(run, tail, std::string(tool.name) + ": " + c.what);
    }
  }
}

// A small tmpfs mounted in a mount namespace of this test process alone.
class SmallFileSystem {
 public:
  // Needs the right to create mount namespaces. A refusal is kept as text instead of failing, so
  // the test can skip itself. The tools started later are children of this process and inherit the
  // namespace, which is how they see the mount.
  SmallFileSystem(const std::string& mountPoint, const char* size) : mountPoint_(mountPoint) {
    mkdir(mountPoint.c_str(), 0755);
    if (unshare(CLONE_NEWNS) != 0) {
      refusal_ = std::string("unshare: ") + std::strerror(errno);
      return;
    }
    // A new namespace starts with the propagation settings of the old one, so where mounts are
    // shared the tmpfs would also appear outside. Making the whole tree private first prevents
    // that.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) != 0) {
      refusal_ = std::string("mount: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  // The lazy unmount works even if something still holds a file there. In the test the object is
  // declared after the Workshop and so is destroyed first, which takes the mount away before the
  // scratch folder goes.
  ~SmallFileSystem() {
    if (mounted_) umount2(mountPoint_.c_str(), MNT_DETACH);
  }
  const std::string& refusal() const { return refusal_; }
  // Compares free blocks with the total, so data left under any name counts, not just under the
  // output's name. A failed statvfs counts as not empty.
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
    // Random bytes rather than a sparse HostFile, whose Vok file would be small enough to fit. The
    // 600000 bytes of the FixedFile are far beyond the 16384 the tmpfs holds.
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
      // ExpectFailedCleanly looks at the usual output names in the Workshop's folder, so the
      // output inside the mount is checked here.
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
    shop.SetPrior(Prior::OldFiles);
    // The answers are Yes to continue, Yes to replacing out.fix and No to the size question. The
    // run then ends by choice, not by a failed call, and must still drop its partial file and keep
    // the older FixedFile.
    const ToolRun run = shop.Run({"R", "other.bin", "host.vok", "out.fix"}, "yyn");
    shop.ExpectFailedCleanly(run, "No\r\nRecovery aborted\r\n", tool.name, Prior::OldFiles);
  }
}

TEST(FaultInjectionTest, SignalsAtManyMomentsLeaveTheNameAsItWas) {
  // The moments in the chunk loop come from a seeded generator: the same calls every run.
  std::mt19937 random(2026);
  for (const Tool& tool : kTools) {
    // Four chunks, the last of 1000 bytes, give the run several writes, so a signal can fall
    // between the first and the last one.
    const Workshop shop(tool, SparseHost(3 * tool.chunkSize + 1000));
    for (const Job& job : BuildAndRepair(shop)) {
      shop.SetPrior(Prior::None);
      const CallCounts counts = CountCalls(shop, job.run);
      ASSERT_GE(counts.writes, 3) << tool.name << " " << job.what;
      struct Moment {
        const char* what;
        std::string call;
      };
      // Leaves out the first and the last write so that the moment lies inside the loop. The range
      // is valid because of the ASSERT above: with 3 writes it is 2 to 2.
      std::uniform_int_distribution<int> loopWrite(2, counts.writes - 1);
      const Moment moments[] = {
          {"at the start", "read:1"},
          {"in the chunk loop", "write:" + std::to_string(loopWrite(random))},
          {"in the chunk loop", "write:" + std::to_string(loopWrite(random))},
          {"after the last write", "fsync:1"},
          {"before the rename", "rename:1"},
      };
      int round = 0;
      for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
        for (const Moment& moment : moments) {
          // The five moments are an odd number, so each one meets both prior states as the signals
          // change: "at the start" is round 1, 6 and 11, which gives older files, none, and older
          // files again.
          const Prior prior = ++round % 2 == 0 ? Prior::None : Prior::OldFiles;
          shop.SetPrior(prior);
          const ToolRun run = job.run(ShimEnvironment(moment.call, "signal:" + std::to_string(signalNumber)));
          const std::string what = std::string(tool.name) + " " + job.what + ", " + strsignal(signalNumber) + " " +
                                   moment.what + " (" + moment.call + ")";
          // The process must die of the signal itself and not exit with a code of its own, so that
          // whoever started it can tell an interrupted run from a failed one.
          EXPECT_EQ(run.termSignal, signalNumber) << what << "\n" << run.output;
          shop.ExpectOutputsAsBefore(what, prior);
        }
      }
    }
  }
}

// A tool that waits for a key has changed the terminal's settings, so a signal at this moment must
// restore them as well as remove the partial file.
TEST(FaultInjectionTest, SignalAtAQuestionOnATerminal) {
  for (const Tool& tool : kTools) {
    Workshop shop(tool, RandomBytes(600000, 43));
    WriteWholeFile(shop.Path("other.bin"), shop.host().substr(0, 500000));
    struct Step {
      std::string waitFor;
      std::string type;
    };
    struct Case {
      const char* what;
      std::vector<std::string> arguments;
      std::vector<Step> steps;  // the last step's text is the question the signal comes at
    };
    const Step confirm = {tool.continuePrompt, "y"};
    const Step overwrite = {"Quit) ", "y"};
    const Case cases[] = {
        {"the Vok file's overwrite question", {"B", "host.bin", "out.vok"}, {overwrite}},
        // The intact HostFile asks once more before the FixedFile's question.
        {"the FixedFile's overwrite question", {"R", "host.bin", "host.vok", "out.fix"}, {confirm, confirm, overwrite}},
        // The FixedFile's partial file exists by the time the size differs.
        {"the size question", {"R", "other.bin", "host.vok", "out.fix"}, {confirm, overwrite, confirm}},
    };
    for (const Case& c : cases) {
      for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
        shop.SetPrior(Prior::OldFiles);
        const std::string what = std::string(tool.name) + ", " + strsignal(signalNumber) + " at " + c.what;
        TerminalJob run(tool.path, c.arguments, shop.Path(""), TerminalJob::Control::None);
        // Types the answer to each step but the last. For the FixedFile's overwrite question that
        // means two answers, and the signal is sent once the third question is on the screen.
        for (size_t step = 0; step < c.steps.size(); ++step) {
          ASSERT_TRUE(run.WaitFor(c.steps[step].waitFor)) << what << "\n" << run.output();
          if (step + 1 < c.steps.size()) {
            ASSERT_TRUE(run.Type(c.steps[step].type));
          }
        }
        run.Signal(signalNumber);
        const int status = run.Wait();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signalNumber) << what << ", status " << status;
        // ICANON is the terminal's line-by-line input. If it stayed off, the shell that gets the
        // terminal back would be hard to use.
        EXPECT_TRUE(run.Settings().c_lflag & ICANON) << what;
        shop.ExpectOutputsAsBefore(what, Prior::OldFiles);
      }
    }
  }
}

// Pauses at chosen calls put the two runs in a chosen order. In the first case the first run waits
// 600 ms at its first write, while the second starts after 200 ms, doesn't pause and finishes
// ahead of it. In the second case the second run waits 900 ms and finishes last.
TEST(FaultInjectionTest, TwoBuildsIntoOneVokFileAtOnce) {
  for (const Tool& tool : kTools) {
    const Workshop shop(tool, RandomBytes(3 * tool.chunkSize, 41));
    struct Runner {
      std::string input;  // the answer to the overwrite question, if it comes
      std::string pause;  // which call waits, and how long
    };
    struct Case {
      const char* what;
      Prior prior;
      Runner first;
      Runner second;  // started 200 ms after the first
    };
    const Case cases[] = {
        {"both build, the first finishes last", Prior::None, {"", "write:1;600"}, {"", ""}},
        {"both build, the second finishes last", Prior::None, {"", "write:1;100"}, {"", "write:1;900"}},
        {"Yes and Quit, Quit first", Prior::OldFiles, {"y", "write:1;600"}, {"", ""}},
        // The run that quits still holds the older file when the other one replaces it.
        {"Yes and Quit, Quit last", Prior::OldFiles, {"y", ""}, {"", "close:1;900"}},
        {"both answer Yes", Prior::OldFiles, {"y", "write:2;400"}, {"y", "write:1;300"}},
    };
    for (const Case& c : cases) {
      shop.SetPrior(c.prior);
      auto start = [&](const Runner& runner) {
        std::vector<std::string> environment;
        if (!runner.pause.empty()) {
          // Splits "write:1;600" into the fault "write:1" and the action "pause:600". The
          // separator is a semicolon because the fault itself contains a colon.
          const size_t split = runner.pause.find(';');
          environment = ShimEnvironment(runner.pause.substr(0, split), "pause:" + runner.pause.substr(split + 1));
        }
        // The runner and the environment are copied into the task, since `environment` is gone
        // when `start` returns. Only the Workshop is held by reference, and it outlives both runs.
        return std::async(std::launch::async, [&shop, runner, environment] {
          return shop.Run({"B", "host.bin", "out.vok"}, runner.input, -1, environment);
        });
      };
      auto first = start(c.first);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      auto second = start(c.second);
      // Waits for both runs before the folder is looked at; until then one of them may rightly
      // have a partial file there.
      const ToolRun runs[] = {first.get(), second.get()};
      const std::string what = std::string(tool.name) + ": " + c.what;
      int built = 0;
      for (const ToolRun& run : runs) {
        EXPECT_TRUE(run.exitCode == 0 || run.exitCode == 1) << what << "\n" << run.output;
        if (run.exitCode == 0) ++built;
      }
      // Which run wins is left open, and one may quit or fail, but they must not both lose.
      // Whatever the order, the name must hold one run's whole file and not a mixture.
      EXPECT_GE(built, 1) << what;
      EXPECT_EQ(ReadWholeFile(shop.Path("out.vok")), shop.vok()) << what << ": a complete Vok file, as a clean build";
      EXPECT_EQ(shop.PartialFiles(), "") << what;
    }
  }
}

// Renaming a partial file onto a link's own name would replace the link and leave its target old.
// The test therefore expects the tool to follow the link and to replace the file in the folder
// "kept".
TEST(FaultInjectionTest, OutputReplacesWhatItsNameLeadsTo) {
  for (const Tool& tool : kTools) {
    const Workshop shop(tool, RandomBytes(600000, 47));
    mkdir(shop.Path("kept").c_str(), 0755);
    struct Case {
      const char* what;
      std::vector<std::string> arguments;
      std::string input;
      std::string written;  // the file that must end up with the output
      std::string expected;
    };
    const Case cases[] = {
        {"a Vok file through a link", {"B", "host.bin", "link.vok"}, "y", "kept/target.vok", shop.vok()},
        {"a FixedFile through a link", {"R", "host.bin", "host.vok", "link.fix"}, kManyYes, "kept/target.fix", shop.host()},
    };
    for (const Case& c : cases) {
      const std::string what = std::string(tool.name) + ", " + c.what;
      const std::string link = shop.Path(c.arguments.back());
      WriteWholeFile(shop.Path(c.written), "older");
      // 0640 differs from the 0644 that a new file gets under the common umask, so permissions
      // that were not carried over show up. Setting them with chmod keeps the umask out of it.
      chmod(shop.Path(c.written).c_str(), 0640);
      ASSERT_EQ(symlink(shop.Path(c.written).c_str(), link.c_str()), 0);
      const ToolRun run = shop.Run(c.arguments, c.input);
      EXPECT_EQ(run.exitCode, 0) << what << "\n" << run.output;
      struct stat info;
      // lstat looks at the link itself; the stat further down follows it to the target.
      ASSERT_EQ(lstat(link.c_str(), &info), 0);
      EXPECT_TRUE(S_ISLNK(info.st_mode)) << what << ": the link stays a link";
      EXPECT_EQ(ReadWholeFile(shop.Path(c.written)), c.expected) << what;
      ASSERT_EQ(stat(shop.Path(c.written).c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 07777, 0640u) << what << ": the replaced file's permissions stay";
      // The Workshop's own check covers its folder, not this one, where a partial file made next
      // to the link's target would lie.
      for (const auto& [name, bytes] : FilesIn(shop.Path("kept"))) {
        EXPECT_FALSE(name.ends_with(".vok-partial")) << what << ": " << name << " is left";
      }
      unlink(link.c_str());
    }
  }
}

TEST(FaultInjectionTest, StoredNameWithControlCharacters) {
  struct Case {
    std::string name;
    std::string shown;
  };
  // Control bytes are shown as one question mark each, so a name can't start a new line or send
  // the terminal an escape sequence. "x", 0x7f, "y", 0x01 becomes "x?y?". Bytes from 0x80 up pass
  // unchanged, which keeps the UTF-8 name in the last case readable.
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
      // The search includes the closing quote and the line that follows, so extra characters after
      // the name would be noticed too.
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
    // The first cut leaves half of the first chunk, 262144 bytes for Vok32w. The second takes away
    // just the 70000 zeros, so the bytes in the buffer would look right and the repair could pass
    // for a good one.
    for (const Case& c : {Case{"inside the first chunk", tool.chunkSize / 2}, Case{"to the data of the last chunk", tool.chunkSize + 1000}}) {
      // A new Workshop for each cut, because the test itself shortens host.bin.
      Workshop shop(tool, host);
      TerminalJob run(tool.path, {"R", "host.bin", "host.vok", "out.fix"}, shop.Path(""), TerminalJob::Control::None);
      ASSERT_TRUE(run.WaitFor(tool.continuePrompt)) << run.output();
      // Both answers, then a key that pauses the run before its first chunk.
      ASSERT_TRUE(run.Type("yyk"));
      // Waiting for the pause fixes the moment of the cut: the opening checks have seen the whole
      // HostFile, and the chunks have yet to be read.
      ASSERT_TRUE(run.WaitFor("Press a key to continue...\r\n")) << run.output();
      ASSERT_EQ(truncate(shop.Path("host.bin").c_str(), static_cast<off_t>(c.cutTo)), 0);
      ASSERT_TRUE(run.Type(" "));
      const int status = run.Wait();
      const std::string what = std::string(tool.name) + ", cut " + c.what;
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << what;
      EXPECT_TRUE(run.output().ends_with(kBufferError)) << what << "\n" << run.output();
      // ExpectFailedCleanly would not do here, as it compares host.bin with its full contents.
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
  // Without an output name the build writes ECC.Vok, which the repairs below use.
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
    // Gives the run time to fill the terminal and block in a write, so that the stop arrives there
    // and not between two writes.
    usleep(200 * 1000);
    // 0x1a is Ctrl-Z, which the terminal turns into a stop signal for the foreground job.
    ASSERT_TRUE(run.Type("\x1a"));
    const int status = run.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << run.output().substr(0, 500);
    EXPECT_TRUE(run.output().ends_with("still has ERROR(s)!\r\nDone.\r\n"));
    // Read after the run has ended, so this also shows that the part run in the background did not
    // change the settings again.
    EXPECT_TRUE(run.Settings().c_lflag & ICANON) << "the terminal got its settings back at the stop";
    EXPECT_TRUE(run.Settings().c_lflag & ECHO);
    // A block that can't be rebuilt is copied as it is, so the FixedFile equals the damaged
    // HostFile.
    EXPECT_EQ(ReadWholeFile(dir / "out.fix"), host) << "nothing could be rebuilt";
  }
  {
    SCOPED_TRACE("stopped at a question, killed in the background: it ends");
    // Uses a new output name because out.fix now exists and would bring an overwrite question.
    TerminalJob run(VOK32W_PATH, {"R", "host.bin", "ECC.Vok", "out2.fix"}, dir.path(),
                    TerminalJob::Control::KillInBackground);
    ASSERT_TRUE(run.WaitFor("(Yes/No) ")) << run.output();
    ASSERT_TRUE(run.Type("\x1a"));
    const int status = run.Wait();
    // Here the awaited status is a normal exit whose code is kSignalBase plus the signal's number,
    // unlike the runs without job control, whose status carries the signal itself.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == TerminalJob::kSignalBase + SIGTERM) << "status " << status;
    EXPECT_TRUE(run.Settings().c_lflag & ICANON);
    EXPECT_TRUE(run.Settings().c_lflag & ECHO);
    // The run was stopped at its first question, before it had created an output.
    EXPECT_FALSE(FileExists(dir / "out2.fix"));
  }
  // Checked once after both runs: neither the stop nor the kill may have touched the inputs.
  EXPECT_EQ(ReadWholeFile(dir / "host.bin"), host);
  EXPECT_EQ(ReadWholeFile(dir / "ECC.Vok"), vok);
}

}  // namespace
