#pragma once
// Bringing back one member of a group of the tree layer from the others: the files of the tree
// that still hold the other slots' contents and the group's parity, read window by window.
// Each survivor is proven by its digest as it is read; one that fails, like a parity piece
// that fails its checksum, counts as lost and the rebuild starts again without it, while the
// group can lose that many.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/files_platform.h"

// Where the content of one slot of a group may be read: a file of the tree by its path.
struct SlotHolder {
  uint8_t slot = 0;
  std::string path;  // relative to the tree's root
};

// What to rebuild and from where.
struct GroupRestoreRequest {
  std::string treeRoot;
  std::string groupFile;   // absolute path of the group's file
  uint8_t slot = 0;        // the member to bring back
  int64_t length = 0;      // its recorded length
  std::string digest;      // its recorded digest, hex
  std::vector<SlotHolder> holders;  // the other slots whose contents the tree should hold
};

// How a rebuild from a group ended.
enum class GroupRestoreResult {
  Written,      // the member's bytes are in the target, from its offset 0
  NotHeld,      // the group cannot give it back; `why` says why
  WriteFailed,  // the target could not be written
};

// Writes the rebuilt content of `request.slot` into `target` (a new, empty file); the caller
// proves it against the recorded digest. Anything but Written sets `why`.
GroupRestoreResult RestoreFromGroup(const GroupRestoreRequest& request, FileHandle target, std::string& why);

// What is wrong with the group file at `path` (absolute): its head, or parity pieces that fail
// their checksums, read whole; empty when it is sound.
std::string GroupFileProblem(const std::string& path);

// Why RestoreFromGroup could not rebuild `request.slot` as the tree stands now, judged from the
// group's table and which holders are there at their recorded length, without reading their
// contents; empty when it could.
std::string GroupRebuildRefusal(const GroupRestoreRequest& request);
