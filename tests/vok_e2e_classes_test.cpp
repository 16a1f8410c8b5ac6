// vok end to end: the class each command finds for every kind of change to a protected
// tree (rot, edits, renames, moves, deletions, damaged or mixed-up protections) and its exit
// code, and the --accept paths protect refuses.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "parity/layout.h"
#include "tool_runner.h"
#include "vok_e2e_support.h"

namespace {

// What a case does to the protected tree, which command it then runs, and what that finds.
struct ClassCase {
  const char* name;
  std::function<void(VokTree&)> change;
  std::vector<std::string> command;
  std::map<std::string, std::string> expected;  // path -> status
  int exitCode;
  // Further checks of the report and of what follows, where the class alone says too little.
  std::function<void(VokTree&, const JsonReport&)> then = nullptr;
};

// Table cases print as their names.
void PrintTo(const ClassCase& testCase, std::ostream* out) { *out << testCase.name; }

class VokClasses : public VokTree, public ::testing::WithParamInterface<ClassCase> {};

TEST_P(VokClasses, CommandFindsClassAndExitCode) {
  ProtectAll();
  const ClassCase& testCase = GetParam();
  testCase.change(*this);
  const JsonReport report = VokJson(testCase.command, testCase.exitCode);
  for (const auto& [path, status] : testCase.expected) EXPECT_EQ(report.StatusOf(path), status) << path;
  // Every file not named stays intact: one change never spreads to other files.
  for (const auto& [path, line] : report.files) {
    if (!testCase.expected.count(path)) {
      EXPECT_EQ(line["status"], "intact") << path;
    }
  }
  if (testCase.then) testCase.then(*this, report);
}

// A file with rot that was then renamed, found by protect: damaged (never new) and from its
// old path, its entry relinked but not renewed, so that scrub still finds it damaged and
// repair brings back `bytes` under the new name.
std::function<void(VokTree&, const JsonReport&)> RottedRenameStaysDamaged(std::string from, std::string to,
                                                                          std::string bytes) {
  return [=](VokTree& tree, const JsonReport& protect) {
    EXPECT_EQ(protect.files.at(to).value("from", ""), from);
    EXPECT_EQ(tree.VokJson({"protect"}, 2).StatusOf(to), "damaged") << "a second protect renews nothing";
    const JsonReport scrub = tree.VokJson({"scrub"}, 2);
    EXPECT_EQ(scrub.StatusOf(to), "damaged");
    EXPECT_EQ(scrub.StatusOf(from), "(none)");
    EXPECT_EQ(tree.VokJson({"repair"}, 0).StatusOf(to), "repaired");
    EXPECT_TRUE(ReadWholeFile(tree.At(to)) == bytes);
    EXPECT_EQ(tree.VokJson({"scrub"}, 0).StatusOf(to), "intact");
  };
}

void DamageStoreFile(VokTree& tree, const std::string& path, bool truncate) {
  const std::string protection = tree.At(tree.ProtectionOf(path));
  std::string bytes = ReadWholeFile(protection);
  ASSERT_GT(bytes.size(), 200u);
  if (truncate) {
    bytes.resize(bytes.size() / 2);
  } else {
    bytes[bytes.size() / 2] = static_cast<char>(~bytes[bytes.size() / 2]);
  }
  WriteWholeFile(protection, bytes);
}

// Protects `twin`, a new file of `path`'s size holding other bytes, in `mode`, and puts the
// protection of the twin's with `extension` (".vok", ".par", ".copy") in the place of `path`'s,
// as a store whose names got mixed up would have it.
void PutProtectionOfAnother(VokTree& tree, const std::string& path, const std::string& twin, const std::string& extension,
                            const std::string& mode = "12") {
  tree.Write(twin, RandomBytes(fs::file_size(tree.At(path)), 99));
  ASSERT_EQ(RunVok(tree.At(""), {"protect", "--mode", mode}).exitCode, 0);
  const auto withExtension = [&](const std::string& protection) {
    return tree.At(protection.substr(0, protection.rfind('.')) + extension);
  };
  fs::copy_file(withExtension(tree.ProtectionOf(twin)), withExtension(tree.ProtectionOf(path)),
                fs::copy_options::overwrite_existing);
}

// After a protection of another file was found: protect renews it, and a burst of `burst`
// bytes in `path`, which holds `bytes`, is then found and repaired.
std::function<void(VokTree&, const JsonReport&)> RenewedThenRepairs(std::string path, std::string bytes,
                                                                    size_t burst = 3) {
  return [=](VokTree& tree, const JsonReport&) {
    EXPECT_EQ(tree.VokJson({"protect"}, 0).StatusOf(path), "protection-damaged");
    tree.Rot(path, 10, burst);
    EXPECT_EQ(tree.VokJson({"scrub"}, 2).StatusOf(path), "damaged");
    EXPECT_EQ(tree.VokJson({"repair"}, 0).StatusOf(path), "repaired");
    EXPECT_TRUE(ReadWholeFile(tree.At(path)) == bytes);
  };
}

INSTANTIATE_TEST_SUITE_P(
    Table, VokClasses,
    ::testing::Values(
        ClassCase{"NothingChanged", [](VokTree&) {}, {"scrub"}, {}, 0},
        ClassCase{"RotWithTimePutBack", [](VokTree& tree) { tree.Rot("photos/big.bin", 5000); }, {"scrub"},
                  {{"photos/big.bin", "damaged"}}, 2},
        ClassCase{"RotOfSmallFile", [](VokTree& tree) { tree.Rot("docs/note.txt", 3); }, {"scrub"},
                  {{"docs/note.txt", "damaged"}}, 2},
        ClassCase{"RotBeyondRepair",
                  [](VokTree& tree) {
                    tree.DropGroupOf("photos/2024/mid.bin");
                    tree.Rot("photos/2024/mid.bin", 0, 200000);
                  },
                  {"scrub"}, {{"photos/2024/mid.bin", "beyond-repair"}}, 3},
        ClassCase{"RotBeyondItsOwnProtection", [](VokTree& tree) { tree.Rot("photos/2024/mid.bin", 0, 200000); },
                  {"scrub"}, {{"photos/2024/mid.bin", "damaged"}}, 2},
        ClassCase{"RotNotSeenByStatus", [](VokTree& tree) { tree.Rot("photos/big.bin", 5000); }, {"status"}, {}, 0},
        ClassCase{"Edit", [](VokTree& tree) { tree.Write("docs/other.bin", RandomBytes(200001, 9)); }, {"scrub"},
                  {{"docs/other.bin", "edited"}}, 4},
        ClassCase{"EditThenProtect", [](VokTree& tree) { tree.Write("docs/other.bin", RandomBytes(200001, 9)); },
                  {"protect"}, {{"docs/other.bin", "edited"}}, 0},
        ClassCase{"NewFile", [](VokTree& tree) { tree.Write("docs/new.bin", RandomBytes(100000, 7)); }, {"status"},
                  {{"docs/new.bin", "new"}}, 4},
        ClassCase{"RotIsNeverRenewedByProtect",
                  [](VokTree& tree) {
                    tree.Rot("photos/big.bin", 5000);
                    RunVok(tree.At(""), {"scrub"});
                  },
                  {"protect"}, {{"photos/big.bin", "damaged"}}, 2},
        // Known damage is never reported away: a budget checks the known-bad first, and one it
        // leaves for later keeps its class in the lines, the summary and the exit code.
        ClassCase{"KnownDamageLeftOutByABudgetStaysDamaged",
                  [](VokTree& tree) {
                    tree.Rot("photos/big.bin", 5000);
                    tree.Rot("docs/other.bin", 5000);
                    RunVok(tree.At(""), {"scrub"});
                  },
                  {"scrub", "--budget", "20%"}, {{"photos/big.bin", "damaged"}, {"docs/other.bin", "damaged"}}, 2,
                  [](VokTree&, const JsonReport& scrub) {
                    EXPECT_EQ(scrub.summary["summary"]["damaged"], 2);
                    EXPECT_EQ(scrub.summary["summary"]["not_checked"], 4);
                  }},
        // Rot undone by hand: the budget's one check goes to the file known damaged, and settles it.
        ClassCase{"KnownDamageIsCheckedFirstByABudget",
                  [](VokTree& tree) {
                    tree.Rot("photos/big.bin", 5000);
                    RunVok(tree.At(""), {"scrub"});
                    tree.Rot("photos/big.bin", 5000);
                  },
                  {"scrub", "--budget", "20%"}, {}, 0,
                  [](VokTree& tree, const JsonReport& scrub) {
                    EXPECT_EQ(scrub.files.size(), 1u);
                    EXPECT_EQ(scrub.StatusOf("photos/big.bin"), "intact");
                    EXPECT_EQ(tree.VokJson({"status"}, 0).StatusOf("photos/big.bin"), "intact");
                  }},
        // What a repair finds beyond repair is what later runs tell, and what --accept renews.
        ClassCase{"BeyondRepairFoundByRepairIsKnownAfter",
                  [](VokTree& tree) {
                    tree.DropGroupOf("photos/2024/mid.bin");
                    tree.Rot("photos/2024/mid.bin", 0, 200000);
                    RunVok(tree.At(""), {"repair"});
                  },
                  {"status"}, {{"photos/2024/mid.bin", "beyond-repair"}}, 3,
                  [](VokTree& tree, const JsonReport&) {
                    EXPECT_EQ(tree.VokJson({"scrub", "--budget", "20%"}, 3).StatusOf("photos/2024/mid.bin"),
                              "beyond-repair");
                    const JsonReport accept = tree.VokJson({"protect", "--accept", "photos/2024/mid.bin"}, 0);
                    EXPECT_EQ(accept.StatusOf("photos/2024/mid.bin"), "beyond-repair");
                    EXPECT_EQ(accept.files.at("photos/2024/mid.bin").value("action", ""), "protected");
                    EXPECT_EQ(tree.VokJson({"status"}, 0).StatusOf("photos/2024/mid.bin"), "intact");
                  }},
        ClassCase{"RenameThenProtect", [](VokTree& tree) { fs::rename(tree.At("docs/other.bin"), tree.At("docs/renamed.bin")); },
                  {"protect"}, {{"docs/renamed.bin", "moved"}}, 0},
        ClassCase{"MoveToOtherFolderSeenByScrub",
                  [](VokTree& tree) { fs::rename(tree.At("docs/other.bin"), tree.At("photos/other.bin")); }, {"scrub"},
                  {{"photos/other.bin", "moved"}, {"docs/other.bin", "(none)"}}, 4},
        ClassCase{"RotThenRenameOfVokFileProtectedFile",
                  [](VokTree& tree) {
                    tree.Rot("docs/other.bin", 1000, 3);
                    fs::rename(tree.At("docs/other.bin"), tree.At("docs/renamed.bin"));
                  },
                  {"protect"}, {{"docs/renamed.bin", "damaged"}, {"docs/other.bin", "(none)"}}, 2,
                  RottedRenameStaysDamaged("docs/other.bin", "docs/renamed.bin", RandomBytes(200000, 3))},
        ClassCase{"RotThenMoveOfCopyProtectedFile",
                  [](VokTree& tree) {
                    tree.Rot("docs/note.txt", 3);
                    fs::rename(tree.At("docs/note.txt"), tree.At("photos/note.txt"));
                  },
                  {"protect"}, {{"photos/note.txt", "damaged"}, {"docs/note.txt", "(none)"}}, 2,
                  RottedRenameStaysDamaged("docs/note.txt", "photos/note.txt", "a note too small for a Vok file\n")},
        ClassCase{"RotThenRenameSeenByScrub",
                  [](VokTree& tree) {
                    tree.Rot("photos/2024/mid.bin", 1000, 3);
                    fs::rename(tree.At("photos/2024/mid.bin"), tree.At("photos/mid.bin"));
                  },
                  {"scrub"}, {{"photos/mid.bin", "damaged"}, {"photos/2024/mid.bin", "(none)"}}, 2,
                  [](VokTree&, const JsonReport& scrub) {
                    EXPECT_EQ(scrub.files.at("photos/mid.bin").value("from", ""), "photos/2024/mid.bin");
                  }},
        // repair reads a moved file before it relinks it: rot from before the move is repaired.
        ClassCase{"RotThenRenameRepairedByRepairAlone",
                  [](VokTree& tree) {
                    tree.Rot("photos/2024/mid.bin", 1000, 3);
                    fs::rename(tree.At("photos/2024/mid.bin"), tree.At("photos/mid.bin"));
                    fs::rename(tree.At("docs/other.bin"), tree.At("docs/renamed.bin"));
                  },
                  {"repair"}, {{"photos/mid.bin", "repaired"}, {"docs/renamed.bin", "moved"}}, 0,
                  [](VokTree& tree, const JsonReport& repair) {
                    EXPECT_EQ(repair.files.at("photos/mid.bin").value("from", ""), "photos/2024/mid.bin");
                    EXPECT_TRUE(ReadWholeFile(tree.At("photos/mid.bin")) == RandomBytes(300000, 2));
                    EXPECT_EQ(tree.VokJson({"status"}, 0).StatusOf("docs/renamed.bin"), "intact");
                  }},
        // Unrelated files of a deleted file's size are new, whatever its protection.
        ClassCase{"SameSizeUnrelatedFilesAreNew",
                  [](VokTree& tree) {
                    fs::remove(tree.At("docs/other.bin"));
                    tree.Write("docs/stranger.bin", RandomBytes(200000, 11));
                    fs::remove(tree.At("docs/note.txt"));
                    tree.Write("docs/stranger.txt", std::string(32, 'x'));
                  },
                  {"protect"},
                  {{"docs/stranger.bin", "new"},
                   {"docs/stranger.txt", "new"},
                   {"docs/other.bin", "missing"},
                   {"docs/note.txt", "missing"}},
                  4},
        ClassCase{"Deletion", [](VokTree& tree) { fs::remove(tree.At("docs/fifth.bin")); }, {"protect"},
                  {{"docs/fifth.bin", "missing"}}, 4},
        // Grown across the 2 GiB line (sparse: nothing more on the disk), it is edited like
        // any file whose size changed.
        ClassCase{"FileGrowsAcrossTwoGiB",
                  [](VokTree& tree) { fs::resize_file(tree.At("docs/fifth.bin"), uintmax_t{1} << 31); }, {"scrub"},
                  {{"docs/fifth.bin", "edited"}}, 4},
        ClassCase{"DamagedVokFile", [](VokTree& tree) { DamageStoreFile(tree, "photos/big.bin", false); }, {"scrub"},
                  {{"photos/big.bin", "protection-damaged"}}, 4},
        ClassCase{"TruncatedVokFile", [](VokTree& tree) { DamageStoreFile(tree, "photos/2024/mid.bin", true); },
                  {"scrub"}, {{"photos/2024/mid.bin", "protection-damaged"}}, 4},
        // A damaged group file is damaged protection of its members; protect renews it, and the
        // small file its group alone protects is then repaired from the new group.
        ClassCase{"DamagedGroupFile",
                  [](VokTree& tree) {
                    const std::string group = tree.GroupFileOf("docs/note.txt");
                    tree.Rot(group, fs::file_size(tree.At(group)) - 3, 2);
                  },
                  {"scrub"},
                  {{"docs/note.txt", "protection-damaged"},
                   {"docs/other.bin", "protection-damaged"},
                   {"docs/fifth.bin", "protection-damaged"},
                   {"photos/big.bin", "protection-damaged"},
                   {"photos/2024/mid.bin", "protection-damaged"}},
                  4, RenewedThenRepairs("docs/note.txt", "a note too small for a Vok file\n")},
        // A protection sound in itself but of other content, found by the digest it carries.
        ClassCase{"VokFileOfAnotherFile",
                  [](VokTree& tree) { PutProtectionOfAnother(tree, "docs/other.bin", "docs/twin.bin", ".vok"); },
                  {"scrub"}, {{"docs/other.bin", "protection-damaged"}}, 4,
                  RenewedThenRepairs("docs/other.bin", RandomBytes(200000, 3))},
        ClassCase{"ModeSixVokFileOfAnotherFile",
                  [](VokTree& tree) {
                    tree.Write("docs/six.bin", RandomBytes(250000, 6));
                    PutProtectionOfAnother(tree, "docs/six.bin", "docs/twin.bin", ".vok", "6");
                  },
                  {"scrub"}, {{"docs/six.bin", "protection-damaged"}}, 4,
                  RenewedThenRepairs("docs/six.bin", RandomBytes(250000, 6))},
        ClassCase{"ParityOfAnotherFile",
                  [](VokTree& tree) { PutProtectionOfAnother(tree, "photos/big.bin", "photos/twin.bin", ".par"); },
                  {"scrub"}, {{"photos/big.bin", "protection-damaged"}}, 4,
                  // A burst that only the parity repairs.
                  RenewedThenRepairs("photos/big.bin", RandomBytes(1200000, 1),
                                     static_cast<size_t>(parity::PlanLayout(1200000, 300)->GuaranteedBurst()))},
        ClassCase{"ParityOfAnotherFileSeenByRepair",
                  [](VokTree& tree) { PutProtectionOfAnother(tree, "photos/big.bin", "photos/twin.bin", ".par"); },
                  {"repair"}, {{"photos/big.bin", "protection-damaged"}}, 4},
        ClassCase{"AcceptedRotBecomesTheNewTruth",
                  [](VokTree& tree) {
                    tree.Rot("photos/big.bin", 5000);
                    RunVok(tree.At(""), {"scrub"});
                  },
                  {"protect", "--accept", "photos/big.bin"}, {{"photos/big.bin", "damaged"}}, 0},
        ClassCase{"ScrubOfOneFolder", [](VokTree& tree) { tree.Rot("photos/big.bin", 5000); }, {"scrub", "docs"}, {}, 0}),
    CaseName<ClassCase>);

// An --accept that names no file this run protects is refused, naming it, before anything is
// protected: the rot accepted beside it stays rot.
TEST_F(VokTree, AcceptOfAPathItCannotHonourIsRefused) {
  ProtectAll();
  Rot("photos/big.bin", 5000);
  const ScratchDirectory elsewhere;
  WriteWholeFile(elsewhere / "outside.bin", "not in the tree");
  struct Case {
    std::vector<std::string> arguments;  // after an --accept of the rotten file; the last one refused
    const char* why;
  };
  const Case cases[] = {
      {{"--accept", elsewhere / "outside.bin"}, "not inside the protected tree"},
      {{"--accept", "../outside.bin"}, "not inside the protected tree"},
      {{"--accept", "photos/gone.bin"}, "neither in the tree nor in the store's manifest"},
      {{"--accept", ".vok/lock"}, "inside the store"},
      {{"--accept", "photos"}, "is a folder"},
      // Each --accept takes one path: "docs" is the run's PATH, so photos/big.bin is outside it.
      {{"docs", "--accept", "photos/big.bin"}, "outside the paths this run protects"},
  };
  for (const Case& each : cases) {
    std::vector<std::string> arguments = {"protect", "--accept", "photos/big.bin"};
    arguments.insert(arguments.end(), each.arguments.begin(), each.arguments.end());
    const VokRun run = Vok(arguments);
    EXPECT_EQ(run.exitCode, 1) << each.arguments.back() << run.out << run.err;
    EXPECT_NE(run.err.find("--accept " + each.arguments.back()), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(each.why), std::string::npos) << run.err;
  }
  EXPECT_EQ(VokJson({"scrub", "photos"}, 2).StatusOf("photos/big.bin"), "damaged");
  // A file the manifest still names, though deleted since, is one vok knows (and reports
  // missing: exit 4).
  fs::remove(At("docs/fifth.bin"));
  EXPECT_EQ(Vok({"protect", "--accept", "docs/fifth.bin", "--accept", "photos/big.bin"}).exitCode, 4);
  EXPECT_EQ(VokJson({"scrub", "photos"}, 0).StatusOf("photos/big.bin"), "intact");
  // A name that begins with two dots is a name of the tree, not a way out of it.
  WriteWholeFile(At("..dots.bin"), "inside");
  EXPECT_EQ(VokJson({"protect", "..dots.bin"}, 0).StatusOf("..dots.bin"), "new");
}

}  // namespace
