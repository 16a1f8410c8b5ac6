#pragma once
// Building new groups of the tree layer: the files given are dealt into groups (group_plan.h),
// and each group's file is written from one read of its members, window by window, with the
// digest of what was read beside each slot, so that the file's table says exactly what its
// parity holds. A member joins only when what was read has its recorded digest.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/tree_walk.h"

// A file to make a member of a new group: as the walk saw it, with the digest its entry records.
struct LayerCandidate {
  const TreeEntry* seen = nullptr;  // outlives the build
  std::string digest;               // hex, as the manifest keeps it; empty: whatever is read
};

// The member a built group took: the candidate, the slot it holds and the digest of its content.
struct JoinedMember {
  size_t candidate = 0;
  uint8_t slot = 0;
  std::string digest;
};

// How the writing of one group ended.
enum class GroupEnd {
  kWritten,   // the group's file is in place
  kStopped,   // not started: the run stopped
  kNoMember,  // none of its members could be opened as the walk saw them: nothing written
  kFailed,    // its file could not be written (`error` says why)
};

// One group a build wrote, or why it could not.
struct BuiltGroup {
  GroupEnd end = GroupEnd::kWritten;
  uint64_t number = 0;
  // Only members read whole, and whose bytes had their recorded digest where one was given.
  std::vector<JoinedMember> joined;
  std::string error;                 // with kFailed, why
};

// A group of the store that new members may join: its number, and the folders of the members
// its entries name.
struct OpenGroup {
  uint64_t number = 0;
  std::vector<std::string> folders;
};

// How a build of groups runs.
struct GroupBuildSettings {
  std::string treeRoot;
  std::string storeFolder;   // the group files go under it, at GroupFileName
  uint32_t dataSlots = 32;   // k of each group
  uint32_t parityMembers = 2;  // m of each group
  unsigned threads = 1;
  // Gives the number of a new group whose file does not exist yet; called on the calling
  // thread only.
  std::function<uint64_t()> newNumber;
  // Gives a fresh temporary path in the store for a group file being written.
  std::function<std::string()> newTemporary;
  // No group is started once this says so.
  std::function<bool()> stop;
  // Groups of the store with empty slots, which candidates of their sizes join before any new
  // group is made.
  std::vector<OpenGroup> openGroups;
};

// Deals `candidates` into the open groups of the settings that fit them and into new groups,
// and writes each group's file on up to `settings.threads` threads: the groups joined first,
// then the new ones. A group whose file cannot be written joins none; the members of a join
// that failed go into new groups.
std::vector<BuiltGroup> BuildGroups(const GroupBuildSettings& settings, const std::vector<LayerCandidate>& candidates);
