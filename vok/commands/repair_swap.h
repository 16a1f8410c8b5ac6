#pragma once
// Putting a verified repair in the place of a damaged file of the tree, the damaged original
// kept: by an exchange of the two (where the system has none, the original kept first and the
// repair renamed over it), or, for a file with several names, written into the file in place;
// and reaching a checked file again to prove that it is still the one the check read.

#include <functional>
#include <string>

#include "platform/tree_access.h"
#include "platform/tree_walk.h"
#include "vok/commands/command_context.h"
#include "vok/store.h"

// How putting a verified repair in the place of a damaged file went.
enum class SwapVerdict {
  Swapped,           // the repair is in place, the damaged original kept as `backup`
  ChangedMeanwhile,  // the file or its name changed since the check: nothing of it was replaced
  Failed,            // `error` says why
};

struct SwapResult {
  SwapVerdict verdict = SwapVerdict::Failed;
  std::string backup;  // tree-relative
  std::string error;
};

// The checked file reached again: its folder held, the file open.
struct CheckedPlace {
  NameInFolder at;
  FileHandle file = kNoFile;

  CheckedPlace() = default;
  CheckedPlace(const CheckedPlace&) = delete;
  CheckedPlace& operator=(const CheckedPlace&) = delete;
  ~CheckedPlace() { Close(); }
  // Lets the file go (Windows renames no file that is held open without leave to).
  void Close() {
    if (file != kNoFile) CloseFileHandle(file);
    file = kNoFile;
  }
};

// Opens the checked file again beneath the tree's root, following no link, and proves it is the
// file the walk saw and the check read; false when it is not (it changed during the check).
bool ReopenChecked(const StorePaths& store, const TreeEntry& seen, FileAccess access, CheckedPlace& place);

// A proof that the checked file's name still leads to it, for the moment before a write.
std::function<bool()> StillNamed(const CheckedPlace& checked, const TreeEntry& seen);

// Puts the verified repair `repaired` (absolute, in the store's temporaries) of a file with one
// name in the file's place in one step that keeps whatever it replaces: an exchange, after
// which the file that came out must be the one checked, else it is swapped back.
SwapResult SwapRepairIn(CommandContext& context, const Item& item, const std::string& repaired);

// Repairs a file with several names in place, so that every name keeps the one file: the
// damaged original is kept as a copy read through the descriptor the repair then writes
// through, and the file is written only where nothing but the repair wrote it since its check.
SwapResult RepairLinkedFileInPlace(CommandContext& context, Item& item, const std::string& repaired);
