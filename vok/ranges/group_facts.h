#pragma once
// What the head of a group file of the tree layer tells the rest of vok, in vok's own types:
// the group's parity members and what each slot holds, read and checked without its parity.

#include <cstdint>
#include <string>
#include <vector>

// What one slot of a group holds, as its file's head says.
enum class GroupSlotUse : uint8_t { kEmpty, kCurrent, kKept };

// The head of one group file, read and checked.
struct GroupHeadFacts {
  uint32_t parityMembers = 0;       // m: how many members the group may lose whole
  std::vector<GroupSlotUse> slots;  // one per data slot, slot 0 first
};

// Reads and checks the head of the group file at `path` (its size included) into `facts`;
// false with `error` saying why when it cannot be opened or read, or fails its checks.
bool ReadGroupHeadFacts(const std::string& path, GroupHeadFacts& facts, std::string& error);
