/*
 * Turns the text of a limit into a Budget: a leading number, then exactly one known unit, so a
 * bare "90" is refused. ParseDuration reuses that parse.
 */
#include "vok/budget.h"

#include <map>
#include <stdexcept>

std::optional<Budget> ParseBudget(const std::string& text) {
  Budget budget;
  if (text.empty()) return budget;
  size_t used = 0;
  double value = 0;
  try {
    value = std::stod(text, &used);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // Written as a negation so that NaN, which std::stod accepts, is refused too.
  if (!(value > 0)) return std::nullopt;
  const std::string unit = text.substr(used);
  if (unit == "%") {
    if (value > 100) return std::nullopt;
    budget.share = value / 100;
    return budget;
  }
  static const std::map<std::string, double> kUnits = {{"s", 1}, {"m", 60}, {"h", 3600}};
  const auto found = kUnits.find(unit);
  if (found == kUnits.end()) return std::nullopt;
  budget.seconds = value * found->second;
  return budget;
}

std::optional<double> ParseDuration(const std::string& text) {
  const auto budget = ParseBudget(text);
  // "50%" parses but leaves seconds at 0, so it is no duration.
  if (!budget || budget->seconds <= 0) return std::nullopt;
  return budget->seconds;
}
