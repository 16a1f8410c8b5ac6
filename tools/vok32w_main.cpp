// Vok32w: protects a file with a Weftgrid-12 Vok file, repairs it from one or verifies it
// against one.

#include "engine/core/bounded_string.h"
#include "tools/console.h"
#include "tools/driver.h"
#include "tools/tool_jobs.h"

namespace {

// Names used when the command line leaves the Vok file or the FixedFile out.
constexpr char kDefaultEccFile12[] = "ECC.Vok";
constexpr char kDefaultFixedFile12[] = "Fixed.DAT";

}  // namespace

int main(int argc, char** argv) {
  static const char* const kBanner[] = {
      "\r\nTessark-32w, by Brannic [14 Oct 2016]",
      " A tool to generate Error-Correcting Code from a file\r\n  & later to repair the file with it\r\n Uses "
      "Mode 12: Weftgrid 64x64x128 bytes, Dsw+Dse+Ver ECCs\r\n",
  };
  static Str255 usage(
      "Usage : Vok32w\r\n B(uild)  [HostFile] (ECCFile)\r\n R(epair) [HostFile] [ECCFile] (FixedFile)\r\n\r\nDefault : "
      "ECCFile = ");
  usage.Append(kDefaultEccFile12);
  usage.Append(", FixedFile = ");
  usage.Append(kDefaultFixedFile12);
  static const ToolProfile kProfile12 = {
      .bannerLines = kBanner,
      .bannerLineCount = 2,
      .usageText = usage.c_str(),
      .closingLine = "Done.",
      .continuePrompt = "  Continue anyway? (Yes/No) ",
      .quitShownBeforeClose = false,
      .createNameLimit = 255,
      .hostNameLimit = 255,
  };

  StartTool(kProfile12, argc, argv);
  const char option = OptionLetter();
  if (option != 'B' && option != 'R' && option != 'V') {
    PrintLine("Wrong option");
    FinishTool(0);
  }
  static const ToolJobs kJobs12 = {engine::Mode::Mode12, kDefaultEccFile12, kDefaultEccFile12, kDefaultFixedFile12, true};
  ToolRunFiles files;
  const engine::RunOutcome outcome = RunOption(kJobs12, option, files);
  if (outcome.ended) EndRun(outcome.exitCode);
  FinishTool(outcome.exitCode);
}
