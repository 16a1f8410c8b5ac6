#pragma once
// Choosing the groups of the tree layer for new members: members of one group come from
// different folders wherever the tree allows, so that a lost folder costs each group at most
// one member, and are of similar sizes, so that the parity, as long as each group's largest
// member, is paid for by full groups of members nearly as large.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A member to place: a file, or a segment of a large one.
struct GroupCandidate {
  std::string path;    // the file (and segment), to break ties
  std::string folder;  // the folder it lies in; members of one folder share its fate
  int64_t size = 0;
};

// One planned group: indices into the candidates, in the order of their slots.
struct PlannedGroup {
  std::vector<size_t> members;
};

// What padding a plan costs.
struct PlanPadding {
  int64_t contentBytes = 0;   // the sum of the members' sizes
  int64_t paddingBytes = 0;   // sum over groups of members x longest, less contentBytes
  int64_t longestBytes = 0;   // sum over groups of the longest member: each parity member's share
};

// The groups of at most `width` members that `candidates` are dealt into: largest first, each
// to the earliest open group that is not full and holds fewer of its folder than the tree
// forces (one, unless the folder has more members than there are groups), a new group opened
// only when none does. A group's parity is as long as its largest member, so this keeps the
// sum of the groups' largest members, the parity's share of the store, near the least any
// grouping has. Deterministic: the same candidates in any order are dealt into the same
// groups. Empty for a width of 0.
std::vector<PlannedGroup> PlanGroups(const std::vector<GroupCandidate>& candidates, uint32_t width);

// The padding `groups` cost over `candidates`.
PlanPadding PaddingOf(const std::vector<GroupCandidate>& candidates, const std::vector<PlannedGroup>& groups);
