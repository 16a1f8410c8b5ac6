#pragma once
// The tree layer in the store: the groups of parity across files that bring back a file lost
// whole. A protect makes the files it holds good content of, and that have no group, members
// of new groups, and protects the files too small for a Vok file by their groups alone; an
// entry's place (group and slot) is recorded once the group's file is in place, so that no
// entry ever names a group that lacks it.

#include <functional>
#include <string>
#include <vector>

#include "vok/manifest.h"
#include "vok/report.h"
#include "vok/store_handle.h"
#include "vok/tree_state.h"

// The data slots of each new group and the parity members over them, for a store not told
// otherwise: any two members of a group may be lost whole and come back, for 2/32 of the
// longest member of each group.
inline constexpr uint32_t kGroupDataSlots = 32;
inline constexpr uint32_t kGroupParityMembers = 2;

// What a protect asks of the tree layer.
struct LayerJoin {
  std::vector<Item>* items = nullptr;  // every file the walk saw: those with a recorded content join
  std::vector<Item*> smallFiles;       // new content too small for a Vok file: joins as read
  unsigned threads = 1;
  uint32_t dataSlots = kGroupDataSlots;          // of each new group
  uint32_t parityMembers = kGroupParityMembers;  // of each new group
  // Records a small file's content (its digest as read) at its place.
  std::function<void(Item&, const std::string& digest, uint64_t group, uint8_t slot)> smallJoined;
  // Records the place of a file whose entry already records its content.
  std::function<void(const Item&, uint64_t group, uint8_t slot)> joined;
};

// Makes the files of `join` members of new groups of the store, read on `join.threads`
// threads. A small file that could not be read whole becomes unreadable, one that changed
// while read changed-during-check; a group the store cannot take is an error of the run, its
// members left for the next protect, and its reason is returned ("" when every group was
// kept or the run stopped).
std::string JoinTreeLayer(StoreHandle& store, Report& report, LayerJoin& join);

// Removes the group files of the store that no entry of `manifest` names: left by a killed
// run, or emptied by prunes.
void RemoveUnnamedGroups(const StorePaths& store, const Manifest& manifest);
