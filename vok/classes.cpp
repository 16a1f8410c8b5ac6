#include "vok/classes.h"

std::string_view ClassWord(FileClass fileClass) {
  switch (fileClass) {
    case FileClass::Intact: return "intact";
    case FileClass::New: return "new";
    case FileClass::Edited: return "edited";
    case FileClass::Moved: return "moved";
    case FileClass::Damaged: return "damaged";
    case FileClass::BeyondRepair: return "beyond-repair";
    case FileClass::ProtectionDamaged: return "protection-damaged";
    case FileClass::Missing: return "missing";
    case FileClass::ChangedDuringCheck: return "changed-during-check";
    case FileClass::Unreadable: return "unreadable";
    case FileClass::Repaired: return "repaired";
  }
  return "unknown";
}

std::optional<FileClass> ClassFromWord(std::string_view word) {
  for (const FileClass fileClass : kAllClasses) {
    if (ClassWord(fileClass) == word) return fileClass;
  }
  return std::nullopt;
}

int ExitCodeOf(FileClass fileClass) {
  switch (fileClass) {
    case FileClass::Intact:
    case FileClass::Repaired: return kExitAllWell;
    case FileClass::Damaged: return kExitDamage;
    case FileClass::BeyondRepair: return kExitBeyondRepair;
    case FileClass::Unreadable: return kExitError;
    case FileClass::New:
    case FileClass::Edited:
    case FileClass::Moved:
    case FileClass::ProtectionDamaged:
    case FileClass::Missing:
    case FileClass::ChangedDuringCheck: return kExitNeedsProtect;
  }
  return kExitError;
}

int MoreSevereExit(int first, int second) {
  auto rank = [](int code) {
    switch (code) {
      case kExitBeyondRepair: return 4;
      case kExitDamage: return 3;
      case kExitError: return 2;
      case kExitNeedsProtect: return 1;
      default: return 0;
    }
  };
  return rank(first) >= rank(second) ? first : second;
}
