// Vok32wo: protects a file with a Weftgrid-6 Vok file, repairs it from one or verifies it
// against one.

#include "tools/console.h"
#include "tools/driver.h"
#include "tools/tool_jobs.h"

int main(int argc, char** argv) {
  static const char* const kBanner[] = {
      "\r\nTessark-32wo, by Brannic [03 Oct 2016]",
      " A tool to generate Error-Correcting Code from a file\r\n  & later to repair the file with it",
      " Uses Weftgrid Mode 6: 77x77x77 bytes\r\n",
  };
  // With hostNameLimit at 12, a B run on C:\data\longfilename.txt stores just "longfilename".
  static const ToolProfile kProfile6 = {
      .bannerLines = kBanner,
      .bannerLineCount = 3,
      .usageText = "Usage : Vok32wo\r\n B(uild)  [HostFile] (ECCFile)\r\n R(epair) [HostFile] [ECCFile] "
                   "(FixedFile)\r\n\r\nDefault : ECCFile = Tessark.Vok, FixedFile = VokDone.Fix",
      .closingLine = "OK",
      .continuePrompt = "  Continue anyway? (Y/N) ",
      .quitShownBeforeClose = true,
      .createNameLimit = 79,
      .hostNameLimit = 12,
  };

  // An empty or unlisted letter must not get past the check below: RunOption treats whatever is
  // neither B nor V as a repair.
  StartTool(kProfile6, argc, argv);
  const char option = OptionLetter();
  if (option != 'B' && option != 'R' && option != 'V') {
    PrintLine("Wrong option");
    FinishTool(0);
  }
  // The null makes R and V read argument 3 before anything is printed, while B falls back to
  // Tessark.Vok. The final false skips the comparison of HostFile and FixedFile names.
  static const ToolJobs kJobs6 = {engine::Mode::Mode6, "Tessark.Vok", nullptr, "VokDone.Fix", false};
  ToolRunFiles files;
  const engine::RunOutcome outcome = RunOption(kJobs6, option, files);
  if (outcome.ended) EndRun(outcome.exitCode);
  FinishTool(outcome.exitCode);
}
