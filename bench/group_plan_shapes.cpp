// The tree layer's plan on two tree shapes, for the widths the model weighs: the padding each
// width costs, and with --groups the groups themselves (for bench/group_model.py).
//   mixed  20,000 files, sizes log-uniform from 200 B to 600 KB, in 200 folders
//   small  100,000 files, sizes log-uniform from 100 B to 2 KB, in 1,000 folders
// Each tree is drawn from a fixed seed, so every run plans the same trees.

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "vok/ranges/group_plan.h"

namespace {

struct TreeShape {
  const char* name;
  int files;
  double smallest;
  double largest;
  int folders;
};

constexpr TreeShape kShapes[] = {{"mixed", 20000, 200, 600000, 200}, {"small", 100000, 100, 2047, 1000}};
constexpr uint32_t kWidths[] = {8, 16, 32};

// SplitMix64: small, and the same on every system.
struct Draws {
  uint64_t state;
  uint64_t Next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  double Unit() { return static_cast<double>(Next() >> 11) / 9007199254740992.0; }
};

std::vector<GroupCandidate> TreeOf(const TreeShape& shape) {
  Draws draws{0x766F6B2D67726F75ull};
  std::vector<GroupCandidate> tree;
  const double low = std::log(shape.smallest);
  const double high = std::log(shape.largest);
  for (int i = 0; i < shape.files; ++i) {
    GroupCandidate file;
    // Built by appending: GCC 12 warns falsely of overlapping copies in "d" + to_string(n).
    file.folder = "d";
    file.folder.append(std::to_string(draws.Next() % static_cast<uint64_t>(shape.folders)));
    file.path = file.folder;
    file.path.append("/f").append(std::to_string(i));
    file.size = static_cast<int64_t>(std::exp(low + draws.Unit() * (high - low)));
    tree.push_back(file);
  }
  return tree;
}

void PrintGroups(const std::vector<GroupCandidate>& tree, const std::vector<PlannedGroup>& groups) {
  for (const PlannedGroup& group : groups) {
    std::printf("g");
    for (const size_t index : group.members) {
      std::printf(" %" PRId64 ":%s", tree[index].size, tree[index].folder.c_str());
    }
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool withGroups = argc > 1 && std::strcmp(argv[1], "--groups") == 0;
  for (const TreeShape& shape : kShapes) {
    const std::vector<GroupCandidate> tree = TreeOf(shape);
    for (const uint32_t width : kWidths) {
      const std::vector<PlannedGroup> groups = PlanGroups(tree, width);
      const PlanPadding padding = PaddingOf(tree, groups);
      size_t sharing = 0;
      for (const PlannedGroup& group : groups) {
        std::vector<std::string> folders;
        for (const size_t index : group.members) folders.push_back(tree[index].folder);
        std::sort(folders.begin(), folders.end());
        if (std::adjacent_find(folders.begin(), folders.end()) != folders.end()) ++sharing;
      }
      const double percent =
          100.0 * static_cast<double>(padding.paddingBytes) / static_cast<double>(padding.contentBytes);
      std::printf("plan %s files %d folders %d width %u groups %zu sharing %zu content %" PRId64 " padding %" PRId64
                  " (%.2f%%) longest %" PRId64 "\n",
                  shape.name, shape.files, shape.folders, width, groups.size(), sharing, padding.contentBytes,
                  padding.paddingBytes, percent, padding.longestBytes);
      if (withGroups) PrintGroups(tree, groups);
    }
  }
  return 0;
}
