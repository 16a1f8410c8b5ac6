/*
 * StartTool stores the profile and arguments in file-wide state that the other functions read, so
 * it has to run before them; until then Profile is null.
 */
#include "common/driver.h"

#include <cstring>

#include "common/console.h"
#include "platform/driver_platform.h"
#include "common/keyboard.h"

namespace {

const ToolProfile* Profile = nullptr;
int ArgCount = 0;
char** ArgValues = nullptr;

}  // namespace

const ToolProfile& ActiveProfile() { return *Profile; }

void StartTool(const ToolProfile& profile, int argc, char** argv) {
  PrepareProcess();
  Profile = &profile;
  // argv[0] is not counted: argc 3 gives 2, and positions 1 and 2 are argv[1] and argv[2].
  ArgCount = argc > 0 ? argc - 1 : 0;
  ArgValues = argv;
  InitKeyboard();
  for (size_t line = 0; line < profile.bannerLineCount; ++line) PrintLine(profile.bannerLines[line]);
  if (ArgCount < 2) {
    PrintLine(profile.usageText);
    EndRun(0);
  }
}

int ArgumentCount() { return ArgCount; }

// A position outside 1 to ArgCount yields an empty string instead of ending the run.
Str255 Argument(int position) {
  if (position < 1 || position > ArgCount) return Str255();
  const char* value = ArgValues[position];
  if (std::strlen(value) > 255) {
    char number[24];
    Str255 message("Argument ");
    message.Append(FormatDecimal(position, number));
    message.Append(" is longer than 255 characters!");
    Fatal(message.c_str());
  }
  return Str255(value);
}

// Only 'a' to 'z' are raised; a missing or empty argument gives '\0'.
char OptionLetter() {
  const char first = ArgCount >= 1 ? ArgValues[1][0] : '\0';
  return first >= 'a' && first <= 'z' ? static_cast<char>(first - 'a' + 'A') : first;
}

void FinishTool(int exitCode) {
  PrintLine(Profile->closingLine);
  EndRun(exitCode);
}
