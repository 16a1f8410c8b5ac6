/*
 * Turns a limit's text into a Budget: a trailing percent sign selects a share of the files, and
 * other non-empty text must be a duration. Both routes read their number through PlainDecimal, and
 * a refusal at any step comes back as nothing.
 */
#include "vok/budget.h"

#include <charconv>
#include <string_view>

namespace {

// A plain decimal number ("90", "2.5"): digits with at most one point between them; no sign,
// exponent, space, "inf" or hexadecimal, which a general number reader would let through.
std::optional<double> PlainDecimal(std::string_view text) {
  const size_t point = text.find('.');
  const auto allDigits = [](std::string_view part) {
    return !part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos;
  };
  // Without a point, substr takes the whole text; "1.2.3" fails at the next check because its
  // second part, "2.3", still holds a point.
  if (!allDigits(text.substr(0, point))) return std::nullopt;
  if (point != std::string_view::npos && !allDigits(text.substr(point + 1))) return std::nullopt;
  double value = 0;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  // Digits that name a number too large for a double pass the checks above and are refused here.
  if (failure != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The seconds in one of a duration's units.
std::optional<double> UnitSeconds(char unit) {
  switch (unit) {
    case 's': return 1;
    case 'm': return 60;
    case 'h': return 3600;
    default: return std::nullopt;
  }
}

}  // namespace

std::optional<Budget> ParseBudget(const std::string& text) {
  Budget budget;
  if (text.empty()) return budget;
  if (text.back() == '%') {
    const auto percent = PlainDecimal(std::string_view(text).substr(0, text.size() - 1));
    if (!percent || !(*percent > 0) || *percent > 100) return std::nullopt;
    budget.share = *percent / 100;
    return budget;
  }
  const auto seconds = ParseDuration(text);
  if (!seconds) return std::nullopt;
  budget.seconds = *seconds;
  return budget;
}

std::optional<double> ParseDuration(const std::string& text) {
  if (text.empty()) return std::nullopt;
  const auto unit = UnitSeconds(text.back());
  // The text is not empty here, so the subtraction cannot wrap; a lone "h" leaves an empty number,
  // which PlainDecimal refuses.
  const auto count = PlainDecimal(std::string_view(text).substr(0, text.size() - 1));
  if (!unit || !count) return std::nullopt;
  // "2.5h" gives 2.5 * 3600 = 9000.
  const double seconds = *count * *unit;
  if (!(seconds > 0) || seconds > kLongestDurationSeconds) return std::nullopt;
  return seconds;
}
