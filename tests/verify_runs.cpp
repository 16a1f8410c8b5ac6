#include "verify_runs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tool_runner.h"

namespace {

// Runs V on the case's files with the folder and both files read-only; true in `unchanged`
// when the folder holds exactly what it held before.
ToolRun VerifyReadOnly(const VerifySetting& setting, const VerifyCase& c, bool& unchanged) {
  const std::string host = setting.directory + "/" + setting.hostName;
  const std::string vok = setting.directory + "/" + setting.vokName;
  WriteWholeFile(host, c.host);
  WriteWholeFile(vok, c.vok);
  chmod(host.c_str(), 0444);
  chmod(vok.c_str(), 0444);
  chmod(setting.directory.c_str(), 0555);
  const auto before = FilesIn(setting.directory);
  // A question would read this "n" and end the run.
  const ToolRun verify = RunTool(setting.program, c.arguments, setting.directory, "n");
  unchanged = FilesIn(setting.directory) == before;
  chmod(setting.directory.c_str(), 0755);
  chmod(host.c_str(), 0644);
  chmod(vok.c_str(), 0644);
  return verify;
}

// Runs R on the files the case's V named, into a FixedFile it then removes.
ToolRun RepairOfTheSameFiles(const VerifySetting& setting, const VerifyCase& c) {
  const std::string vokArgument = c.arguments.size() > 2 ? c.arguments[2] : setting.repairVokArgument;
  const ToolRun repair = RunTool(setting.program, {"R", c.arguments[1], vokArgument, "fixed.out"}, setting.directory,
                                 setting.repairAnswers);
  unlink((setting.directory + "/fixed.out").c_str());
  return repair;
}

}  // namespace

void ExpectVerifyReadOnlyAndAsRepairSees(const VerifySetting& setting, std::span<const VerifyCase> cases) {
  for (const VerifyCase& c : cases) {
    bool unchanged = false;
    const ToolRun verify = VerifyReadOnly(setting, c, unchanged);
    EXPECT_TRUE(unchanged) << c.what;

    const ToolRun repair = RepairOfTheSameFiles(setting, c);
    EXPECT_EQ(verify.output, setting.banner + c.head + (c.analysed ? RepairLines(repair.output) : "") + c.tail)
        << c.what;
    EXPECT_EQ(verify.exitCode, c.exitCode) << c.what;
  }
}
