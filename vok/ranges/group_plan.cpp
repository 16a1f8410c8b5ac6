#include "vok/ranges/group_plan.h"

#include <algorithm>
#include <cmath>
#include <list>
#include <map>
#include <numeric>
#include <tuple>

namespace {

// A group being filled.
struct OpenGroup {
  PlannedGroup group;
  std::map<std::string, size_t> perFolder;
};

// The band of sizes a candidate falls in: eight to an octave, so that members of one band
// differ by at most about 9%.
int SizeBand(int64_t size) {
  if (size <= 1) return 0;
  return static_cast<int>(std::floor(std::log2(static_cast<double>(size)) * 8)) + 1;
}

// The candidates band by band, largest first; within a band, folder after folder in turn
// (each folder's first member, then each one's second, ...), so that a folder of many files
// of one size does not take the open groups' share of it alone and leave the rest to new
// groups. Ties broken by size, path and folder, so that the order does not depend on the
// order they came in.
std::vector<size_t> LargestFirst(const std::vector<GroupCandidate>& candidates) {
  std::vector<size_t> order(candidates.size());
  std::iota(order.begin(), order.end(), size_t{0});
  const auto largerFirst = [&](size_t a, size_t b) {
    const GroupCandidate& x = candidates[a];
    const GroupCandidate& y = candidates[b];
    return std::tie(y.size, x.path, x.folder, a) < std::tie(x.size, y.path, y.folder, b);
  };
  std::sort(order.begin(), order.end(), largerFirst);
  // Each candidate's turn among those of its folder in its band.
  std::vector<size_t> turn(candidates.size());
  std::map<std::pair<int, std::string>, size_t> taken;
  for (const size_t index : order) turn[index] = taken[{SizeBand(candidates[index].size), candidates[index].folder}]++;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const int bandA = SizeBand(candidates[a].size);
    const int bandB = SizeBand(candidates[b].size);
    if (bandA != bandB) return bandA > bandB;
    if (turn[a] != turn[b]) return turn[a] < turn[b];
    return largerFirst(a, b);
  });
  return order;
}

// The most members of each folder one group must take: a folder with more members than
// there are groups cannot give each group only one.
std::map<std::string, size_t> FolderCaps(const std::vector<GroupCandidate>& candidates, uint32_t width) {
  std::map<std::string, size_t> caps;
  for (const GroupCandidate& candidate : candidates) ++caps[candidate.folder];
  const size_t groups = (candidates.size() + width - 1) / width;
  for (auto& [folder, count] : caps) count = std::max<size_t>(1, (count + groups - 1) / groups);
  return caps;
}

bool Accepts(const OpenGroup& open, const std::string& folder, size_t cap) {
  const auto held = open.perFolder.find(folder);
  return held == open.perFolder.end() || held->second < cap;
}

}  // namespace

std::vector<PlannedGroup> PlanGroups(const std::vector<GroupCandidate>& candidates, uint32_t width) {
  std::vector<PlannedGroup> done;
  if (width == 0) return done;
  const std::map<std::string, size_t> caps = FolderCaps(candidates, width);
  // A group's parity is as long as its first member, the largest: the members after it cost
  // nothing but their slot. So a group stays open until it is full, and a new one opens only
  // for a member that every open group already holds its folder's share of.
  std::list<OpenGroup> open;
  for (const size_t index : LargestFirst(candidates)) {
    const std::string& folder = candidates[index].folder;
    const size_t cap = caps.at(folder);
    auto target = std::find_if(open.begin(), open.end(), [&](const OpenGroup& g) { return Accepts(g, folder, cap); });
    if (target == open.end()) target = open.emplace(open.end());
    target->group.members.push_back(index);
    ++target->perFolder[folder];
    if (target->group.members.size() == width) {
      done.push_back(std::move(target->group));
      open.erase(target);
    }
  }
  for (OpenGroup& left : open) done.push_back(std::move(left.group));
  return done;
}

PlanPadding PaddingOf(const std::vector<GroupCandidate>& candidates, const std::vector<PlannedGroup>& groups) {
  PlanPadding padding;
  for (const PlannedGroup& group : groups) {
    int64_t longest = 0;
    for (const size_t index : group.members) {
      padding.contentBytes += candidates[index].size;
      longest = std::max(longest, candidates[index].size);
    }
    padding.longestBytes += longest;
    padding.paddingBytes += static_cast<int64_t>(group.members.size()) * longest;
  }
  padding.paddingBytes -= padding.contentBytes;
  return padding;
}
