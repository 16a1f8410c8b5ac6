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

// The longest duration vok takes, 87600h (ten years): far beyond any run, and a deadline that
// far ahead still fits the clocks, which count nanoseconds in 64 bits (about 292 years).
inline constexpr double kLongestDurationSeconds = 87600.0 * 3600;

// The budget "N%" (more than 0, up to 100) or a duration names; the unlimited budget for an
// empty text; nothing when the text is neither.
std::optional<Budget> ParseBudget(const std::string& text);

// The seconds a duration names: a plain decimal number and a unit, s, m or h ("90s", "2.5h"),
// more than none and at most kLongestDurationSeconds; nothing for any other text.
std::optional<double> ParseDuration(const std::string& text);
