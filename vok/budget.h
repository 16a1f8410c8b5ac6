#pragma once
// How much of a tree one scrub may check: a share of its files or a length of time.

#include <optional>
#include <string>

// A scrub's limit, read once from the command line; the default checks everything.
struct Budget {
  double share = 1;    // of the files to check, 0 < share <= 1
  double seconds = 0;  // of checking, 0 for no time limit

  // True when the limit leaves nothing out.
  bool Unlimited() const { return share >= 1 && seconds <= 0; }
};

// The budget "N%" (1 to 100) or a duration ("90s", "30m", "2h") names; the unlimited budget for
// an empty text; nothing when the text is neither.
std::optional<Budget> ParseBudget(const std::string& text);

// The seconds a duration ("90s", "30m", "2h") names; nothing for any other text.
std::optional<double> ParseDuration(const std::string& text);
