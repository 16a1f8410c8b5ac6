// Vok32w: protects a file with a Weftgrid-12 Vok file, repairs it from one or verifies it
// against one.

#include "common/bounded_string.h"
#include "common/console.h"
#include "common/crc16.h"
#include "common/driver.h"
#include "mode12/sequences12.h"

// Prepares the texts and limits, then calls StartTool before reading the option letter, runs the
// one job that letter selects and hands its exit code to FinishTool.
int main(int argc, char** argv) {
  static const char* const kBanner[] = {
      "\r\nTessark-32w, by Brannic [14 Oct 2016]",
      " A tool to generate Error-Correcting Code from a file\r\n  & later to repair the file with it\r\n Uses "
      "Mode 12: Weftgrid 64x64x128 bytes, Dsw+Dse+Ver ECCs\r\n",
  };
  // Static, because kProfile12 holds only the pointer from c_str(). The default names are appended
  // before that pointer is taken.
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
  InitCrc16Table();
  // Stays 0 for B, R and a wrong option. Only V replaces it, with the verdict's 0, 2 or 3.
  int exitCode = 0;
  if (option == 'B') {
    BuildVok12();
  } else if (option == 'R') {
    RepairVok12();
  } else if (option == 'V') {
    exitCode = VerifyVok12();
  } else {
    PrintLine("Wrong option");
  }
  FinishTool(exitCode);
}
