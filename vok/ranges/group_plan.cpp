#include "vok/ranges/group_plan.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <tuple>

namespace {

// How many groups may stay open at once: enough that a member whose folder the earliest
// groups already hold finds another nearby, few enough that a group's sizes stay close.
constexpr size_t kOpenGroups = 4;

// A group being filled.
struct OpenGroup {
  PlannedGroup group;
  std::map<std::string, size_t> perFolder;
};

// The band of sizes a candidate falls in: eight to an octave, so that members of one band
// differ by at most about 9% and their padding stays small.
int SizeBand(int64_t size) {
  if (size <= 1) return 0;
  return static_cast<int>(std::floor(std::log2(static_cast<double>(size)) * 8)) + 1;
}

// The candidates band by band in order of size; within a band, folder after folder in turn
// (each folder's first member, then each one's second, ...), so that a folder of many files of
// one size does not fill the open groups alone. Ties broken by size, path and folder, so that
// the order does not depend on the order they came in.
std::vector<size_t> SizeOrder(const std::vector<GroupCandidate>& candidates) {
  std::vector<size_t> order(candidates.size());
  std::iota(order.begin(), order.end(), size_t{0});
  const auto bySize = [&](size_t a, size_t b) {
    const GroupCandidate& x = candidates[a];
    const GroupCandidate& y = candidates[b];
    return std::tie(x.size, x.path, x.folder, a) < std::tie(y.size, y.path, y.folder, b);
  };
  std::sort(order.begin(), order.end(), bySize);
  // Each candidate's turn among those of its folder in its band.
  std::vector<size_t> turn(candidates.size());
  std::map<std::pair<int, std::string>, size_t> taken;
  for (const size_t index : order) turn[index] = taken[{SizeBand(candidates[index].size), candidates[index].folder}]++;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const int bandA = SizeBand(candidates[a].size);
    const int bandB = SizeBand(candidates[b].size);
    if (bandA != bandB) return bandA < bandB;
    if (turn[a] != turn[b]) return turn[a] < turn[b];
    return bySize(a, b);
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

bool Accepts(const OpenGroup& open, const std::string& folder, size_t cap, uint32_t width) {
  if (open.group.members.size() >= width) return false;
  const auto held = open.perFolder.find(folder);
  return held == open.perFolder.end() || held->second < cap;
}

}  // namespace

std::vector<PlannedGroup> PlanGroups(const std::vector<GroupCandidate>& candidates, uint32_t width) {
  std::vector<PlannedGroup> done;
  if (width == 0) return done;
  const std::map<std::string, size_t> caps = FolderCaps(candidates, width);
  std::vector<OpenGroup> open;
  for (const size_t index : SizeOrder(candidates)) {
    const std::string& folder = candidates[index].folder;
    const size_t cap = caps.at(folder);
    auto target = std::find_if(open.begin(), open.end(), [&](const OpenGroup& g) {
      return Accepts(g, folder, cap, width);
    });
    if (target == open.end()) {
      // The oldest open group has waited longest for members of other folders; it closes
      // short rather than take sizes far from its own.
      if (open.size() == kOpenGroups) {
        done.push_back(std::move(open.front().group));
        open.erase(open.begin());
      }
      open.emplace_back();
      target = std::prev(open.end());
    }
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
