#pragma once
// The classes a file of the tree falls into, their words, and how they make vok's exit code.

#include <array>
#include <optional>
#include <string_view>

// Each file gets exactly one class per run.
enum class FileClass {
  Intact,
  New,
  Edited,
  Moved,
  Damaged,
  BeyondRepair,
  ProtectionDamaged,
  Missing,
  ChangedDuringCheck,
  Unreadable,
  Repaired,
  Restored,
};

// Exit codes of vok.
inline constexpr int kExitAllWell = 0;
inline constexpr int kExitError = 1;
inline constexpr int kExitDamage = 2;
inline constexpr int kExitBeyondRepair = 3;
inline constexpr int kExitNeedsProtect = 4;

// What vok says of one class: its word in text and JSON output, and the exit code it calls for.
struct ClassFacts {
  FileClass fileClass;
  std::string_view word;
  int exitCode;
};

// The one table of the classes, in the order of the enum, which is the order summaries list them.
inline constexpr std::array<ClassFacts, 12> kClassTable = {{
    {FileClass::Intact, "intact", kExitAllWell},
    {FileClass::New, "new", kExitNeedsProtect},
    {FileClass::Edited, "edited", kExitNeedsProtect},
    {FileClass::Moved, "moved", kExitNeedsProtect},
    {FileClass::Damaged, "damaged", kExitDamage},
    {FileClass::BeyondRepair, "beyond-repair", kExitBeyondRepair},
    {FileClass::ProtectionDamaged, "protection-damaged", kExitNeedsProtect},
    {FileClass::Missing, "missing", kExitNeedsProtect},
    {FileClass::ChangedDuringCheck, "changed-during-check", kExitNeedsProtect},
    {FileClass::Unreadable, "unreadable", kExitError},
    {FileClass::Repaired, "repaired", kExitAllWell},
    {FileClass::Restored, "restored", kExitAllWell},
}};

// Every class, in the order summaries list them.
inline constexpr std::array<FileClass, kClassTable.size()> kAllClasses = [] {
  std::array<FileClass, kClassTable.size()> all{};
  for (size_t i = 0; i < all.size(); ++i) all[i] = kClassTable[i].fileClass;
  return all;
}();

// The word that names the class in text and JSON output ("beyond-repair").
std::string_view ClassWord(FileClass fileClass);

// The class a word names; nothing for an unknown word.
std::optional<FileClass> ClassFromWord(std::string_view word);

// The exit code a file of this class calls for at the end of a command.
int ExitCodeOf(FileClass fileClass);

// The more severe of two exit codes: 3, then 2, then 1, then 4, then 0; a code vok never
// gives counts as an error.
int MoreSevereExit(int first, int second);

// True for a verdict of a check that found something wrong with the file or its protection, or
// could not read the file: known damage, which every later run tells until a check, a repair or
// a protect settles it.
bool IsBadVerdict(FileClass fileClass);
