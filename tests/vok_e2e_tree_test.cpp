// vok end to end: the tree as vok finds it: odd and long names, links (also planted during
// a run), paths deeper than the system takes, other file systems and system folders.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/tree_walk.h"
#include "tool_runner.h"
#include "vok_e2e_support.h"

namespace {

// Odd names survive the manifest, the jobs, the text lines and the JSON lines.
TEST_F(VokTree, PosixNamesWithSpacesNewlinesAndNonUtf8Bytes) {
  const std::vector<std::string> names = {"with space.bin", "line\nbreak.bin", "latin1-\xe9t\xe9.bin",
                                          "tab\tand%percent.bin", "\xc3\xa9t\xc3\xa9 utf8.bin"};
  // Large enough for Vok files: rot in every one of them at once is more than one group mends.
  for (size_t i = 0; i < names.size(); ++i) Write("odd/" + names[i], RandomBytes(140000, 40 + unsigned(i)));
  const JsonReport protect = VokJson({"protect"}, 0);
  for (const auto& name : names) EXPECT_EQ(protect.StatusOf("odd/" + name), "new") << name;
  EXPECT_EQ(protect.files.at("odd/latin1-\xe9t\xe9.bin")["path_bytes"], "6f64642f6c6174696e312de974e92e62696e");
  EXPECT_EQ(protect.files.at("odd/\xc3\xa9t\xc3\xa9 utf8.bin").count("path_bytes"), 0u);
  for (const auto& name : names) Rot("odd/" + name, 1000);
  const JsonReport repaired = VokJson({"repair"}, 0);
  for (const auto& name : names) EXPECT_EQ(repaired.StatusOf("odd/" + name), "repaired") << name;
  const VokRun text = Vok({"scrub"});
  EXPECT_EQ(text.exitCode, 0);
  EXPECT_EQ(text.out.find("line\nbreak"), std::string::npos) << "a newline in a name would fake a line";
}

// A symbolic link is recorded, never followed; hard links to one file are protected once.
// Names that no ANSI code page spells (Greek and Japanese beside each other) are protected,
// checked and repaired on every system.
TEST_F(VokTree, NamesOutsideTheCodePage) {
  const std::string path = "\xce\xb1\xce\xb2\xce\xb3/\xe5\x86\x99\xe7\x9c\x9f.bin";  // "αβγ/写真.bin"
  const std::string bytes = RandomBytes(300000, 6);
  Write(path, bytes);
  ProtectAll();
  ExpectRotFoundAndRepaired(path, bytes);
}

// A path longer than the tools take (255 bytes) is protected, checked and repaired like any
// other; its Vok file stores the end of the path as its HostFile's name.
TEST_F(VokTree, PosixPathLongerThanTheToolsTake) {
  std::string folder;
  for (char letter = 'a'; letter <= 'f'; ++letter) folder += std::string(50, letter) + "/";
  const std::string path = folder + "song.bin";
  const std::string bytes = RandomBytes(300000, 5);
  Write(path, bytes);
  ProtectAll();
  const std::string vokFile = ReadWholeFile(At(ProtectionOf(path)));
  EXPECT_NE(vokFile.find("..." + path.substr(path.size() - 252)), std::string::npos);
  ExpectRotFoundAndRepaired(path, bytes);
}

TEST_F(VokTree, PosixSymlinkAndHardLink) {
  fs::create_symlink("photos/big.bin", At("link-to-big"));
  fs::create_symlink("/nonexistent/target", At("dangling"));
  fs::create_hard_link(At("docs/other.bin"), At("docs/other-hardlink.bin"));
  const JsonReport protect = VokJson({"protect"}, 0);
  EXPECT_EQ(protect.StatusOf("link-to-big"), "new");
  EXPECT_EQ(protect.StatusOf("dangling"), "new");
  EXPECT_EQ(protect.files.count("docs/other-hardlink.bin") + protect.files.count("docs/other.bin"), 1u);
  size_t vokFiles = 0;
  for (const auto& item : fs::recursive_directory_iterator(At(".vok/p"))) {
    vokFiles += item.is_regular_file() && item.path().extension() == ".vok";
  }
  EXPECT_EQ(vokFiles, 4u) << "four large files, one of them with two names";
  EXPECT_EQ(Vok({"scrub"}).exitCode, 0);
  fs::remove(At("link-to-big"));
  fs::create_symlink("docs/other.bin", At("link-to-big"));
  EXPECT_EQ(VokJson({"status"}, 4).StatusOf("link-to-big"), "edited");
}

// A link to a file outside the tree, planted at a protected file's name for the moment of vok's
// open (by the swap shim, which puts the file back right after), leads the read nowhere: the
// file outside, with the same bytes and time, is never checked in the tree file's place, which a
// look at the name before and after the read cannot tell. The name did not lead to the file the
// walk saw, so the file is changed-during-check, and checked at the next run.
TEST_F(VokTree, PosixALinkPlantedBetweenTheWalkAndTheReadIsNotFollowed) {
  ProtectAll();
  const std::vector<std::string> names = {"other.bin", "note.txt"};  // checked by a Vok file, by a copy
  const char* asanOptions = getenv("ASAN_OPTIONS");
  // Runs `command` with a link to a copy of each file outside the tree planted at its name for
  // the moment of vok's open of it; the copies' bytes after the run.
  const auto runWithLinksPlanted = [&](const std::string& command, JsonReport& report) {
    ScratchDirectory outside;
    fs::create_directory(outside / "planted");
    for (const auto& name : names) {
      struct stat original;
      EXPECT_EQ(stat(At("docs/" + name).c_str(), &original), 0);
      fs::copy_file(At("docs/" + name), outside / name);
      const timespec times[2] = {original.st_atim, original.st_mtim};
      EXPECT_EQ(utimensat(AT_FDCWD, (outside / name).c_str(), times, 0), 0);
      fs::create_symlink(outside / name, outside / ("planted/" + name));
    }
    const VokRun run = Vok({command, "--json"}, {std::string("LD_PRELOAD=") + SWAP_SHIM_PATH,
                                                 "VOK_SWAP_FROM=" + outside / "planted", "VOK_SWAP_TO=" + At("docs"),
                                                 std::string("ASAN_OPTIONS=verify_asan_link_order=0") +
                                                     (asanOptions ? std::string(":") + asanOptions : "")});
    report = ParseJsonLines(run.out);
    EXPECT_EQ(run.exitCode, 4) << command << run.out << run.err;
    std::map<std::string, std::string> copies;
    for (const auto& name : names) {
      EXPECT_TRUE(fs::is_symlink(outside / ("planted/" + name + ".done"))) << "the shim planted no link at " << name;
      EXPECT_EQ(report.StatusOf("docs/" + name), "changed-during-check") << command << " " << name;
      copies[name] = ReadWholeFile(outside / name);
    }
    return copies;
  };
  JsonReport report;
  runWithLinksPlanted("scrub", report);
  EXPECT_EQ(report.StatusOf("photos/big.bin"), "intact");
  const JsonReport next = VokJson({"scrub"}, 0);
  for (const auto& name : names) EXPECT_EQ(next.StatusOf("docs/" + name), "intact") << name;
  // A repair that met the link would repair the copy outside, or swap it in. Known damaged by a
  // scrub first, the files go to their repair unchecked: its open is the one that meets the link.
  for (const auto& name : names) Rot("docs/" + name, 1);
  VokJson({"scrub"}, 2);
  std::map<std::string, std::string> rotten;
  for (const auto& name : names) rotten[name] = ReadWholeFile(At("docs/" + name));
  const auto copies = runWithLinksPlanted("repair", report);
  for (const auto& name : names) {
    EXPECT_EQ(copies.at(name), rotten[name]) << name;
    EXPECT_EQ(ReadWholeFile(At("docs/" + name)), rotten[name]) << name;
  }
  const JsonReport repaired = VokJson({"repair"}, 0);
  for (const auto& name : names) EXPECT_EQ(repaired.StatusOf("docs/" + name), "repaired") << name;
}

// Folders nested far deeper than one path may reach (more than 16 KiB below the tree), made,
// rotted and removed one level at a time: no call here takes the whole path.
constexpr int kDeepLevels = 90;
const std::string kDeepName(200, 'd');

// The deepest of the folders under `top`, open; made on the way when `make`.
int DeepestFolder(const std::string& top, bool make) {
  int folder = open(top.c_str(), O_RDONLY | O_DIRECTORY);
  for (int level = 0; level < kDeepLevels && folder >= 0; ++level) {
    if (make) mkdirat(folder, kDeepName.c_str(), 0755);
    const int next = openat(folder, kDeepName.c_str(), O_RDONLY | O_DIRECTORY);
    close(folder);
    folder = next;
  }
  return folder;
}

void RemoveDeepFolders(int parent, int level) {
  const int folder = openat(parent, kDeepName.c_str(), O_RDONLY | O_DIRECTORY);
  if (folder < 0) return;
  if (level + 1 < kDeepLevels) RemoveDeepFolders(folder, level + 1);
  unlinkat(folder, "deep.bin", 0);
  close(folder);
  unlinkat(parent, kDeepName.c_str(), AT_REMOVEDIR);
}

// Flips a byte of the file and puts its time back, as rot does.
void RotIn(int folder, const char* name, off_t offset) {
  struct stat before;
  ASSERT_EQ(fstatat(folder, name, &before, 0), 0);
  const int file = openat(folder, name, O_RDWR);
  ASSERT_GE(file, 0);
  char byte = 0;
  ASSERT_EQ(pread(file, &byte, 1, offset), 1);
  byte = static_cast<char>(~byte);
  ASSERT_EQ(pwrite(file, &byte, 1, offset), 1);
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(futimens(file, times), 0);
  close(file);
}

// A file below a path longer than the system takes in one call is walked, protected, checked
// and named like any other. (Wine takes no such path, so the Windows vok is left out.)
TEST_F(VokTree, PosixFilesBelowAPathLongerThanTheSystemTakesAreProtectedAndChecked) {
  const int deepest = DeepestFolder(At("docs"), true);
  ASSERT_GE(deepest, 0);
  const int file = openat(deepest, "deep.bin", O_WRONLY | O_CREAT, 0644);
  const std::string bytes = RandomBytes(100000, 77);
  ASSERT_EQ(write(file, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(file);
  std::string deep = "docs/";
  for (int level = 0; level < kDeepLevels; ++level) deep += kDeepName + "/";
  deep += "deep.bin";
  ASSERT_GT(deep.size(), 16384u);
  EXPECT_EQ(VokJson({"protect"}, 0).StatusOf(deep), "new");
  EXPECT_EQ(VokJson({"scrub"}, 0).StatusOf(deep), "intact");
  RotIn(deepest, "deep.bin", 5000);
  const JsonReport scrub = VokJson({"scrub"}, 2);
  EXPECT_EQ(scrub.StatusOf(deep), "damaged");
  EXPECT_EQ(scrub.StatusOf("docs/other.bin"), "intact");
  EXPECT_EQ(scrub.summary["summary"]["damaged"], 1) << scrub.summary;
  close(deepest);
  const int docs = open(At("docs").c_str(), O_RDONLY | O_DIRECTORY);
  RemoveDeepFolders(docs, 0);
  close(docs);
}

// The walk stays on the file system of the tree's root: a file system mounted inside is
// named and left out, and what the store knows under it is not missing, until a protect with
// --cross-file-systems, which the store keeps for every later run. The mount is made in a
// namespace of the test's own; where the system allows none, the test is skipped.
TEST_F(VokTree, PosixOtherFileSystemsAreLeftOutUnlessCrossed) {
  Write("mnt/under.bin", RandomBytes(5000, 31));
  ProtectAll();
  const ScratchDirectory outputs;
  const std::string script =
      std::string("mount -t tmpfs none mnt || exit 99\n") + "head -c 4000 /dev/urandom > mnt/inside.bin\n" +
      "for step in status protect \"protect --cross-file-systems\" status scrub; do\n"
      "  n=$((n + 1)); \"$0\" $step --json > \"$1/out$n\" 2> \"$1/err$n\"; echo $? > \"$1/exit$n\"\n"
      "done\n";
  const std::string command = "cd '" + tree_.path() + "' && unshare -rm sh -c '" + script + "' '" +
                              std::string(VOK_PATH) + "' '" + outputs.path() + "' 2>/dev/null";
  const int outcome = std::system(command.c_str());
  if (!WIFEXITED(outcome) || WEXITSTATUS(outcome) != 0) GTEST_SKIP() << "no mount namespace here";
  const auto step = [&](int n) {
    EXPECT_EQ(ReadWholeFile(outputs / ("exit" + std::to_string(n))).substr(0, 1), n < 3 ? "0" : "4") << n;
    return ParseJsonLines(ReadWholeFile(outputs / ("out" + std::to_string(n))));
  };
  for (int n : {1, 2}) {
    const JsonReport report = step(n);
    EXPECT_EQ(report.StatusOf("mnt/under.bin"), "(none)") << n;
    EXPECT_EQ(report.StatusOf("mnt/inside.bin"), "(none)") << n;
    EXPECT_EQ(report.StatusOf("photos/big.bin"), "intact") << n;
    const std::string err = ReadWholeFile(outputs / ("err" + std::to_string(n)));
    EXPECT_NE(err.find("mnt: another file system"), std::string::npos) << err;
    EXPECT_EQ(err.find("mnt/"), std::string::npos) << "named once, as the folder: " << err;
  }
  EXPECT_EQ(step(3).StatusOf("mnt/inside.bin"), "new");
  for (int n : {4, 5}) {
    const JsonReport report = step(n);
    EXPECT_EQ(report.StatusOf("mnt/inside.bin"), "intact") << n;
    EXPECT_EQ(report.StatusOf("mnt/under.bin"), "missing") << "hidden by the mount " << n;
    EXPECT_EQ(ReadWholeFile(outputs / ("err" + std::to_string(n))), "") << n;
  }
  // Outside the namespace the mount is gone and the hidden file is back.
  EXPECT_EQ(VokJson({"status"}, 4).StatusOf("mnt/under.bin"), "intact");
}

// A file on a file system mounted inside the tree (entered with --cross-file-systems) cannot
// take a rename from the store: its repair goes beside it under a name the store records,
// which the next run deletes if a kill left it, and nothing else.
TEST_F(VokTree, PosixRepairOnAnotherFileSystemThanTheStore) {
  fs::create_directories(At("mnt"));
  ProtectAll();
  const ScratchDirectory outputs;
  const std::string script =
      std::string("mount -t tmpfs -o mode=0755 none mnt || exit 99\n") +
      "head -c 300000 /dev/urandom > mnt/inside.bin && cp -p mnt/inside.bin \"$1/original\"\n"
      "\"$0\" protect --cross-file-systems > /dev/null 2>&1\n"
      "printf XYZ | dd of=mnt/inside.bin bs=1 seek=1000 conv=notrunc 2>/dev/null\n"
      "touch -r \"$1/original\" mnt/inside.bin\n"
      "\"$0\" repair --json > \"$1/out\" 2> \"$1/err\"; echo $? > \"$1/exit\"\n"
      "cmp -s mnt/inside.bin \"$1/original\" && echo same > \"$1/cmp\"\n"
      "ls -A mnt > \"$1/after-repair\"\n"
      // What a kill would leave: a recorded temporary, beside a file of the user's that looks alike.
      "echo left > mnt/.inside.bin.vok-repairing-0123456789abcdef\n"
      "echo mnt/.inside.bin.vok-repairing-0123456789abcdef > .vok/outside-temporaries\n"
      "echo mine > mnt/.inside.bin.vok-repairing-fedcba9876543210\n"
      "\"$0\" status > /dev/null 2>&1\n"
      "ls -A mnt > \"$1/after-status\"\n";
  const std::string command = "cd '" + tree_.path() + "' && unshare -rm sh -c '" + script + "' '" +
                              std::string(VOK_PATH) + "' '" + outputs.path() + "' 2>/dev/null";
  const int outcome = std::system(command.c_str());
  if (!WIFEXITED(outcome) || WEXITSTATUS(outcome) != 0) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(ReadWholeFile(outputs / "exit"), "0\n") << ReadWholeFile(outputs / "out") << ReadWholeFile(outputs / "err");
  EXPECT_EQ(ParseJsonLines(ReadWholeFile(outputs / "out")).StatusOf("mnt/inside.bin"), "repaired");
  EXPECT_EQ(ReadWholeFile(outputs / "cmp"), "same\n");
  EXPECT_EQ(ReadWholeFile(outputs / "after-repair"), "inside.bin\ninside.bin.vok-damaged\n");
  EXPECT_EQ(ReadWholeFile(outputs / "after-status"),
            ".inside.bin.vok-repairing-fedcba9876543210\ninside.bin\ninside.bin.vok-damaged\n");
}

// The system's own folders are never walked, whatever the root and the options.
TEST(VokWalk, PosixSystemFoldersAreNeverWalked) {
  for (const char* path : {"/proc", "/sys", "/dev", "/proc/self", "//proc", "/dev/shm/x", "/sys/"})
    EXPECT_TRUE(IsSystemFolder(path)) << path;
  for (const char* path : {"/", "/home", "/process", "/devices", "/srv/proc", "proc", "/home/u/dev", ""})
    EXPECT_FALSE(IsSystemFolder(path)) << path;
}

}  // namespace
