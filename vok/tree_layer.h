#pragma once
// The tree layer in the store: the groups of parity across files that bring back a file lost
// whole. A protect makes the files it holds good content of, and that have no group, members
// of new groups; an entry's place (group and slot) is recorded once the group's file is
// flushed, so that no entry ever names a group that lacks it.

#include <vector>

#include "vok/manifest.h"
#include "vok/report.h"
#include "vok/store_handle.h"
#include "vok/tree_state.h"

// The data slots of each new group and the parity members over them: any two members of a
// group may be lost whole and come back.
inline constexpr uint32_t kGroupDataSlots = 32;
inline constexpr uint32_t kGroupParityMembers = 2;

// Makes the files of `items` whose entries record their content and have no group members
// of new groups, read on `threads` threads, and records each place in the manifest and the
// journal; a group the store cannot take is an error of the run, its members left for the
// next protect.
void JoinTreeLayer(StoreHandle& store, Report& report, std::vector<Item>& items, unsigned threads);

// Removes the group files of the store that no entry of `manifest` names: left by a killed
// run, or emptied by prunes.
void RemoveUnnamedGroups(const StorePaths& store, const Manifest& manifest);
