/*
 * Turns the checked table of a group file into a parity count and one use per slot, without
 * reading the parity.
 */
#include "vok/ranges/group_facts.h"

#include "vok/ranges/group_file.h"
#include "vok/ranges/pack_file.h"

bool ReadGroupHeadFacts(const std::string& path, GroupHeadFacts& facts, std::string& error) {
  // The pack files' reader is a plain reader of a store file by its path.
  PackFileReader file(path);
  if (!file.opened()) {
    error = "cannot open the group file";
    return false;
  }
  GroupTable table;
  // `facts` is first touched after this succeeds, so a failed read leaves it as it was.
  if (!LoadGroupHead(file, file.size(), table, error)) return false;
  facts.parityMembers = table.parityMembers;
  facts.slots.clear();
  for (const GroupSlot& slot : table.slots) {
    // LoadGroupHead refuses other states, so each slot adds one use and positions stay slot
    // numbers.
    switch (slot.state) {
      case SlotState::kEmpty:
        facts.slots.push_back(GroupSlotUse::kEmpty);
        break;
      case SlotState::kCurrent:
        facts.slots.push_back(GroupSlotUse::kCurrent);
        break;
      case SlotState::kKept:
        facts.slots.push_back(GroupSlotUse::kKept);
        break;
    }
  }
  return true;
}
