/*
 * Keeps one run's profile and arguments in file-wide state that StartTool fills and the other
 * functions read. StartTool must come first, since ActiveProfile and FinishTool dereference the
 * profile pointer. Argument positions match argv, with the program name at 0 left out of reach.
 */
#include "tools/driver.h"

#include <cstring>
#include <string>

#include "tools/console.h"
#include "platform/driver_platform.h"
#include "platform/keyboard_platform.h"

namespace {

const ToolProfile* Profile = nullptr;
int ArgCount = 0;
char** ArgValues = nullptr;

}  // namespace

const ToolProfile& ActiveProfile() { return *Profile; }

void StartTool(const ToolProfile& profile, int argc, char** argv) {
  if (!PrepareProcess()) EndRun(1);
  Profile = &profile;
  // An argc of 0 gives a count of 0, not -1.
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

std::string RawArgument(int position) {
  return position < 1 || position > ArgCount ? std::string() : std::string(ArgValues[position]);
}

ArgumentCheck CheckArgument(int position) {
  // A position outside the arguments passes the check, as Argument gives the empty text there.
  if (position < 1 || position > ArgCount || std::strlen(ArgValues[position]) <= 255) return {};
  return {false, "Argument " + std::to_string(position) + " is longer than 255 characters!"};
}

Str255 Argument(int position) {
  if (position < 1 || position > ArgCount) return Str255();
  const ArgumentCheck check = CheckArgument(position);
  if (!check.ok) Fatal(check.refusal.c_str());
  return Str255(ArgValues[position]);
}

char OptionLetter() {
  const char first = ArgCount >= 1 ? ArgValues[1][0] : '\0';
  return first >= 'a' && first <= 'z' ? static_cast<char>(first - 'a' + 'A') : first;
}

void FinishTool(int exitCode) {
  PrintLine(Profile->closingLine);
  EndRun(exitCode);
}
