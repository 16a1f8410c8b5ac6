// Vok32wo: protects a file with a Weftgrid-6 Vok file, repairs it from one or verifies it
// against one.

#include "common/console.h"
#include "common/crc16.h"
#include "common/driver.h"
#include "mode6/container6.h"
#include "mode6/crc32.h"
#include "mode6/sequences6.h"

int main(int argc, char** argv) {
  static const char* const kBanner[] = {
      "\r\nTessark-32wo, by Brannic [03 Oct 2016]",
      " A tool to generate Error-Correcting Code from a file\r\n  & later to repair the file with it",
      " Uses Weftgrid Mode 6: 77x77x77 bytes\r\n",
  };
  // The host name limit is the 12 characters of the header's name field, so the two change
  // together. The default names in the usage text are typed out here and must be kept equal to the
  // constants the jobs use.
  static const ToolProfile kProfile6 = {
      .bannerLines = kBanner,
      .bannerLineCount = 3,
      .usageText = "Usage : Vok32wo\r\n B(uild)  [HostFile] (ECCFile)\r\n R(epair) [HostFile] [ECCFile] "
                   "(FixedFile)\r\n\r\nDefault : ECCFile = Tessark.Vok, FixedFile = VokDone.Fix",
      .closingLine = "OK",
      .continuePrompt = "  Continue anyway? (Y/N) ",
      .quitShownBeforeClose = true,
      .createNameLimit = 79,
      .hostNameLimit = kStoredNameLimit6,
  };

  StartTool(kProfile6, argc, argv);
  const char option = OptionLetter();
  InitCrc16Table();
  // Filled before any job starts, because build, repair and verify all run Crc32Update over file
  // data.
  InitCrc32Table();
  // Only V changes this; the other branches finish with 0.
  int exitCode = 0;
  if (option == 'B') {
    BuildVok6();
  } else if (option == 'R') {
    RepairVok6();
  } else if (option == 'V') {
    exitCode = VerifyVok6();
  } else {
    PrintLine("Wrong option");
  }
  FinishTool(exitCode);
}
