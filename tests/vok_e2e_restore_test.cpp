// vok end to end: restore: missing files, links and folders put back from the store with their
// content, mode, time and owner; names in the way, content the store does not hold whole or
// holds damaged, --to, --previous, and a manifest of the format before owners and folders.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "tool_runner.h"
#include "vok/manifest.h"
#include "vok_e2e_support.h"

namespace {

// What a restore must bring back of one name.
struct Recorded {
  std::string bytes;       // a file's content, or a link's target
  uint32_t mode = 0;
  int64_t modifiedNs = 0;
  uid_t owner = 0;
  gid_t group = 0;
};

// The ids a fixture's files get when the tests run as root, to prove the owner is restored.
constexpr uid_t kOtherOwner = 1234;
constexpr gid_t kOtherGroup = 2345;

// The tree of VokTree with a folder of small files (which their group alone protects), a link,
// a subfolder, an empty one and a file with two names in two folders (protected once, under
// the first name in byte order), each with its own mode, time and (as root) owner, protected.
// The tree is one group: its groups have three parity members, so that the whole folder (three
// members) comes back.
class VokRestorePosix : public VokTree {
 public:
  void SetUp() override {
    VokTree::SetUp();
    Write("notes/a.txt", "the first note\n");
    Write("notes/sub/b.txt", "a note further down\n");
    fs::create_directories(At("notes/empty"));
    ASSERT_EQ(symlink("a.txt", At("notes/link").c_str()), 0);
    Write("notes/sub/pair.txt", "one file, two names\n");
    ASSERT_EQ(link(At("notes/sub/pair.txt").c_str(), At("notes/pair-too.txt").c_str()), 0);
    Settle("notes/pair-too.txt", 0604, 1500000050'000000000);
    Settle("notes/a.txt", 0640, 1500000000'123456789);
    Settle("notes/sub/b.txt", 0600, 1500000100'000000000);
    Settle("notes/link", 0, 1500000200'000000000);
    Settle("notes/empty", 0750, 1500000300'000000000);
    Settle("notes/sub", 0710, 1500000400'000000000);
    Settle("notes", 0755, 1500000500'000000000);
    ASSERT_EQ(Vok({"protect", "--groups", "32+3"}).exitCode, 0);
    for (const char* path : {"notes/a.txt", "notes/sub/b.txt", "notes/link", "notes/empty", "notes/sub", "notes",
                             "notes/pair-too.txt", "notes/sub/pair.txt"})
      before_[path] = Look(path);
  }

  // Gives a name of the fixture its mode (not a link's), time and, as root, another owner.
  void Settle(const std::string& path, mode_t mode, int64_t modifiedNs) {
    if (geteuid() == 0) {
      ASSERT_EQ(lchown(At(path).c_str(), kOtherOwner, kOtherGroup), 0);
    }
    if (mode != 0) {
      ASSERT_EQ(chmod(At(path).c_str(), mode), 0);
    }
    const timespec times[2] = {{0, UTIME_OMIT}, {modifiedNs / 1000000000, modifiedNs % 1000000000}};
    ASSERT_EQ(utimensat(AT_FDCWD, At(path).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }

  // What is at a path now, a link not followed.
  Recorded Look(const std::string& path) {
    struct stat info;
    EXPECT_EQ(lstat(At(path).c_str(), &info), 0) << path;
    Recorded seen{"", info.st_mode & 07777u, int64_t{info.st_mtim.tv_sec} * 1000000000 + info.st_mtim.tv_nsec,
                  info.st_uid, info.st_gid};
    if (S_ISREG(info.st_mode)) seen.bytes = ReadWholeFile(At(path));
    if (S_ISLNK(info.st_mode)) seen.bytes = fs::read_symlink(At(path)).string();
    return seen;
  }

  // Expects the two names of the pair to lead to one file, where both are there.
  void ExpectOnePair(const std::string& under = "") {
    const std::string base = under.empty() ? "" : under + "/";
    struct stat one, two;
    if (lstat(At(base + "notes/pair-too.txt").c_str(), &one) != 0 || lstat(At(base + "notes/sub/pair.txt").c_str(), &two) != 0)
      return;
    EXPECT_EQ(one.st_ino, two.st_ino) << "the names of one file came back as two files";
    EXPECT_EQ(one.st_nlink, 2u);
  }

  // Expects the path to hold what it held when it was protected.
  void ExpectAsProtected(const std::string& path, const std::string& under = "") {
    SCOPED_TRACE(path);
    const Recorded& was = before_.at(path);
    const Recorded now = Look(under.empty() ? path : under + "/" + path);
    EXPECT_EQ(now.bytes, was.bytes);
    if (!fs::is_symlink(At(under.empty() ? path : under + "/" + path))) {
      EXPECT_EQ(now.mode, was.mode);
    }
    EXPECT_EQ(now.modifiedNs, was.modifiedNs);
    if (geteuid() == 0) {
      EXPECT_EQ(now.owner, kOtherOwner);
      EXPECT_EQ(now.group, kOtherGroup);
    }
  }

  std::map<std::string, Recorded> before_;
};

// A deletion, the restore that follows and what it must bring back.
struct RestoreCase {
  const char* name;
  std::vector<std::string> deleted;
  std::vector<std::string> arguments;  // after "restore"
  std::vector<std::string> restored;   // as protected again, the JSON line "restored"
};

void PrintTo(const RestoreCase& test, std::ostream* out) { *out << test.name; }

class VokRestorePosixCases : public VokRestorePosix, public ::testing::WithParamInterface<RestoreCase> {};

// What is deleted comes back as protected, and a status after it finds nothing missing.
TEST_P(VokRestorePosixCases, BringsBackWhatWasDeleted) {
  const RestoreCase& test = GetParam();
  for (const auto& path : test.deleted) fs::remove_all(At(path));
  const JsonReport restored = VokJson([&] {
    std::vector<std::string> arguments{"restore"};
    arguments.insert(arguments.end(), test.arguments.begin(), test.arguments.end());
    return arguments;
  }(), 0);
  EXPECT_EQ(restored.files.size(), test.restored.size());
  for (const auto& path : test.restored) {
    EXPECT_EQ(restored.StatusOf(path), "restored") << path;
    ExpectAsProtected(path);
  }
  ExpectOnePair();
  const JsonReport status = VokJson({"status"}, 0);
  EXPECT_EQ(status.summary.value("missing", 0), 0) << "a restored entry is missing no longer";
  EXPECT_EQ(status.summary.value("edited", 0), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, VokRestorePosixCases,
    ::testing::Values(RestoreCase{"OneFile", {"notes/a.txt"}, {"notes/a.txt"}, {"notes/a.txt"}},
                      RestoreCase{"OneLink", {"notes/link"}, {"notes/link"}, {"notes/link"}},
                      // Only what is gone comes back: the rest of the folder stays as it is.
                      RestoreCase{"FileOfAFolder", {"notes/sub/b.txt"}, {"notes"}, {"notes/sub/b.txt"}},
                      RestoreCase{"WholeFolder",
                                  {"notes"},
                                  {"notes"},
                                  {"notes/a.txt", "notes/sub/b.txt", "notes/link", "notes/empty", "notes/sub",
                                   "notes/pair-too.txt", "notes/sub/pair.txt", "notes"}},
                      // The file comes back once, and its other name as a name of it.
                      RestoreCase{"BothNamesOfAFile",
                                  {"notes/pair-too.txt", "notes/sub/pair.txt"},
                                  {"notes/sub/pair.txt", "notes/pair-too.txt"},
                                  {"notes/pair-too.txt", "notes/sub/pair.txt"}},
                      RestoreCase{"OneNameOfAFile", {"notes/sub/pair.txt"}, {"notes/sub"}, {"notes/sub/pair.txt"}},
                      RestoreCase{"EmptyFolder", {"notes/empty"}, {"notes/empty"}, {"notes/empty"}}),
    CaseName<RestoreCase>);

// A name in the way is never written over: exit 1 naming it, and nothing of it changes.
TEST_F(VokRestorePosix, NeverWritesOverAName) {
  Write("notes/a.txt", "written since");
  const VokRun run = Vok({"restore", "notes/a.txt"});
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_NE(run.err.find("notes/a.txt exists"), std::string::npos) << run.err;
  EXPECT_EQ(ReadWholeFile(At("notes/a.txt")), "written since");
  for (const auto& name : fs::directory_iterator(At("notes")))
    EXPECT_EQ(name.path().filename().string().find(".vok-"), std::string::npos) << "a temporary left behind";
}

// A temporary that someone who may write in the folder replaces before it is linked to its
// name never passes for the file restored: the name goes again, exit 1, and it is still missing.
TEST_F(VokRestorePosix, ATemporaryReplacedBeforeItIsLinkedIsNoRestore) {
  fs::remove(At("notes/a.txt"));
  const std::string plant =
      "VOK_TEST_REPAIR_HOOK=restore-link:cd notes && for f in .a.txt.vok-*; do rm -f \"$f\"; printf planted > \"$f\"; done";
  const VokRun run = Vok({"restore", "notes/a.txt"}, {plant});
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_NE(run.err.find("its temporary was replaced"), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(fs::symlink_status(At("notes/a.txt"))));
  fs::remove(At("notes/a.txt"));
  EXPECT_EQ(VokJson({"restore", "notes/a.txt"}, 0).StatusOf("notes/a.txt"), "restored");
  ExpectAsProtected("notes/a.txt");
}

// A link restored is given its owner as the link it made, never as what is put at its name
// since: a hard link to another's file there keeps that file's owner, and nothing is restored.
TEST_F(VokRestorePosix, ALinkReplacedBeforeItGetsItsOwnerGivesAwayNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "only root gives owners away";
  fs::remove(At("notes/link"));
  const VokRun run = Vok({"restore", "notes/link"},
                         {"VOK_TEST_REPAIR_HOOK=restore-symlink:rm notes/link && ln docs/note.txt notes/link"});
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_NE(run.err.find("something else was put at its name"), std::string::npos) << run.err;
  struct stat info;
  ASSERT_EQ(lstat(At("docs/note.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0u) << "the file put at the link's name was given away";
}

// A folder the restore made and someone then replaced by another folder of that name is not
// given the recorded owner and mode: the folder put there keeps its own, and exit 1 says why.
TEST_F(VokRestorePosix, AFolderReplacedBeforeItGetsItsModeIsLeftAlone) {
  fs::remove_all(At("notes/sub"));
  const VokRun run = Vok({"restore", "notes/sub/b.txt"},
                         {"VOK_TEST_REPAIR_HOOK=restore-folders:mv notes/sub notes/made && mkdir -m 0701 notes/sub"});
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_NE(run.err.find("it was replaced since the restore made it"), std::string::npos) << run.err;
  const Recorded now = Look("notes/sub");
  EXPECT_EQ(now.mode, 0701u);
  EXPECT_EQ(now.owner, geteuid());
  EXPECT_EQ(Look("notes/made/b.txt").bytes, before_.at("notes/sub/b.txt").bytes);
}

// A small file its group alone protects, and one with a Vok file only, come back whole from
// their group of the tree layer.
TEST_F(VokRestorePosix, BringsBackFromTheGroupWhatNoCopyHolds) {
  const std::string big = ReadWholeFile(At("photos/big.bin"));
  ASSERT_EQ(ProtectionOf("notes/a.txt"), "") << "no copy of a small file";
  fs::remove(At("notes/a.txt"));
  fs::remove(At("photos/big.bin"));
  const JsonReport report = VokJson({"restore", "notes/a.txt", "photos/big.bin"}, 0);
  EXPECT_EQ(report.StatusOf("notes/a.txt"), "restored");
  EXPECT_EQ(report.StatusOf("photos/big.bin"), "restored");
  EXPECT_EQ(ReadWholeFile(At("notes/a.txt")), before_.at("notes/a.txt").bytes);
  EXPECT_EQ(ReadWholeFile(At("photos/big.bin")), big);
}

// A group brings back at most as many members as it has parity members (three here): with four
// gone, each is beyond repair, and so is one of three gone once another member no longer holds
// its recorded content.
TEST_F(VokRestorePosix, AGroupGivesBackNoMoreThanItsParityAllows) {
  ASSERT_EQ(GroupFileOf("photos/2024/mid.bin"), GroupFileOf("docs/other.bin"));
  const std::string big = ReadWholeFile(At("photos/big.bin"));
  const std::vector<std::string> gone{"photos/big.bin", "photos/2024/mid.bin", "docs/other.bin", "docs/note.txt"};
  for (const std::string& path : gone) fs::remove(At(path));
  const JsonReport four = VokJson({"restore", gone[0], gone[1], gone[2], gone[3]}, 3);
  EXPECT_NE(four.files.at("docs/other.bin").value("message", "").find("its group has lost 4 members, more than the 3 it "
                                                                      "can rebuild"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(At("docs/other.bin")));
  // Three gone and one rotted in place: the rebuild proves each member and counts the rotted one lost.
  Write("photos/big.bin", big);
  std::string fifth = ReadWholeFile(At("docs/fifth.bin"));
  fifth[100] ^= 1;
  WriteWholeFile(At("docs/fifth.bin"), fifth);
  const JsonReport rotted = VokJson({"restore", "photos/2024/mid.bin"}, 3);
  EXPECT_EQ(rotted.StatusOf("photos/2024/mid.bin"), "beyond-repair");
  fifth[100] ^= 1;
  WriteWholeFile(At("docs/fifth.bin"), fifth);
  const JsonReport back = VokJson({"restore", "photos/2024/mid.bin", "docs/other.bin", "docs/note.txt"}, 0);
  EXPECT_EQ(back.StatusOf("docs/note.txt"), "restored");
}

// What neither a copy nor a group can bring back is reported with every reason as not
// restored (exit 3), and nothing appears at its name.
TEST_F(VokRestorePosix, SaysWhatItCannotRestoreAndWhy) {
  const std::string group = GroupFileOf("notes/a.txt");
  ASSERT_FALSE(group.empty());
  ASSERT_EQ(GroupFileOf("photos/big.bin"), group) << "the fixture's files share one group";
  fs::permissions(At(group), fs::perms::owner_write, fs::perm_options::add);
  std::string head = ReadWholeFile(At(group));
  head[0] ^= 1;
  WriteWholeFile(At(group), head);
  fs::remove(At("notes/a.txt"));
  fs::remove(At("photos/big.bin"));
  const JsonReport report = VokJson({"restore", "notes/a.txt", "photos/big.bin"}, 3);
  EXPECT_EQ(report.StatusOf("notes/a.txt"), "beyond-repair");
  EXPECT_EQ(report.files.at("notes/a.txt").value("message", ""),
            "not restored: its group's file is damaged (not a group file)");
  EXPECT_EQ(report.StatusOf("photos/big.bin"), "beyond-repair");
  EXPECT_NE(report.files.at("photos/big.bin").value("message", "").find("no whole copy"), std::string::npos);
  EXPECT_FALSE(fs::exists(fs::symlink_status(At("notes/a.txt"))));
  EXPECT_FALSE(fs::exists(At("photos/big.bin")));
  const VokRun text = Vok({"restore", "photos/big.bin"});
  EXPECT_EQ(text.exitCode, 3);
  EXPECT_NE(text.out.find("not restored: the store holds no whole copy of it, only its Vok file"), std::string::npos);
}

// Mistakes in the command line end with exit 1 and change nothing.
TEST_F(VokRestorePosix, RefusesPathsItDoesNotRecordAndPreviousWithoutTo) {
  fs::remove(At("notes/a.txt"));
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"restore", "notes/never.txt", "notes/a.txt"},
        std::vector<std::string>{"restore", "--previous", "notes/a.txt"}, std::vector<std::string>{"restore"}}) {
    const VokRun run = Vok(arguments);
    EXPECT_EQ(run.exitCode, 1) << arguments.back() << run.out << run.err;
    EXPECT_FALSE(fs::exists(At("notes/a.txt")));
  }
  EXPECT_NE(Vok({"restore", "notes/never.txt"}).err.find("nothing is recorded at notes/never.txt"), std::string::npos);
}

// Every file of the store and its bytes, the lock aside.
std::map<std::string, std::string> StoreFiles(const std::string& store) {
  std::map<std::string, std::string> files;
  for (const auto& item : fs::recursive_directory_iterator(store)) {
    if (item.is_regular_file() && item.path().filename() != "lock")
      files[item.path().lexically_relative(store).string()] = ReadWholeFile(item.path().string());
  }
  return files;
}

// A dry run says what it would restore and changes nothing, in the tree or in the store, even
// where the manifest's copies are lost and it rebuilds one from the journal; nor does a restore
// elsewhere change the store.
TEST_F(VokRestorePosix, DryRunChangesNothing) {
  fs::remove_all(At("notes"));
  for (const bool copiesLost : {false, true}) {
    SCOPED_TRACE(copiesLost ? "manifest copies lost" : "manifest there");
    if (copiesLost) {
      fs::remove(At(".vok/manifest.0"));
      fs::remove(At(".vok/manifest.1"));
    }
    const std::map<std::string, std::string> store = StoreFiles(At(".vok"));
    const JsonReport report = VokJson({"restore", "--dry-run", "notes"}, 0);
    EXPECT_EQ(report.files.at("notes/a.txt").value("action", ""), "would restore");
    EXPECT_EQ(report.files.at("notes/sub").value("action", ""), "would restore");
    EXPECT_FALSE(fs::exists(At("notes")));
    EXPECT_EQ(VokJson({"restore", "--dry-run", "--to", "elsewhere", "notes"}, 0).StatusOf("notes/a.txt"), "missing");
    EXPECT_FALSE(fs::exists(At("elsewhere")));
    EXPECT_EQ(VokJson({"restore", "--to", "elsewhere", "notes"}, 0).StatusOf("notes/a.txt"), "restored");
    fs::remove_all(At("elsewhere"));
    EXPECT_EQ(StoreFiles(At(".vok")), store);
  }
}

// --to restores elsewhere (every recorded file under the path, present or not) and leaves the
// tree and the store as they are; it too never writes over a name.
TEST_F(VokRestorePosix, ToRestoresElsewhere) {
  const std::string manifest = ReadWholeFile(At(".vok/manifest.0")) + ReadWholeFile(At(".vok/manifest.1"));
  const JsonReport report = VokJson({"restore", "--to", "elsewhere", "notes"}, 0);
  for (const char* path : {"notes/a.txt", "notes/sub/b.txt", "notes/link"}) {
    EXPECT_EQ(report.StatusOf(path), "restored") << path;
    ExpectAsProtected(path, "elsewhere");
  }
  ExpectAsProtected("notes/sub", "elsewhere");
  ExpectAsProtected("notes/sub/pair.txt", "elsewhere");
  ExpectOnePair("elsewhere");
  EXPECT_EQ(ReadWholeFile(At(".vok/manifest.0")) + ReadWholeFile(At(".vok/manifest.1")), manifest);
  const VokRun again = Vok({"restore", "--to", "elsewhere", "notes/a.txt"});
  EXPECT_EQ(again.exitCode, 1) << again.out << again.err;
}

// A --to DIR that is a link (to a folder of the tree here, to /etc for an attacker), or that
// lies in the store, directly or through a link, is refused with exit 1 and nothing written.
TEST_F(VokRestorePosix, ToRefusesALinkAndTheStore) {
  ASSERT_EQ(symlink(At("docs").c_str(), At("to-docs").c_str()), 0);
  ASSERT_EQ(symlink(".vok", At("to-store").c_str()), 0);
  struct DestinationCase {
    const char* to;
    const char* said;
    const char* untouched;  // where nothing may appear
  };
  for (const DestinationCase& test : {DestinationCase{"to-docs", "a link there is never followed", "docs/notes"},
                                      DestinationCase{".vok/restored", "lies in the store", ".vok/restored"},
                                      DestinationCase{".vok", "lies in the store", ".vok/notes"},
                                      DestinationCase{"to-store/restored", "lies in the store", ".vok/restored"}}) {
    SCOPED_TRACE(test.to);
    for (const bool dryRun : {false, true}) {
      std::vector<std::string> arguments{"restore", "--to", test.to, "notes"};
      if (dryRun) arguments.insert(arguments.begin() + 1, "--dry-run");
      const VokRun run = Vok(arguments);
      EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
      EXPECT_NE(run.err.find(test.said), std::string::npos) << run.err;
      EXPECT_FALSE(fs::exists(fs::symlink_status(At(test.untouched))));
    }
  }
}

// --previous brings back the content a size change with the time kept replaced, under --to.
TEST_F(VokRestorePosix, PreviousBringsBackTheContentBeforeASizeChange) {
  const std::string first = ReadWholeFile(At("notes/a.txt"));
  Write("notes/a.txt", "longer than the first note was\n");
  Settle("notes/a.txt", 0640, before_.at("notes/a.txt").modifiedNs);
  ProtectAll();
  const JsonReport report = VokJson({"restore", "--to", "old", "--previous", "notes/a.txt"}, 0);
  EXPECT_EQ(report.StatusOf("notes/a.txt"), "restored");
  EXPECT_EQ(ReadWholeFile(At("old/notes/a.txt")), first);
  EXPECT_EQ(ReadWholeFile(At("notes/a.txt")), "longer than the first note was\n");
}

// A further name goes only to the very file of its first name: a file another user planted at
// the first name with the recorded size, mode and time (and, freed by the deletion, perhaps its
// inode number) is another file, and no name of the tree is linked to it.
TEST_F(VokRestorePosix, NeverLinksAFurtherNameToAFilePlantedAtTheFirst) {
  if (geteuid() != 0) GTEST_SKIP() << "a file of another user is planted as root";
  constexpr uid_t kPlanter = 4321;
  struct PlantCase {
    const char* name;
    std::vector<std::string> arguments;  // after "restore"
  };
  for (const PlantCase& test : {PlantCase{"first name there", {"notes/sub/pair.txt"}},
                                PlantCase{"both names named", {"notes/pair-too.txt", "notes/sub/pair.txt"}}}) {
    SCOPED_TRACE(test.name);
    fs::remove(At("notes/sub/pair.txt"));
    fs::remove(At("notes/pair-too.txt"));
    Write("notes/pair-too.txt", "ONE FILE, TWO NAMES\n");
    ASSERT_EQ(chown(At("notes/pair-too.txt").c_str(), kPlanter, kPlanter), 0);
    ASSERT_EQ(chmod(At("notes/pair-too.txt").c_str(), 0604), 0);
    const int64_t recordedNs = before_.at("notes/pair-too.txt").modifiedNs;
    const timespec times[2] = {{0, UTIME_OMIT}, {recordedNs / 1000000000, recordedNs % 1000000000}};
    ASSERT_EQ(utimensat(AT_FDCWD, At("notes/pair-too.txt").c_str(), times, 0), 0);
    std::vector<std::string> arguments{"restore"};
    arguments.insert(arguments.end(), test.arguments.begin(), test.arguments.end());
    const VokRun run = Vok(arguments);
    EXPECT_NE(run.exitCode, 0) << run.out << run.err;
    EXPECT_FALSE(fs::exists(fs::symlink_status(At("notes/sub/pair.txt")))) << "a name linked to the planted file";
    EXPECT_NE(run.out.find("not there as recorded"), std::string::npos) << run.out;
  }
}

// A file planted at the first name while a further name is being linked, even one made to take
// the inode number the restored file would leave free, never gets the further name.
TEST_F(VokRestorePosix, AFirstNameReplacedWhileAFurtherNameIsLinkedGetsNoName) {
  fs::remove(At("notes/sub/pair.txt"));
  fs::remove(At("notes/pair-too.txt"));
  // Files are made until one has the inode number of the file taken away, as an attacker would.
  const std::string plant =
      "cd notes && old=$(stat -c %i pair-too.txt) && rm pair-too.txt && "
      "for i in $(seq 200); do printf planted > .p$i; "
      "if [ $(stat -c %i .p$i) = $old ]; then mv .p$i pair-too.txt; break; fi; done; "
      "rm -f .p*; [ -e pair-too.txt ] || printf planted > pair-too.txt";
  const VokRun run = Vok({"restore", "notes/pair-too.txt", "notes/sub/pair.txt"},
                         {"VOK_TEST_REPAIR_HOOK=restore-further-name:" + plant});
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_NE(run.err.find("changed while it was linked"), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(fs::symlink_status(At("notes/sub/pair.txt")))) << "a name linked to the planted file";
}

// Rewrites both manifest copies in the format before owners, folders and groups were
// recorded: header version 1, entry lines of at most eighteen fields, no folder lines, and each
// file its group alone protected given a copy in the store, as that format kept small files.
void WriteOlderManifest(const std::string& store) {
  for (const char* name : {"manifest.0", "manifest.1"}) {
    const std::string text = ReadWholeFile(store + "/" + name);
    std::string body;
    size_t start = 0;
    while (start < text.size()) {
      const size_t end = text.find('\n', start);
      std::string line = text.substr(start, end - start);
      start = end + 1;
      if (line.rfind("end ", 0) == 0) break;
      std::vector<std::string> fields = SplitTabs(line);
      if (fields.size() > 1 && fields[1] == "d") continue;
      if (fields.size() == 21 && fields[8] == "%") {
        char number[17];
        std::snprintf(number, sizeof number, "%016llx", static_cast<unsigned long long>(Fnv1a64(fields[0])));
        const std::string copy = std::string("c/") + number[0] + number[1] + "/" + number + ".copy";
        fs::create_directories(store + "/" + copy.substr(0, 4));
        WriteWholeFile(store + "/" + copy, ReadWholeFile(store + "/../" + UnescapeField(fields[0])));
        fields[8] = copy;
      }
      if (fields.size() >= 20) fields.resize(18);
      if (fields[0].rfind("vok-manifest 3", 0) == 0) {
        fields[0] = "vok-manifest 1";
        // The shape of groups came with them.
        std::erase_if(fields, [](const std::string& field) { return field.rfind("groups ", 0) == 0; });
      }
      std::string joined;
      for (const auto& field : fields) joined += (joined.empty() ? "" : "\t") + field;
      body += joined + "\n";
    }
    char hash[17];
    std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(Fnv1a64(body)));
    WriteWholeFile(store + "/" + name, body + "end " + hash + "\n");
  }
}

// A store whose manifest an older vok wrote still restores: the content, mode and time as
// recorded, the owner the running user's, and folders it must make get mode 0755.
TEST_F(VokRestorePosix, RestoresFromAManifestOfTheOlderFormat) {
  WriteOlderManifest(At(".vok"));
  fs::remove_all(At("notes/sub"));
  const JsonReport report = VokJson({"restore", "notes/sub/b.txt"}, 0);
  EXPECT_EQ(report.StatusOf("notes/sub/b.txt"), "restored");
  EXPECT_NE(report.files.at("notes/sub/b.txt").value("message", "").find("the store recorded no owner"),
            std::string::npos);
  EXPECT_EQ(report.files.at("notes/sub").value("message", ""),
            "a folder, not recorded by the store: given mode 0755");
  const Recorded now = Look("notes/sub/b.txt");
  EXPECT_EQ(now.bytes, before_.at("notes/sub/b.txt").bytes);
  EXPECT_EQ(now.mode, 0600u);
  EXPECT_EQ(now.modifiedNs, before_.at("notes/sub/b.txt").modifiedNs);
  EXPECT_EQ(now.owner, geteuid());
  EXPECT_EQ(Look("notes/sub").mode, 0755u);
  EXPECT_EQ(VokJson({"status"}, 0).summary.value("missing", 0), 0);
}

// A file whose owner the restore cannot give keeps no set-user-ID or set-group-ID bit: as root,
// it would otherwise be a root-owned set-user-ID program that was some other user's.
TEST_F(VokRestorePosix, DropsTheSetIdBitsOfAFileItCannotGiveItsOwner) {
  Write("notes/tool", "#!/bin/sh\n");
  Settle("notes/tool", 06755, 1500000600'000000000);
  Settle("notes", 0755, 1500000500'000000000);
  ProtectAll();
  WriteOlderManifest(At(".vok"));
  fs::remove(At("notes/tool"));
  const JsonReport report = VokJson({"restore", "notes/tool"}, 0);
  EXPECT_EQ(report.StatusOf("notes/tool"), "restored");
  EXPECT_NE(report.files.at("notes/tool").value("message", "").find("without its set-user-ID"), std::string::npos);
  EXPECT_EQ(Look("notes/tool").mode, 0755u);
  EXPECT_EQ(Look("notes/tool").owner, geteuid());
}

// The journal carries what a restore needs (owners, modes, folders): with the manifest's copies
// gone, the manifest rebuilt from it still restores a folder as it was.
TEST_F(VokRestorePosix, RestoresThroughAManifestRebuiltFromTheJournal) {
  fs::remove_all(At("notes"));
  fs::remove(At(".vok/manifest.0"));
  fs::remove(At(".vok/manifest.1"));
  const VokRun run = Vok({"restore", "notes"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_NE(run.err.find("rebuilt it from the store's journal"), std::string::npos) << run.err;
  for (const char* path : {"notes/a.txt", "notes/sub/b.txt", "notes/empty", "notes/sub", "notes", "notes/sub/pair.txt"})
    ExpectAsProtected(path);
  ExpectOnePair();
}

}  // namespace
