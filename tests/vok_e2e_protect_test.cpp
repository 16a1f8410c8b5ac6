// vok end to end: protect's bookkeeping and scrub's turns: moves keep their Vok file, prune
// guards against a vanished tree, parity beside Vok files, protections swept, renewed or
// kept, the budget's turn through the tree, mode 6, and what scrub says repair mends.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tool_runner.h"
#include "vok_e2e_support.h"

namespace {

// A move relinks the old protection: the Vok file in the store is the same file, unchanged.
TEST_F(VokTree, MoveKeepsTheSameVokFile) {
  ProtectAll();
  const std::string protection = ProtectionOf("docs/other.bin");
  ASSERT_FALSE(protection.empty());
  const std::string bytes = ReadWholeFile(At(protection));
  struct stat before;
  ASSERT_EQ(stat(At(protection).c_str(), &before), 0);
  fs::create_directories(At("archive/2020"));
  fs::rename(At("docs/other.bin"), At("archive/2020/moved here.bin"));
  EXPECT_EQ(VokJson({"protect"}, 0).StatusOf("archive/2020/moved here.bin"), "moved");
  EXPECT_EQ(ProtectionOf("archive/2020/moved here.bin"), protection);
  struct stat after;
  ASSERT_EQ(stat(At(protection).c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_TRUE(ReadWholeFile(At(protection)) == bytes);
  EXPECT_EQ(Vok({"scrub"}).exitCode, 0);
}

// Pruning drops missing entries, but never more than a fifth of them in one run unless forced.
TEST_F(VokTree, PruneGuardsAgainstAVanishedTree) {
  ProtectAll();
  fs::remove(At("docs/fifth.bin"));
  fs::remove(At("docs/other.bin"));
  const VokRun refused = Vok({"protect", "--prune"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.err.find("--force"), std::string::npos) << refused.err;
  EXPECT_EQ(VokJson({"status"}, 4).StatusOf("docs/other.bin"), "missing");
  EXPECT_EQ(VokJson({"protect", "--prune", "--force"}, 0).files.at("docs/other.bin")["action"], "pruned");
  EXPECT_EQ(VokJson({"status"}, 0).files.size(), 3u);

  for (int i = 0; i < 7; ++i) Write("more/" + std::to_string(i) + ".bin", RandomBytes(100000, 20 + i));
  ProtectAll();
  fs::remove(At("more/0.bin"));
  EXPECT_EQ(Vok({"protect", "--prune"}).exitCode, 0) << "one of ten entries is within the guard";
}

// The redundancy stored in the header of a parity file, in hundredths of a percent; -1 when
// there is no such file.
int ParityRedundancy(const std::string& path) {
  if (!fs::exists(path)) return -1;
  const std::string bytes = ReadWholeFile(path);
  if (bytes.size() < 40) return -1;
  return static_cast<int>(static_cast<uint8_t>(bytes[36]) | static_cast<uint8_t>(bytes[37]) << 8);
}

// Parity sits beside the Vok file of each file large enough for it, at the store's redundancy;
// a new redundancy renews only the parity, and only over content that is still as recorded.
TEST_F(VokTree, RedundancyKeepsParityBesideVokFilesAndRenewsItOnlyOverIntactContent) {
  ASSERT_EQ(Vok({"protect", "--redundancy", "4"}).exitCode, 0);
  const std::string vokFile = ProtectionOf("photos/big.bin");
  ASSERT_FALSE(vokFile.empty());
  const std::string parity = At(vokFile.substr(0, vokFile.size() - 4) + ".par");
  const std::string small = ProtectionOf("docs/fifth.bin");
  EXPECT_EQ(ParityRedundancy(parity), 400);
  const auto status = ParseJsonLines(Vok({"status", "--json"}).out);
  EXPECT_EQ(status.files.at("photos/big.bin").value("redundancy", 0.0), 4.0);
  EXPECT_FALSE(status.files.at("docs/fifth.bin").contains("redundancy"));
  EXPECT_EQ(ParityRedundancy(At(small.substr(0, small.size() - 4) + ".par")), -1) << "too small for parity";
  // The store keeps its first redundancy: a plain protect renews nothing and sweeps no parity.
  const std::string before = ReadWholeFile(parity);
  ProtectAll();
  EXPECT_TRUE(ReadWholeFile(parity) == before);
  ASSERT_EQ(Vok({"protect", "--redundancy", "2.5"}).exitCode, 0);
  EXPECT_EQ(ProtectionOf("photos/big.bin"), vokFile) << "the Vok file stays";
  EXPECT_EQ(ParityRedundancy(parity), 250);
  // Rot is never made the new truth, not even of the parity.
  Rot("photos/big.bin", 5000, 4);
  Vok({"protect", "--redundancy", "3"});
  EXPECT_EQ(ParityRedundancy(parity), 250);
  EXPECT_EQ(VokJson({"repair"}, 0).StatusOf("photos/big.bin"), "repaired");
  ASSERT_EQ(Vok({"protect", "--redundancy", "0"}).exitCode, 0);
  EXPECT_EQ(ParityRedundancy(parity), -1);
  EXPECT_EQ(Vok({"protect", "--redundancy", "51"}).exitCode, 1);
}

// A protection that no entry names (a killed run built it) goes at the next protect of the
// whole tree; those that entries name stay.
TEST_F(VokTree, OrphanedProtectionsAreSwept) {
  ProtectAll();
  Write(".vok/p/zz/00000000000000zz.vok", "left by a killed run");
  EXPECT_EQ(Vok({"protect", "docs"}).exitCode, 0);
  EXPECT_TRUE(FileExists(At(".vok/p/zz/00000000000000zz.vok"))) << "a protect of one folder cannot know";
  ProtectAll();
  EXPECT_FALSE(FileExists(At(".vok/p/zz/00000000000000zz.vok")));
  EXPECT_EQ(Vok({"scrub"}).exitCode, 0);
}

// A renewal and a prune delete the protection they drop, also in a run over one folder
// (which sweeps nothing else), and the tree still checks.
TEST_F(VokTree, RenewedAndPrunedProtectionsAreDeleted) {
  ProtectAll();
  const std::string renewed = ProtectionOf("docs/other.bin");
  const std::string pruned = ProtectionOf("docs/fifth.bin");
  ASSERT_TRUE(FileExists(At(renewed)) && FileExists(At(pruned)));
  Write("docs/other.bin", RandomBytes(200001, 9));
  fs::remove(At("docs/fifth.bin"));
  EXPECT_EQ(Vok({"protect", "--prune", "docs"}).exitCode, 0);
  EXPECT_FALSE(FileExists(At(renewed)));
  EXPECT_FALSE(FileExists(At(pruned)));
  EXPECT_EQ(Vok({"scrub"}).exitCode, 0);
}

// A size change with the time kept is renewed with a warning, but the old protection stays
// as the file's previous one, listed by status and spared by the sweep, until a prune; a small
// file its group alone protected keeps its old content as a copy rebuilt from the group.
TEST_F(VokTree, SizeChangedWithTimeKeptKeepsTheOldProtection) {
  ProtectAll();
  const std::string note = ReadWholeFile(At("docs/note.txt"));
  ASSERT_EQ(ProtectionOf("docs/note.txt"), "") << "no copy while its group protects it";
  const std::string oldVokFile = ProtectionOf("docs/other.bin");
  TruncateKeepingTime("docs/note.txt", 10);
  TruncateKeepingTime("docs/other.bin", 150000);

  const VokRun protect = Vok({"protect", "--json"});
  EXPECT_EQ(protect.exitCode, 0) << protect.out << protect.err;
  const JsonReport renewed = ParseJsonLines(protect.out);
  for (const std::string path : {"docs/note.txt", "docs/other.bin"}) {
    EXPECT_EQ(renewed.StatusOf(path), "edited");
    EXPECT_NE(protect.err.find("the size of " + path + " changed but its modification time did not"), std::string::npos)
        << protect.err;
  }
  const JsonReport status = VokJson({"status"}, 0);
  ASSERT_EQ(status.files.at("docs/note.txt")["previous"].size(), 1u);
  const std::string oldCopy = status.files.at("docs/note.txt")["previous"][0];
  EXPECT_EQ(oldCopy.rfind(".vok/c/", 0), 0u) << oldCopy;
  EXPECT_EQ(status.files.at("docs/other.bin")["previous"], nlohmann::json::array({oldVokFile}));
  EXPECT_EQ(ReadWholeFile(At(oldCopy)), note);
  EXPECT_NE(Vok({"status"}).out.find("docs/note.txt: previous protection " + oldCopy), std::string::npos);

  ProtectAll();
  EXPECT_TRUE(FileExists(At(oldCopy)) && FileExists(At(oldVokFile))) << "a sweep leaves previous protections";
  EXPECT_EQ(Vok({"scrub"}).exitCode, 0);
  // The journal knows them too: a manifest rebuilt from it keeps them from the next sweep.
  EXPECT_EQ(Vok({"protect", "--rebuild-manifest"}).exitCode, 0);
  ProtectAll();
  EXPECT_EQ(VokJson({"status"}, 0).files.at("docs/note.txt")["previous"], nlohmann::json::array({oldCopy}));
  EXPECT_TRUE(FileExists(At(oldCopy)) && FileExists(At(oldVokFile)));

  EXPECT_EQ(Vok({"protect", "--prune"}).exitCode, 0);
  EXPECT_FALSE(FileExists(At(oldCopy)));
  EXPECT_FALSE(FileExists(At(oldVokFile)));
  EXPECT_FALSE(VokJson({"status"}, 0).files.at("docs/note.txt").contains("previous"));
  EXPECT_EQ(Vok({"scrub"}).exitCode, 0);
}

// Budgeted scrubs check the files verified longest ago first and so cover the tree in turn.
TEST_F(VokTree, BudgetCoversTheTreeInTurn) {
  ProtectAll();
  const JsonReport first = VokJson({"scrub", "--budget", "40%"}, 0);
  EXPECT_EQ(first.files.size(), 2u);
  EXPECT_EQ(first.summary["summary"]["not_checked"], 3);
  const JsonReport second = VokJson({"scrub", "--budget", "60%"}, 0);
  EXPECT_EQ(second.files.size(), 3u);
  for (const auto& [path, line] : second.files) EXPECT_EQ(first.files.count(path), 0u) << path;
  EXPECT_EQ(VokJson({"status"}, 0).summary["summary"]["never_verified"], 0);
  Rot("docs/fifth.bin", 10);
  EXPECT_EQ(VokJson({"scrub"}, 2).StatusOf("docs/fifth.bin"), "damaged");
  const JsonReport onlyBad = VokJson({"scrub", "--only-bad"}, 2);
  EXPECT_EQ(onlyBad.files.size(), 1u);
}

TEST_F(VokTree, ModeSixProtectsAndRepairs) {
  EXPECT_EQ(Vok({"protect", "--mode", "6"}).exitCode, 0);
  const std::string bytes = ReadWholeFile(At("photos/big.bin"));
  Rot("photos/big.bin", 4000);
  EXPECT_EQ(VokJson({"scrub"}, 2).StatusOf("photos/big.bin"), "damaged");
  EXPECT_EQ(Vok({"repair"}).exitCode, 0);
  EXPECT_TRUE(ReadWholeFile(At("photos/big.bin")) == bytes);
  // The store's Vok file is an ordinary one: the tool repairs by hand with it.
  const std::string vokFile = ReadWholeFile(At(ProtectionOf("photos/big.bin")));
  EXPECT_EQ(vokFile.substr(0, 4), "Vok ");
}

// The stored HostFile name of a Vok file is the path relative to the tree root.
TEST_F(VokTree, VokFileNamesTheRelativePath) {
  ProtectAll();
  const std::string vokFile = ReadWholeFile(At(ProtectionOf("photos/2024/mid.bin")));
  EXPECT_NE(vokFile.find("photos/2024/mid.bin"), std::string::npos);
}

// A scrub that found damage ends by saying what repair mends; JSON names its format's version.
TEST_F(VokTree, ScrubOfDamageSaysWhatRepairMends) {
  ProtectAll();
  Rot("photos/big.bin", 5000);
  Rot("docs/other.bin", 5000);
  for (const std::vector<std::string>& arguments : {std::vector<std::string>{"scrub"}, {"scrub", "-q"}}) {
    const VokRun run = Vok(arguments);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.out.find("'vok repair' can mend 2 files; it keeps each damaged original"), std::string::npos)
        << run.out;
  }
  const JsonReport report = VokJson({"scrub"}, 2);
  EXPECT_EQ(report.summary["format_version"], 1);
  EXPECT_EQ(VokJson({"repair"}, 0).summary["format_version"], 1);
  EXPECT_EQ(Vok({"scrub"}).out.find("can mend"), std::string::npos);
}

}  // namespace
