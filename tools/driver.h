#pragma once
// The program driver shared by both tools: banner, arguments, usage text, option letter
// and closing line, with the texts and limits that set one tool apart from the other.

#include <cstddef>
#include <string>

#include "engine/core/bounded_string.h"

// What one tool says and how it bounds its names; each tool fills one at start.
struct ToolProfile {
  const char* const* bannerLines;  // each written with PrintLine
  size_t bannerLineCount;
  const char* usageText;       // written with one PrintLine when an argument is missing
  const char* closingLine;     // the last line of every orderly run
  const char* continuePrompt;  // the question of the continue prompt
  bool quitShownBeforeClose;   // the overwrite question prints "Quit" before closing the file
  size_t createNameLimit;      // names of files to create are cut to this many characters
  size_t hostNameLimit;        // characters of the HostFile name kept in the Vok file
};

// The profile of the running tool, set by StartTool.
const ToolProfile& ActiveProfile();

// Starts a run: keeps the profile and arguments, readies the keyboard, prints the banner,
// and ends the run with the usage text (exit code 0) when fewer than two arguments came.
void StartTool(const ToolProfile& profile, int argc, char** argv);

// The number of arguments after the program name.
int ArgumentCount();

// Argument `position` (from 1); the empty text beyond the count. An argument longer than
// 255 characters would name a different file once cut, so it ends the run instead.
Str255 Argument(int position);

// Whether argument `position` can be taken, and the line that refuses it where it cannot.
struct ArgumentCheck {
  bool ok = true;
  std::string refusal;
};

// Argument `position` as given, however long; the empty text beyond the count.
std::string RawArgument(int position);

// Checks argument `position` as Argument does, without ending the run.
ArgumentCheck CheckArgument(int position);

// The first character of argument 1, upper-cased ('\0' for an empty argument).
char OptionLetter();

// Writes the closing line and ends the run with the exit code of an orderly end: 0, or the
// verdict of V.
[[noreturn]] void FinishTool(int exitCode = 0);
