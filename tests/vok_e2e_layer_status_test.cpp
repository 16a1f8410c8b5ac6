// vok end to end: what status tells of the tree layer: each file's place, the groups and their
// files, how many members the groups can still lose as files go or change, group files that
// cannot be read, files a store could not place, and the store's bytes.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <ostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tool_runner.h"
#include "vok/manifest.h"
#include "vok_e2e_support.h"

namespace {

// The fixture's tree, protected, with its files gathered by the group their `group` key names.
class VokLayer : public VokTree {
 public:
  void SetUp() override {
    VokTree::SetUp();
    ProtectAll();
    for (const auto& [path, line] : VokJson({"status"}, 0).files) {
      const std::string place = line.value("group", "");
      members_[place.substr(0, place.find(':'))].push_back(path);
    }
  }

  // Two files of one group.
  std::vector<std::string> TwoOfOneGroup() const {
    for (const auto& [group, paths] : members_) {
      if (!group.empty() && paths.size() >= 2) return {paths[0], paths[1]};
    }
    ADD_FAILURE() << "no group has two members";
    return {};
  }

  // The store path of the group file of a group's 16 hex digits.
  std::string GroupFile(const std::string& group) const {
    return At(".vok/g/" + group.substr(0, 2) + "/" + group + ".grp");
  }

  // The summary of status --json with its exit code checked.
  nlohmann::json StatusSummary(int expectedExit) { return VokJson({"status"}, expectedExit).summary["summary"]; }

  std::map<std::string, std::vector<std::string>> members_;  // by group number, "" for none
};

// A protected tree: every file has a place of the form N:S, the groups counted are those the
// places name, and none has lost a member; the store's bytes are every file under .vok, their
// share that of the files' bytes.
TEST_F(VokLayer, ProtectedTreeReportsItsPlacesAndGroups) {
  const JsonReport status = VokJson({"status"}, 0);
  for (const auto& [path, line] : status.files) {
    // The place as the manifest writes it, read back to the same text.
    const std::string place = line.value("group", "");
    uint64_t group = 0;
    uint8_t slot = 0;
    EXPECT_TRUE(ParseGroupPlace(place, group, slot) && group != 0 && GroupPlaceText(group, slot) == place)
        << line.dump();
  }
  EXPECT_EQ(members_.count(""), 0u);
  const nlohmann::json& summary = status.summary["summary"];
  EXPECT_EQ(summary["groups"], members_.size());
  EXPECT_EQ(summary["grouped_files"], 5);
  EXPECT_EQ(summary["files_without_group"], 0);
  EXPECT_EQ(summary["too_large_to_restore"], 0);
  EXPECT_EQ(summary["groups_unreadable"], 0);
  EXPECT_EQ(summary["group_losses_left_min"], 2);
  int64_t storeBytes = 0;
  for (const auto& file : fs::recursive_directory_iterator(At(".vok"))) {
    if (file.is_regular_file()) storeBytes += static_cast<int64_t>(file.file_size());
  }
  EXPECT_EQ(summary["store_bytes"], storeBytes);
  const double treeBytes = 1200000 + 300000 + 32 + 200000 + 150000;
  EXPECT_EQ(summary["store_share_percent"], std::llround(100.0 * static_cast<double>(storeBytes) / treeBytes));
  const VokRun text = Vok({"status"});
  EXPECT_NE(text.out.find(", group losses left min 2, grouped files 5,"), std::string::npos) << text.out;
}

// What one member of a group goes through, and how many members its group can lose after.
struct LossCase {
  std::string name;
  void (*act)(VokLayer& tree, const std::string& path);
  int statusExit;
  int lossesLeft;
};
void PrintTo(const LossCase& testCase, std::ostream* out) { *out << testCase.name; }

class VokLayerLoss : public VokLayer, public ::testing::WithParamInterface<LossCase> {};

TEST_P(VokLayerLoss, OneMemberChangedLeavesItsGroupWhatItCanStillLose) {
  const std::vector<std::string> pair = TwoOfOneGroup();
  ASSERT_EQ(pair.size(), 2u);
  GetParam().act(*this, pair[0]);
  EXPECT_EQ(StatusSummary(GetParam().statusExit)["group_losses_left_min"], GetParam().lossesLeft);
}

void Append(VokLayer& tree, const std::string& path) {
  tree.Write(path, ReadWholeFile(tree.At(path)) + "more");
}

// A move keeps the content a member holds (status goes by size and time); a move and an edit
// do not, nor do a deletion, an edit or rot a scrub found.
INSTANTIATE_TEST_SUITE_P(
    Members, VokLayerLoss,
    ::testing::Values(
        LossCase{"Deleted", [](VokLayer& tree, const std::string& path) { fs::remove(tree.At(path)); }, 4, 1},
        LossCase{"Edited", Append, 4, 1},
        LossCase{"Moved",
                 [](VokLayer& tree, const std::string& path) { fs::rename(tree.At(path), tree.At(path + ".moved")); },
                 4, 2},
        LossCase{"MovedAndEdited",
                 [](VokLayer& tree, const std::string& path) {
                   fs::rename(tree.At(path), tree.At(path + ".moved"));
                   Append(tree, path + ".moved");
                 },
                 4, 1},
        LossCase{"RotFoundByScrub",
                 [](VokLayer& tree, const std::string& path) {
                   tree.Rot(path, 0, 3);
                   EXPECT_EQ(tree.Vok({"scrub"}).exitCode, 2);
                 },
                 2, 1}),
    CaseName<LossCase>);

// Two members of one group gone: it can lose none more, and never less than none with a third.
TEST_F(VokLayer, SecondMemberGoneLeavesNoneToLose) {
  const std::vector<std::string> pair = TwoOfOneGroup();
  ASSERT_EQ(pair.size(), 2u);
  fs::remove(At(pair[0]));
  fs::remove(At(pair[1]));
  // Files gone or changed since the last protect end status with exit code 4.
  EXPECT_EQ(StatusSummary(4)["group_losses_left_min"], 0);
  for (const auto& [group, paths] : members_) {
    if (paths.size() > 2) fs::remove(At(paths[2]));
  }
  const nlohmann::json summary = StatusSummary(4);
  EXPECT_EQ(summary["group_losses_left_min"], 0);
  EXPECT_EQ(summary["grouped_files"], 5);
}

// A group file whose head fails its check counts as unreadable and out of the losses left;
// the classes stay those of the files.
TEST_F(VokLayer, CorruptGroupHeadCountsAsUnreadable) {
  const std::vector<std::string> pair = TwoOfOneGroup();
  ASSERT_EQ(pair.size(), 2u);
  const JsonReport before = VokJson({"status"}, 0);
  const std::string place = before.files.at(pair[0])["group"];
  const std::string group = place.substr(0, place.find(':'));
  std::string bytes = ReadWholeFile(GroupFile(group));
  bytes[40] = static_cast<char>(~bytes[40]);  // in the first slot of the table
  WriteWholeFile(GroupFile(group), bytes);
  const JsonReport after = VokJson({"status"}, 0);
  EXPECT_EQ(after.summary["summary"]["groups_unreadable"], 1);
  EXPECT_EQ(after.summary["summary"]["groups"], members_.size());
  if (members_.size() == 1) {
    EXPECT_FALSE(after.summary["summary"].contains("group_losses_left_min"));
  }
  EXPECT_EQ(after.StatusOf(pair[0]), "intact");
}

// A store that could not take a group leaves its files protected without a place, counted as
// such, until a protect that can places them.
TEST_F(VokTree, FilesAStoreCouldNotPlaceAreCountedWithoutGroup) {
  // A file in the place of each folder of group files: no group file can be put there.
  fs::create_directories(At(".vok/g"));
  for (int folder = 0; folder < 256; ++folder) {
    char name[3];
    std::snprintf(name, sizeof name, "%02x", folder);
    WriteWholeFile(At(".vok/g/") + name, "");
  }
  EXPECT_EQ(Vok({"protect"}).exitCode, 1);
  // The small file, which only a group could protect, is still to protect.
  const JsonReport status = VokJson({"status"}, 4);
  EXPECT_EQ(status.StatusOf("docs/note.txt"), "new");
  const nlohmann::json summary = status.summary["summary"];
  EXPECT_EQ(summary["files_without_group"], 4);
  EXPECT_EQ(summary["grouped_files"], 0);
  EXPECT_EQ(summary["groups"], 0);
  EXPECT_FALSE(summary.contains("group_losses_left_min"));
  ProtectAll();
  const nlohmann::json placed = VokJson({"status"}, 0).summary["summary"];
  EXPECT_EQ(placed["files_without_group"], 0);
  EXPECT_EQ(placed["grouped_files"], 5);
}

}  // namespace
