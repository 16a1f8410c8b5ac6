/*
 * Answers questions about file classes from kClassTable and ranks exit codes by severity, not by
 * number. FactsOf finds a class's row by its enum value, so the table must keep the enum's order,
 * which the build checks.
 */
#include "vok/classes.h"

#include <algorithm>
#include <cstddef>

namespace {

// Lookups index the table by the enum's value.
constexpr bool TableFollowsTheEnum() {
  for (size_t i = 0; i < kClassTable.size(); ++i) {
    if (static_cast<size_t>(kClassTable[i].fileClass) != i) return false;
  }
  return true;
}
static_assert(TableFollowsTheEnum(), "kClassTable lists the classes in the order of FileClass");

// The exit codes from the least severe to the most.
constexpr std::array kExitsBySeverity = {kExitAllWell, kExitNeedsProtect, kExitError, kExitDamage, kExitBeyondRepair};

size_t SeverityOf(int exitCode) {
  const auto found = std::find(kExitsBySeverity.begin(), kExitsBySeverity.end(), exitCode);
  // An unlisted code takes kExitError's rank; the recursion ends after one step because kExitError
  // is in the list. Code 7 thus ranks 2, above 4 (rank 1) and below 2 (rank 3).
  return found == kExitsBySeverity.end() ? SeverityOf(kExitError)
                                         : static_cast<size_t>(found - kExitsBySeverity.begin());
}

const ClassFacts* FactsOf(FileClass fileClass) {
  const auto index = static_cast<size_t>(fileClass);
  return index < kClassTable.size() ? &kClassTable[index] : nullptr;
}

}  // namespace

std::string_view ClassWord(FileClass fileClass) {
  const ClassFacts* facts = FactsOf(fileClass);
  return facts != nullptr ? facts->word : "unknown";
}

// An empty word matches no row, so an entry without a verdict yields nothing and Classify treats
// its file as intact.
std::optional<FileClass> ClassFromWord(std::string_view word) {
  for (const ClassFacts& facts : kClassTable) {
    if (facts.word == word) return facts.fileClass;
  }
  return std::nullopt;
}

int ExitCodeOf(FileClass fileClass) {
  const ClassFacts* facts = FactsOf(fileClass);
  return facts != nullptr ? facts->exitCode : kExitError;
}

// On equal ranks the first code wins, and it is returned unchanged even when unlisted.
int MoreSevereExit(int first, int second) { return SeverityOf(first) >= SeverityOf(second) ? first : second; }

bool IsBadVerdict(FileClass fileClass) {
  return fileClass == FileClass::Damaged || fileClass == FileClass::BeyondRepair ||
         fileClass == FileClass::ProtectionDamaged || fileClass == FileClass::Unreadable;
}
