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
};

// Every class, in the order summaries list them.
inline constexpr std::array kAllClasses = {
    FileClass::Intact,  FileClass::New,        FileClass::Edited,   FileClass::Moved,
    FileClass::Damaged, FileClass::BeyondRepair, FileClass::ProtectionDamaged, FileClass::Missing,
    FileClass::ChangedDuringCheck, FileClass::Unreadable, FileClass::Repaired,
};

// The word that names the class in text and JSON output ("beyond-repair").
std::string_view ClassWord(FileClass fileClass);

// The class a word names; nothing for an unknown word.
std::optional<FileClass> ClassFromWord(std::string_view word);

// Exit codes of vok.
inline constexpr int kExitAllWell = 0;
inline constexpr int kExitError = 1;
inline constexpr int kExitDamage = 2;
inline constexpr int kExitBeyondRepair = 3;
inline constexpr int kExitNeedsProtect = 4;

// The exit code a file of this class calls for at the end of a command.
int ExitCodeOf(FileClass fileClass);

// The more severe of two exit codes: 3, then 2, then 1, then 4, then 0.
int MoreSevereExit(int first, int second);
