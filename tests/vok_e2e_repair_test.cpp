// vok end to end: repair: the bytes it brings back and the originals it keeps, the owner,
// attributes and holes it keeps, the saves and kills that race its swap or its in-place
// writes, files beyond repair and bursts at the edge of what the parity mends.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "parity/layout.h"
#include "tool_runner.h"
#include "vok_e2e_support.h"

namespace {

// A damaged file of each kind of protection is repaired in place: the bytes come back, the
// original is kept, time and permissions are the original's, and the next scrub is clean.
TEST_F(VokTree, RepairRestoresBytesAndKeepsTheDamagedOriginal) {
  ProtectAll();
  const std::string big = ReadWholeFile(At("photos/big.bin"));
  const std::string note = ReadWholeFile(At("docs/note.txt"));
  chmod(At("photos/big.bin").c_str(), 0640);
  ProtectAll();
  Rot("photos/big.bin", 700000, 3);
  Rot("docs/note.txt", 0);
  struct stat before;
  ASSERT_EQ(stat(At("photos/big.bin").c_str(), &before), 0);
  const std::string rotten = ReadWholeFile(At("photos/big.bin"));

  const JsonReport dry = VokJson({"repair", "--dry-run"}, 2);
  EXPECT_EQ(dry.StatusOf("photos/big.bin"), "damaged");
  EXPECT_TRUE(ReadWholeFile(At("photos/big.bin")) == rotten);

  const JsonReport repaired = VokJson({"repair"}, 0);
  EXPECT_EQ(repaired.StatusOf("photos/big.bin"), "repaired");
  EXPECT_EQ(repaired.StatusOf("docs/note.txt"), "repaired");
  EXPECT_TRUE(ReadWholeFile(At("photos/big.bin")) == big);
  EXPECT_EQ(ReadWholeFile(At("docs/note.txt")), note);
  EXPECT_TRUE(ReadWholeFile(At("photos/big.bin.vok-damaged")) == rotten);
  struct stat after;
  ASSERT_EQ(stat(At("photos/big.bin").c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  if (kVokOfWindows) {
    // Windows keeps times in steps of 100 ns and has no permission bits.
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec / 100 * 100);
  } else {
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
  }

  const JsonReport scrub = VokJson({"scrub"}, 0);
  EXPECT_EQ(scrub.files.size(), 5u) << "backups are not files of the tree";
  EXPECT_EQ(VokJson({"status"}, 0).summary["summary"]["backups"], 2);
}

// The value of a file's extended attribute; empty when it has none.
std::string AttributeOf(const std::string& path, const char* name) {
  char value[1024];
  const ssize_t got = getxattr(path.c_str(), name, value, sizeof value);
  return got < 0 ? std::string() : std::string(value, static_cast<size_t>(got));
}

// An ACL in the kernel's form of system.posix_acl_access: owner rw, user 65534 r, group r,
// mask r, others nothing.
std::string AclGivingNobodyRead() {
  std::string acl;
  const auto add = [&](uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) acl += static_cast<char>(value >> (8 * i) & 0xFF);
  };
  add(2, 4);  // version
  const uint32_t entries[][3] = {{0x01, 6, 0xFFFFFFFF}, {0x02, 4, 65534}, {0x04, 4, 0xFFFFFFFF},
                                 {0x10, 4, 0xFFFFFFFF}, {0x20, 0, 0xFFFFFFFF}};
  for (const auto& entry : entries) {
    add(entry[0], 2);
    add(entry[1], 2);
    add(entry[2], 4);
  }
  return acl;
}

// A repaired file is the same file to everything around it: owner, group, extended
// attributes and ACL come back with the bytes.
TEST_F(VokTree, PosixRepairKeepsOwnerAttributesAndAcl) {
  const std::string path = At("docs/other.bin");
  if (setxattr(path.c_str(), "user.origin", "camera", 6, 0) != 0) GTEST_SKIP() << "no extended attributes here";
  const std::string acl = AclGivingNobodyRead();
  const bool withAcl = setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
  const bool asRoot = geteuid() == 0;
  if (asRoot) {
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  }
  const std::string aclBefore = AttributeOf(path, "system.posix_acl_access");
  const std::string bytes = ReadWholeFile(path);
  ProtectAll();
  ExpectRotFoundAndRepaired("docs/other.bin", bytes);
  struct stat after;
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(AttributeOf(path, "user.origin"), "camera");
  if (withAcl) {
    EXPECT_TRUE(AttributeOf(path, "system.posix_acl_access") == aclBefore) << "the ACL is lost";
  }
  if (asRoot) {
    EXPECT_EQ(after.st_uid, 65534u);
    EXPECT_EQ(after.st_gid, 65534u);
  }
}

// A sparse file comes back from its repair as sparse as it was, not filled out to its size.
TEST_F(VokTree, PosixRepairOfASparseFileKeepsItsHoles) {
  constexpr off_t kSize = 8 << 20;
  const std::string path = At("disk.img");
  const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(file, 0);
  const std::string data = RandomBytes(65536, 21);
  ASSERT_EQ(pwrite(file, data.data(), data.size(), 1 << 20), static_cast<ssize_t>(data.size()));
  ASSERT_EQ(pwrite(file, data.data(), data.size(), 5 << 20), static_cast<ssize_t>(data.size()));
  ASSERT_EQ(ftruncate(file, kSize), 0);
  close(file);
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  if (before.st_blocks * 512 >= kSize / 2) GTEST_SKIP() << "this file system keeps no holes";
  const std::string bytes = ReadWholeFile(path);
  ProtectAll();
  Rot("disk.img", (1 << 20) + 1000, 3);
  EXPECT_EQ(VokJson({"repair"}, 0).StatusOf("disk.img"), "repaired");
  EXPECT_TRUE(ReadWholeFile(path) == bytes);
  struct stat after;
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_LE(after.st_blocks, before.st_blocks + 64) << "the holes were filled";
}

TEST_F(VokTree, RepairCanKeepOriginalsInTheStore) {
  ProtectAll();
  Rot("docs/other.bin", 100);
  EXPECT_EQ(Vok({"repair", "--backup-in-store"}).exitCode, 0);
  EXPECT_FALSE(FileExists(At("docs/other.bin.vok-damaged")));
  EXPECT_FALSE(fs::is_empty(At(".vok/damaged")));
  EXPECT_EQ(Vok({"scrub"}).exitCode, 0);
}

// The shell command a repair runs at one of its moments (VOK_TEST_REPAIR_HOOK).
std::string AtRepairMoment(const std::string& moment, const std::string& command) {
  return "VOK_TEST_REPAIR_HOOK=" + moment + ":" + command;
}

// An editor's save (a new file renamed over the name) that lands while a repair swaps itself in
// is what the file holds afterwards: the repair never goes over content it did not check, and
// the file is reported changed during the check. For a file with several names, whose repair is
// written in place, the save keeps its name and the other name keeps the file it had.
TEST_F(VokTree, PosixSaveLandingWhileARepairSwapsInSurvives) {
  struct SaveCase {
    std::string name;
    std::string moment;
    std::string secondName;
  };
  for (const SaveCase& testCase : {SaveCase{"one name", "swap", ""},
                                   SaveCase{"two names", "write", "docs/other.bin.second-name"}}) {
    SCOPED_TRACE(testCase.name);
    if (!testCase.secondName.empty()) fs::create_hard_link(At("docs/other.bin"), At(testCase.secondName));
    ProtectAll();
    Rot("docs/other.bin", 100, 2);
    const std::string rotten = ReadWholeFile(At("docs/other.bin"));
    const VokRun run = Vok({"repair", "--json"},
                           {AtRepairMoment(testCase.moment, "printf saved > docs/.saving && mv docs/.saving docs/other.bin")});
    EXPECT_EQ(ParseJsonLines(run.out).StatusOf("docs/other.bin"), "changed-during-check") << run.out << run.err;
    EXPECT_EQ(ReadWholeFile(At("docs/other.bin")), "saved");
    if (!testCase.secondName.empty()) {
      EXPECT_TRUE(ReadWholeFile(At(testCase.secondName)) == rotten);
    }
    EXPECT_FALSE(FileExists(At("docs/other.bin.vok-damaged"))) << "nothing was swapped out";
    EXPECT_TRUE(fs::is_empty(At(".vok/tmp")));
    // Back to a protected tree of one name for the next case.
    if (!testCase.secondName.empty()) fs::remove(At(testCase.secondName));
    Write("docs/other.bin", RandomBytes(200000, 3));
  }
}

// A repair killed after it recorded its swap, before or after the exchange, or once the backup
// had its name: the next run finishes it by the record, never taking its own backup for a
// second name of the file. The file comes out repaired with one name, its backup holds the
// damaged bytes, and the backup is counted once.
TEST_F(VokTree, PosixKilledSwapIsFinishedByTheNextRun) {
  ProtectAll();
  const std::string bytes = ReadWholeFile(At("docs/other.bin"));
  for (const std::string moment : {"swap", "exchanged"}) {
    SCOPED_TRACE("killed at " + moment);
    Rot("docs/other.bin", 100, 2);
    const std::string rotten = ReadWholeFile(At("docs/other.bin"));
    EXPECT_EQ(Vok({"repair"}, {AtRepairMoment(moment, "kill -9 $PPID")}).exitCode, -1);
    const JsonReport next = VokJson({"repair"}, 0);
    EXPECT_TRUE(ReadWholeFile(At("docs/other.bin")) == bytes);
    EXPECT_TRUE(ReadWholeFile(At("docs/other.bin.vok-damaged")) == rotten);
    EXPECT_FALSE(FileExists(At("docs/other.bin.2.vok-damaged")));
    struct stat info;
    ASSERT_EQ(stat(At("docs/other.bin").c_str(), &info), 0);
    EXPECT_EQ(info.st_nlink, 1u);
    EXPECT_TRUE(fs::is_empty(At(".vok/tmp")));
    EXPECT_EQ(VokJson({"status"}, 0).summary["summary"]["backups"], 1);
    fs::remove(At("docs/other.bin.vok-damaged"));
  }
}

TEST_F(VokTree, BeyondRepairIsLeftUntouched) {
  ProtectAll();
  DropGroupOf("photos/2024/mid.bin");
  Rot("photos/2024/mid.bin", 0, 200000);
  const std::string rotten = ReadWholeFile(At("photos/2024/mid.bin"));
  EXPECT_EQ(VokJson({"repair"}, 3).StatusOf("photos/2024/mid.bin"), "beyond-repair");
  EXPECT_TRUE(ReadWholeFile(At("photos/2024/mid.bin")) == rotten);
}

// Damage past what a file's Vok file and parity mend is judged repairable while its group holds
// the others, and the repair rebuilds the file whole from the group, keeping the original.
TEST_F(VokTree, BeyondItsOwnProtectionIsRebuiltFromItsGroup) {
  ProtectAll();
  const std::string bytes = ReadWholeFile(At("photos/2024/mid.bin"));
  Rot("photos/2024/mid.bin", 0, 200000);
  const std::string rotten = ReadWholeFile(At("photos/2024/mid.bin"));
  const JsonReport scrub = VokJson({"scrub"}, 2);
  EXPECT_EQ(scrub.StatusOf("photos/2024/mid.bin"), "damaged");
  EXPECT_EQ(scrub.files.at("photos/2024/mid.bin").value("message", ""),
            "beyond what its own protection mends; its group can rebuild it");
  const JsonReport repair = VokJson({"repair"}, 0);
  EXPECT_EQ(repair.StatusOf("photos/2024/mid.bin"), "repaired");
  EXPECT_EQ(repair.files.at("photos/2024/mid.bin").value("message", "").rfind("rebuilt from its group; ", 0), 0u);
  EXPECT_TRUE(ReadWholeFile(At("photos/2024/mid.bin")) == bytes);
  EXPECT_TRUE(ReadWholeFile(At("photos/2024/mid.bin.vok-damaged")) == rotten);
  EXPECT_EQ(VokJson({"scrub"}, 0).StatusOf("photos/2024/mid.bin"), "intact");
}

// Single bursts at the edges of the parity's guarantee, made in place as a disk leaves them (no
// injection, so the table runs against the Windows build too): the longest burst the default
// redundancy guarantees, at its worst offset and at the file's end, is found and repaired; one
// piece more than the parity holds, aligned, is beyond repair and left as it is.
TEST_F(VokTree, BurstsAtTheEdgesOfTheParityGuarantee) {
  ProtectAll();
  const std::string path = "photos/big.bin";
  DropGroupOf(path);
  const std::string original = ReadWholeFile(At(path));
  const auto layout = parity::PlanLayout(static_cast<int64_t>(original.size()), 300);
  ASSERT_TRUE(layout.has_value());
  const auto guaranteed = static_cast<size_t>(layout->GuaranteedBurst());
  const auto longer = static_cast<size_t>(layout->ParityPieces() + 1) * layout->pieceSize;
  struct Case {
    const char* what;
    size_t offset;
    size_t length;
    const char* scrubbed;
    const char* repaired;
    int exitCode;
  };
  const Case cases[] = {
      {"the guarantee, one byte into a piece", 1, guaranteed, "damaged", "repaired", 0},
      {"the guarantee, ending with the file", original.size() - guaranteed, guaranteed, "damaged", "repaired", 0},
      {"a piece more than the parity, aligned", 10 * size_t{layout->pieceSize}, longer, "beyond-repair", "beyond-repair", 3},
  };
  for (const Case& burst : cases) {
    SCOPED_TRACE(burst.what);
    Rot(path, burst.offset, burst.length);
    const std::string rotten = ReadWholeFile(At(path));
    EXPECT_EQ(VokJson({"scrub"}, burst.exitCode == 0 ? 2 : 3).StatusOf(path), burst.scrubbed);
    EXPECT_EQ(VokJson({"repair"}, burst.exitCode).StatusOf(path), burst.repaired);
    if (burst.exitCode == 0) {
      EXPECT_TRUE(ReadWholeFile(At(path)) == original);
      fs::remove(At(path + ".vok-damaged"));
    } else {
      EXPECT_TRUE(ReadWholeFile(At(path)) == rotten);
      Rot(path, burst.offset, burst.length);  // the same flips again: the original, its time kept
    }
  }
}

// vok's temporaries live in its store: names of the tree that look like them (files, links,
// FIFOs) are the user's, protected like any other and never deleted; a link planted where an
// older vok put its temporary leads nowhere; what a killed run left in the store's temporaries
// goes at the next run. A backup's name that the store does not record is the user's file too,
// protected like any other; the backups vok records are counted, not protected.
TEST_F(VokTree, PosixNamesLikeVokTemporariesBelongToTheUser) {
  ProtectAll();
  const ScratchDirectory outside;
  WriteWholeFile(outside / "target", "outside the tree");
  Write("docs/mine.vok-tmp", "keep");
  Write("docs/other.bin.vok-tmp.4242-a1b2c3.vok-partial", "keep too");
  fs::create_symlink(outside / "target", At("docs/other.bin.vok-tmp"));
  ASSERT_EQ(mkfifo(At("docs/pipe.vok-tmp").c_str(), 0600), 0);
  Write(".vok/tmp/0123456789abcdef.repair", "left by a killed run");
  Write("docs/other.bin.vok-damaged", "a file of mine, or an older vok's backup");
  const JsonReport status = VokJson({"status"}, 4);
  EXPECT_EQ(status.StatusOf("docs/mine.vok-tmp"), "new");
  EXPECT_EQ(status.StatusOf("docs/other.bin.vok-tmp"), "new");
  EXPECT_EQ(status.StatusOf("docs/other.bin.vok-damaged"), "new");
  EXPECT_EQ(status.summary["summary"]["backups"], 0);
  EXPECT_FALSE(FileExists(At(".vok/tmp/0123456789abcdef.repair")));
  ProtectAll();
  Rot("docs/other.bin", 100);
  EXPECT_EQ(VokJson({"repair"}, 0).StatusOf("docs/other.bin"), "repaired");
  EXPECT_EQ(ReadWholeFile(outside / "target"), "outside the tree");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(At("docs/other.bin"))));
  EXPECT_EQ(ReadWholeFile(At("docs/mine.vok-tmp")), "keep");
  EXPECT_EQ(ReadWholeFile(At("docs/other.bin.vok-tmp.4242-a1b2c3.vok-partial")), "keep too");
  EXPECT_TRUE(fs::is_symlink(At("docs/other.bin.vok-tmp")));
  EXPECT_TRUE(fs::is_fifo(At("docs/pipe.vok-tmp")));
  EXPECT_EQ(ReadWholeFile(At("docs/other.bin.vok-damaged")), "a file of mine, or an older vok's backup");
  EXPECT_TRUE(FileExists(At("docs/other.bin.2.vok-damaged")));
  EXPECT_TRUE(fs::is_empty(At(".vok/tmp")));
  const JsonReport after = VokJson({"status"}, 0);
  EXPECT_EQ(after.StatusOf("docs/other.bin.vok-damaged"), "intact") << "protected like any file";
  EXPECT_EQ(after.StatusOf("docs/other.bin.2.vok-damaged"), "(none)");
  EXPECT_EQ(after.summary["summary"]["backups"], 1);
}

// A file with several names is repaired in place: every name keeps the one inode and gets the
// repaired bytes, the damaged bytes are kept in a copy, and nothing of it is protected twice.
TEST_F(VokTree, PosixRepairOfAFileWithTwoNamesKeepsThemOneFile) {
  for (const std::string& path : {std::string("docs/other.bin"), std::string("docs/note.txt")}) {
    SCOPED_TRACE(path);
    const std::string second = path + ".second-name";
    fs::create_hard_link(At(path), At(second));
    ProtectAll();
    const std::string bytes = ReadWholeFile(At(path));
    Rot(path, 5, 2);
    const std::string rotten = ReadWholeFile(At(path));
    struct stat before;
    ASSERT_EQ(stat(At(path).c_str(), &before), 0);
    const JsonReport repair = VokJson({"repair"}, 0);
    EXPECT_EQ(repair.StatusOf(path) == "repaired" || repair.StatusOf(second) == "repaired", true) << path;
    struct stat first, other;
    ASSERT_EQ(stat(At(path).c_str(), &first), 0);
    ASSERT_EQ(stat(At(second).c_str(), &other), 0);
    EXPECT_EQ(first.st_ino, before.st_ino);
    EXPECT_EQ(other.st_ino, before.st_ino);
    EXPECT_EQ(first.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_TRUE(ReadWholeFile(At(second)) == bytes);
    const std::string repairedName = repair.StatusOf(path) == "repaired" ? path : second;
    EXPECT_TRUE(ReadWholeFile(At(repairedName + ".vok-damaged")) == rotten);
    EXPECT_FALSE(FileExists(At(".vok/undo")));
    EXPECT_TRUE(fs::is_empty(At(".vok/tmp"))) << "the repaired copy went once it was written in place";
    const JsonReport scrub = VokJson({"protect"}, 0);
    EXPECT_EQ(scrub.files.count(path) + scrub.files.count(second), 1u);
  }
}

// A file with several names is repaired through the descriptor it was checked through: a link
// to a file outside the tree planted at its name before the write leads nowhere (the file
// outside keeps its bytes and mode), and the file is reported changed during the check.
TEST_F(VokTree, PosixRepairInPlaceWritesNothingThroughALinkPlantedAtItsName) {
  const ScratchDirectory outside;
  const std::string secret = outside / "root-only";
  WriteWholeFile(secret, "root's own bytes");
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  fs::create_hard_link(At("docs/other.bin"), At("docs/other.bin.second-name"));
  ProtectAll();
  Rot("docs/other.bin", 100, 2);
  const VokRun run = Vok({"repair", "--json"},
                         {AtRepairMoment("write", "mv docs/other.bin docs/away && ln -s '" + secret + "' docs/other.bin")});
  EXPECT_EQ(ParseJsonLines(run.out).StatusOf("docs/other.bin"), "changed-during-check") << run.out << run.err;
  EXPECT_EQ(ReadWholeFile(secret), "root's own bytes");
  struct stat info;
  ASSERT_EQ(stat(secret.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_TRUE(fs::is_symlink(At("docs/other.bin")));
  EXPECT_FALSE(FileExists(At(".vok/undo")));
}

// A write that lands while a repair is written in place keeps its new time, so that the next
// scrub does not take the edit for rot: the file is changed during the check, and the undo
// journal with the bytes the repair replaced is kept aside.
TEST_F(VokTree, PosixWriteDuringAnInPlaceRepairKeepsItsTime) {
  fs::create_hard_link(At("docs/other.bin"), At("docs/other.bin.second-name"));
  ProtectAll();
  Rot("docs/other.bin", 100, 2);
  struct stat before;
  ASSERT_EQ(stat(At("docs/other.bin").c_str(), &before), 0);
  // The wait puts the edit in a later tick of the file system's clock than the repair's writes.
  const VokRun run = Vok({"repair", "--json"},
                         {AtRepairMoment("written", "sleep 0.05; printf XY | dd of=docs/other.bin bs=1 seek=5000 "
                                                    "conv=notrunc 2>/dev/null")});
  const JsonReport report = ParseJsonLines(run.out);
  EXPECT_EQ(report.StatusOf("docs/other.bin"), "changed-during-check") << run.out << run.err;
  struct stat after;
  ASSERT_EQ(stat(At("docs/other.bin").c_str(), &after), 0);
  EXPECT_NE(after.st_mtim.tv_sec * 1000000000L + after.st_mtim.tv_nsec,
            before.st_mtim.tv_sec * 1000000000L + before.st_mtim.tv_nsec);
  EXPECT_EQ(ReadWholeFile(At("docs/other.bin")).substr(5000, 2), "XY");
  EXPECT_FALSE(FileExists(At(".vok/undo")));
  EXPECT_FALSE(fs::is_empty(At(".vok/undo-kept")));
  EXPECT_NE(VokJson({"scrub"}, 4).StatusOf("docs/other.bin"), "damaged");
}

// Names of 243 to 255 bytes, which leave no room for a backup's suffix, are repaired like any
// other, their backups kept in the store.
TEST_F(VokTree, RepairOfTheLongestNames) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"docs/" + std::string(250, 'v') + ".bin", RandomBytes(120000, 11)},
      {"docs/" + std::string(255, 'w'), "small enough for a copy\n"}};
  for (const auto& [path, bytes] : files) Write(path, bytes);
  ProtectAll();
  for (const auto& [path, bytes] : files) Rot(path, 3, 2);
  const JsonReport repair = VokJson({"repair"}, 0);
  for (const auto& [path, bytes] : files) {
    EXPECT_EQ(repair.StatusOf(path), "repaired") << repair.files.at(path).dump();
    EXPECT_TRUE(ReadWholeFile(At(path)) == bytes);
  }
  size_t kept = 0;
  for (const auto& item : fs::directory_iterator(At(".vok/damaged"))) kept += item.is_regular_file();
  EXPECT_EQ(kept, 2u);
}

}  // namespace
