// vok end to end: the store: one that is full or not writable, its lock and who may hold
// it, the trust in its owner and permissions, damaged or crafted manifests and journals,
// and what a killed protect leaves in it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tool_runner.h"
#include "vok_e2e_support.h"

namespace {

// A small file system mounted over the store: it fills up while protections are written.
// A store folder that everybody may write (a new tmpfs is) is not trusted: it is given the
// mode vok gives the stores it makes.
class FullStore {
 public:
  explicit FullStore(const std::string& store) : store_(store) {
    fs::create_directories(store);
    mounted_ = geteuid() == 0 && mount("tmpfs", store.c_str(), "tmpfs", 0, "size=512k,mode=0755") == 0;
  }
  ~FullStore() {
    if (mounted_) umount(store_.c_str());
  }
  bool mounted() const { return mounted_; }

 private:
  std::string store_;
  bool mounted_ = false;
};

// No file the user can read is ever called unreadable for a failure of the store.
void ExpectNoFileUnreadable(const JsonReport& report) {
  for (const auto& [path, line] : report.files) EXPECT_NE(line["status"], "unreadable") << path;
}

// A store that runs out of room is an error of the run that says so; the files whose
// protection did not fit are still to protect, and none is blamed for it.
TEST_F(VokTree, PosixFullStoreIsAnErrorOfTheRunNotOfTheFiles) {
  Write("video.bin", RandomBytes(20 << 20, 31));
  const FullStore store(At(".vok"));
  if (!store.mounted()) GTEST_SKIP() << "mounting a small file system needs root";
  const VokRun run = Vok({"protect", "--json"});
  EXPECT_EQ(run.exitCode, 1) << run.err;
  EXPECT_NE(run.err.find("No space left on device"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("video.bin"), std::string::npos) << run.err;
  const JsonReport report = ParseJsonLines(run.out);
  ExpectNoFileUnreadable(report);
  EXPECT_EQ(report.StatusOf("video.bin"), "new");
  EXPECT_EQ(report.files.at("video.bin").value("action", ""), "");
}

// A store or a folder that this user may not write in is an error of the run that says so,
// for a protection as for a repair, and no file is called unreadable for it.
TEST_F(VokTree, PosixStoreOrFolderNotWritableIsAnErrorOfTheRun) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not stop root";
  ProtectAll();
  Write("docs/added.bin", RandomBytes(100000, 41));
  chmod(At(".vok/tmp").c_str(), 0555);
  const VokRun protect = Vok({"protect", "--json"});
  chmod(At(".vok/tmp").c_str(), 0755);
  EXPECT_EQ(protect.exitCode, 1) << protect.err;
  EXPECT_NE(protect.err.find("Permission denied"), std::string::npos) << protect.err;
  ExpectNoFileUnreadable(ParseJsonLines(protect.out));
  EXPECT_EQ(ParseJsonLines(protect.out).StatusOf("docs/added.bin"), "new");

  ProtectAll();
  Rot("photos/2024/mid.bin", 1000, 3);
  EXPECT_EQ(VokJson({"scrub"}, 2).StatusOf("photos/2024/mid.bin"), "damaged");
  chmod(At("photos/2024").c_str(), 0555);
  const VokRun repair = Vok({"repair", "--json"});
  chmod(At("photos/2024").c_str(), 0755);
  // The damage left outranks the run's error in the exit code; the error still says why.
  EXPECT_EQ(repair.exitCode, 2) << repair.err;
  EXPECT_NE(repair.err.find("Permission denied"), std::string::npos) << repair.err;
  EXPECT_EQ(ParseJsonLines(repair.out).StatusOf("photos/2024/mid.bin"), "damaged");
}

TEST_F(VokTree, PosixSecondVokOnALockedStoreEndsAtOnce) {
  ProtectAll();
  const int lock = open(At(".vok/lock").c_str(), O_RDWR);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
  const VokRun run = Vok({"scrub"});
  close(lock);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("locked"), std::string::npos) << run.err;
  EXPECT_EQ(Vok({"scrub"}).exitCode, 0);
}

// On a snapshot or a write-protected disk the commands that only read go on with a warning
// and keep nothing; those that must write refuse. The tree is mounted read-only in a mount
// namespace of its own (a user namespace too, so that root is not needed).
TEST_F(VokTree, PosixReadOnlyStoreIsReadWithoutALock) {
  ProtectAll();
  Rot("docs/other.bin", 500);
  const std::vector<std::string> readOnlyMount = {
      "unshare", "-rm", "sh", "-c",
      "mount --bind -o ro \"$1\" \"$1\" 2>/dev/null || exit 125; shift; cd \"$0\" && exec \"$@\"", tree_.path(),
      tree_.path()};
  const auto readOnly = [&](const std::vector<std::string>& arguments) {
    return RunVok(tree_.path(), arguments, {}, -1, readOnlyMount);
  };
  const VokRun status = readOnly({"status"});
  if (status.exitCode == 125 || status.exitCode == 127) GTEST_SKIP() << "no read-only mount here: " << status.err;
  const std::string listing = ReadWholeFile(At(".vok/manifest.0")) + ReadWholeFile(At(".vok/manifest.1"));
  EXPECT_EQ(status.exitCode, 0) << status.out << status.err;
  EXPECT_NE(status.err.find("cannot be written"), std::string::npos) << status.err;
  const VokRun scrub = readOnly({"scrub", "--json"});
  EXPECT_EQ(scrub.exitCode, 2) << scrub.out << scrub.err;
  EXPECT_EQ(ParseJsonLines(scrub.out).StatusOf("docs/other.bin"), "damaged");
  const VokRun dryRun = readOnly({"repair", "--dry-run"});
  EXPECT_EQ(dryRun.exitCode, 2) << dryRun.out << dryRun.err;
  EXPECT_NE(dryRun.out.find("would repair"), std::string::npos) << dryRun.out;
  for (const auto& writing : {std::vector<std::string>{"protect"}, std::vector<std::string>{"repair"}}) {
    const VokRun refused = readOnly(writing);
    EXPECT_EQ(refused.exitCode, 1) << refused.out << refused.err;
    EXPECT_NE(refused.err.find("needs to write to it"), std::string::npos) << refused.err;
  }
  // Nothing of the runs was kept: the verdict of the scrub included.
  EXPECT_TRUE(ReadWholeFile(At(".vok/manifest.0")) + ReadWholeFile(At(".vok/manifest.1")) == listing);
  EXPECT_EQ(VokJson({"status"}, 0).StatusOf("docs/other.bin"), "intact");
}

// A store its group or everybody may write, or a store that is a link, is refused as git
// refuses a repository of dubious ownership, unless the user says to trust it.
TEST_F(VokTree, PosixStoreOthersMayWriteOrALinkIsNotTrusted) {
  ProtectAll();
  struct Doubt {
    const char* name;
    std::function<void()> make;
    std::function<void()> undo;
  };
  const ScratchDirectory elsewhere;
  const std::string moved = elsewhere / "store";
  const std::vector<Doubt> doubts = {
      {"group may write", [&] { chmod(At(".vok").c_str(), 0775); }, [&] { chmod(At(".vok").c_str(), 0755); }},
      {"others may write", [&] { chmod(At(".vok").c_str(), 0757); }, [&] { chmod(At(".vok").c_str(), 0755); }},
      {"a link",
       [&] {
         fs::rename(At(".vok"), moved);
         fs::create_directory_symlink(moved, At(".vok"));
       },
       [&] {
         fs::remove(At(".vok"));
         fs::rename(moved, At(".vok"));
       }},
  };
  for (const Doubt& doubt : doubts) {
    doubt.make();
    const VokRun refused = Vok({"scrub"});
    EXPECT_EQ(refused.exitCode, 1) << doubt.name << refused.out << refused.err;
    EXPECT_NE(refused.err.find("dubious ownership"), std::string::npos) << doubt.name << refused.err;
    EXPECT_NE(refused.err.find("--trust-store"), std::string::npos) << doubt.name << refused.err;
    const VokRun trusted = Vok({"scrub", "--trust-store"});
    EXPECT_EQ(trusted.exitCode, 0) << doubt.name << trusted.out << trusted.err;
    doubt.undo();
  }
  // A store vok makes is one it trusts, whatever the umask lets the group do.
  const mode_t before = umask(002);
  Write("fresh/file.bin", RandomBytes(5000, 9));
  const VokRun created = RunVok(At("fresh"), {"protect"});
  umask(before);
  EXPECT_EQ(created.exitCode, 0) << created.err;
  EXPECT_EQ(RunVok(At("fresh"), {"status"}).exitCode, 0);
}

// Run by root, vok refuses a store that another user owns unless told to trust it; trusted,
// every file it creates in that store is given to the store's owner.
TEST_F(VokTree, PosixStoreOfAnotherUserIsRefusedByRootUnlessTrusted) {
  if (geteuid() != 0) GTEST_SKIP() << "only root may give a store to another user";
  ProtectAll();
  constexpr uid_t kOtherUser = 12345;
  constexpr gid_t kOtherGroup = 12346;
  for (const auto& item : fs::recursive_directory_iterator(At(".vok"))) {
    ASSERT_EQ(lchown(item.path().c_str(), kOtherUser, kOtherGroup), 0);
  }
  ASSERT_EQ(lchown(At(".vok").c_str(), kOtherUser, kOtherGroup), 0);
  const VokRun refused = Vok({"status"});
  EXPECT_EQ(refused.exitCode, 1) << refused.out << refused.err;
  EXPECT_NE(refused.err.find("owned by uid 12345"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("dubious ownership"), std::string::npos) << refused.err;

  Write("docs/new.bin", RandomBytes(90000, 7));
  Rot("photos/big.bin", 4000);
  EXPECT_EQ(Vok({"protect", "--trust-store"}).exitCode, 0);
  const VokRun repaired = Vok({"repair", "--trust-store", "--backup-in-store"});
  EXPECT_EQ(repaired.exitCode, 0) << repaired.out << repaired.err;
  EXPECT_FALSE(fs::is_empty(At(".vok/damaged")));
  for (const auto& item : fs::recursive_directory_iterator(At(".vok"))) {
    struct stat status;
    ASSERT_EQ(lstat(item.path().c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, kOtherUser) << item.path();
    EXPECT_EQ(status.st_gid, kOtherGroup) << item.path();
  }
}

// Each manifest copy carries its own checksum: one damaged copy is passed over with a warning,
// two are an error until --rebuild-manifest, which brings rot back as damage, never as new.
TEST_F(VokTree, DamagedManifestCopies) {
  ProtectAll();
  ProtectAll();  // both copies written
  const auto damage = [&](const std::string& copy) {
    std::string bytes = ReadWholeFile(At(".vok/" + copy));
    bytes[bytes.size() / 2] ^= 1;
    WriteWholeFile(At(".vok/" + copy), bytes);
  };
  damage("manifest.0");
  // status saves nothing, so the damaged copy stays for the next step.
  const VokRun oneCopy = Vok({"status"});
  EXPECT_EQ(oneCopy.exitCode, 0) << oneCopy.out;
  EXPECT_NE(oneCopy.err.find("manifest.0 is damaged"), std::string::npos) << oneCopy.err;

  damage("manifest.1");
  Rot("photos/big.bin", 9000);
  const VokRun noCopy = Vok({"status"});
  EXPECT_EQ(noCopy.exitCode, 1);
  EXPECT_NE(noCopy.err.find("--rebuild-manifest"), std::string::npos) << noCopy.err;

  const JsonReport rebuilt = VokJson({"protect", "--rebuild-manifest"}, 2);
  EXPECT_EQ(rebuilt.StatusOf("photos/big.bin"), "damaged");
  EXPECT_EQ(rebuilt.StatusOf("docs/note.txt"), "intact");
  const VokRun after = Vok({"repair"});
  EXPECT_EQ(after.exitCode, 0) << after.out << after.err;
  EXPECT_EQ(after.err.find("damaged"), std::string::npos) << "both copies were rewritten";
}

// FNV-1a 64 in hex, the checksum that closes a manifest copy and each journal record.
std::string Fnv1a64Hex(const std::string& bytes) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char byte : bytes) {
    hash ^= static_cast<unsigned char>(byte);
    hash *= 0x100000001b3ULL;
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

// Paths a crafted store might name that lie outside the tree or inside its store.
const std::vector<std::string> kPathsOutsideTheTree = {
    "../../somewhere/file", "/etc/passwd", "docs/../../outside", "./docs/note.txt", "docs//note.txt",
    ".vok/manifest.0",      "docs/",       "%00"};

// A manifest copy whose checksum holds but whose entry names a path outside the tree, or
// segments whose ranges run past the largest size, is as damaged as one whose checksum
// fails: the other copy is used and nothing outside is looked at.
TEST_F(VokTree, CraftedManifestEntriesAreDamage) {
  ProtectAll();
  EXPECT_EQ(Vok({"scrub"}).exitCode, 0);  // saves its verdicts: both copies written, manifest.0 the newer
  const std::string good = ReadWholeFile(At(".vok/manifest.0"));
  const size_t firstEntry = good.find('\n') + 1;
  const std::string entryLine = good.substr(firstEntry, good.find('\n', firstEntry) + 1 - firstEntry);
  const std::string otherFields = entryLine.substr(entryLine.find('\t'));
  const uint64_t sequence = std::stoull(good.substr(good.find("sequence ") + 9));
  std::vector<std::string> craftedLines;
  for (const std::string& outside : kPathsOutsideTheTree) craftedLines.push_back(outside + otherFields);
  const std::string digest(32, 'a');
  craftedLines.push_back("docs/huge.bin\tf\t-9223372036854774809\t1\t1\t1\t420\t" + digest + "\t%\t12\t1\t0\t%\t0\t%\t" +
                         "p/aa/aaaaaaaaaaaaaaaa.vok:" + digest + ":0:9223372036854775807," +
                         "p/bb/bbbbbbbbbbbbbbbb.vok:" + digest + ":9223372036854775807:1000\n");
  for (const std::string& outside : craftedLines) {
    // The newer copy, made by hand, in the older copy's place.
    std::string body = "vok-manifest 1\tsequence " + std::to_string(sequence + 1) + "\tmode 12\n" +
                       good.substr(firstEntry, good.size() - 21 - firstEntry) + outside;
    WriteWholeFile(At(".vok/manifest.1"), body + "end " + Fnv1a64Hex(body) + "\n");
    const VokRun run = Vok({"status", "--json"});
    EXPECT_EQ(run.exitCode, 0) << outside << run.out << run.err;
    EXPECT_NE(run.err.find("manifest.1 is damaged"), std::string::npos) << outside << run.err;
    EXPECT_EQ(ParseJsonLines(run.out).files.size(), 5u) << outside << run.out;
  }
}

// A journal record whose checksum holds but whose path lies outside the tree is left out when
// the journal rebuilds the manifest: the protection stays with the file of the tree.
TEST_F(VokTree, JournalPathsOutsideTheTreeAreLeftOut) {
  ProtectAll();
  const std::string journal = ReadWholeFile(At(".vok/journal"));
  const std::string firstRecord = journal.substr(0, journal.find('\n'));
  const std::string path = firstRecord.substr(0, firstRecord.find('\t'));
  const std::string fields = firstRecord.substr(firstRecord.find('\t'), firstRecord.rfind('\t') - firstRecord.find('\t'));
  std::string crafted = journal;
  for (const std::string& outside : kPathsOutsideTheTree) {
    const std::string record = outside + fields;
    crafted += record + '\t' + Fnv1a64Hex(record) + '\n';
  }
  WriteWholeFile(At(".vok/journal"), crafted);
  fs::remove(At(".vok/manifest.0"));
  fs::remove(At(".vok/manifest.1"));
  const JsonReport report = VokJson({"status"}, 0);
  EXPECT_EQ(report.files.size(), 5u);
  EXPECT_EQ(report.StatusOf(path), "intact");
}

// The first protect writes both manifest copies: one damaged copy never stops a command.
TEST_F(VokTree, OneProtectLeavesTwoManifestCopies) {
  ProtectAll();
  for (const char* copy : {"manifest.0", "manifest.1"}) {
    const std::string saved = ReadWholeFile(At(std::string(".vok/") + copy));
    std::string bytes = saved;
    ASSERT_FALSE(bytes.empty()) << copy;
    bytes[bytes.size() / 2] ^= 1;
    WriteWholeFile(At(std::string(".vok/") + copy), bytes);
    const VokRun run = Vok({"status"});
    EXPECT_EQ(run.exitCode, 0) << copy << run.out << run.err;
    EXPECT_NE(run.err.find(std::string(copy) + " is damaged"), std::string::npos) << run.err;
    WriteWholeFile(At(std::string(".vok/") + copy), saved);
  }
}

// A journal deleted or damaged is reported, by status too, and rewritten by the next command
// that writes the store; after that nothing is reported.
TEST_F(VokTree, LostOrDamagedJournalIsReportedAndRewritten) {
  ProtectAll();
  // A rewritten journal holds one record per entry, not the history of the protect.
  fs::remove(At(".vok/journal"));
  ASSERT_EQ(Vok({"scrub"}).exitCode, 0);
  const std::string journal = ReadWholeFile(At(".vok/journal"));
  const std::map<std::string, std::function<void()>> losses = {
      {"deleted", [&] { fs::remove(At(".vok/journal")); }},
      {"damaged", [&] {
         std::string bytes = journal;
         bytes[journal.find('\n') + 3] ^= 1;
         WriteWholeFile(At(".vok/journal"), bytes);
       }}};
  for (const auto& [name, lose] : losses) {
    lose();
    const VokRun status = Vok({"status"});
    EXPECT_EQ(status.exitCode, 0) << name << status.err;
    EXPECT_NE(status.err.find("journal"), std::string::npos) << name << status.err;
    const VokRun scrub = Vok({"scrub"});
    EXPECT_EQ(scrub.exitCode, 0) << name << scrub.err;
    EXPECT_NE(scrub.err.find("rewritten"), std::string::npos) << name << scrub.err;
    EXPECT_EQ(ReadWholeFile(At(".vok/journal")).size(), journal.size()) << name;
    const VokRun after = Vok({"scrub"});
    EXPECT_EQ(after.exitCode, 0) << name;
    EXPECT_EQ(after.err, "") << name;
  }
}

// A rebuild says what it was built from, and what a manifest copy still holds is not lost
// with the journal: rot comes back as damaged, never as new.
TEST_F(VokTree, RebuildSaysWhatFromAndKeepsWhatTheCopiesHold) {
  ProtectAll();
  fs::remove(At(".vok/manifest.0"));
  fs::remove(At(".vok/manifest.1"));
  const JsonReport fromJournal = VokJson({"status"}, 0);
  EXPECT_EQ(fromJournal.files.size(), 5u);
  const VokRun told = Vok({"status"});
  EXPECT_NE(told.err.find("no copy of the manifest"), std::string::npos) << told.err;
  EXPECT_NE(told.err.find("journal"), std::string::npos) << told.err;
  ProtectAll();

  fs::remove(At(".vok/journal"));
  for (const char* copy : {"manifest.0", "manifest.1"}) {
    std::string bytes = ReadWholeFile(At(std::string(".vok/") + copy));
    bytes[3] ^= 1;  // the header: every entry line still reads
    WriteWholeFile(At(std::string(".vok/") + copy), bytes);
  }
  Rot("photos/big.bin", 9000);
  const VokRun rebuilt = Vok({"protect", "--rebuild-manifest", "--json"});
  EXPECT_EQ(rebuilt.exitCode, 2) << rebuilt.out << rebuilt.err;
  const JsonReport report = ParseJsonLines(rebuilt.out);
  EXPECT_EQ(report.StatusOf("photos/big.bin"), "damaged");
  for (const char* path : {"docs/note.txt", "docs/other.bin", "docs/fifth.bin", "photos/2024/mid.bin"})
    EXPECT_EQ(report.StatusOf(path), "intact") << path;
  EXPECT_NE(rebuilt.err.find("manifest still held"), std::string::npos) << rebuilt.err;
  EXPECT_TRUE(FileExists(At(".vok/journal")));
  ExpectRotFoundAndRepaired("docs/other.bin", ReadWholeFile(At("docs/other.bin")));

  // With neither manifest nor journal left, the store's protections are kept, not swept.
  const std::string kept = ProtectionOf("docs/other.bin");
  for (const char* name : {"manifest.0", "manifest.1", "journal"}) fs::remove(At(std::string(".vok/") + name));
  const VokRun bare = Vok({"protect"});
  EXPECT_NE(bare.err.find("no manifest and no journal"), std::string::npos) << bare.err;
  EXPECT_TRUE(FileExists(At(kept)));
}

// The paths of the complete records of a store's journal (names that need no escape).
std::vector<std::string> JournalPaths(const std::string& journal) {
  std::vector<std::string> paths;
  size_t start = 0;
  for (size_t end = journal.find('\n'); end != std::string::npos; start = end + 1, end = journal.find('\n', start))
    paths.push_back(journal.substr(start, journal.find('\t', start) - start));
  return paths;
}

// A protect killed at any moment keeps every protection its journal finished: no file whose
// "protected" line was printed, nor any the journal names, is new at the next status. Killed
// in a first run (saving as often as it can, as a long run does) and in a later one.
TEST_F(VokTree, KilledProtectKeepsWhatItBuilt) {
  const auto writeBatch = [&](const std::string& folder, int count) {
    for (int i = 0; i < count; ++i) Write(folder + "/" + std::to_string(i) + ".bin", RandomBytes(3000 + i, 500 + i));
  };
  const auto expectKept = [&](const VokRun& killed, const std::string& moment) {
    const JsonReport status = ParseJsonLines(Vok({"status", "--json"}).out);
    size_t start = 0;
    for (size_t end = killed.out.find('\n'); end != std::string::npos;
         start = end + 1, end = killed.out.find('\n', start)) {
      const std::string line = killed.out.substr(start, end - start);
      const std::string tail = ": protected";
      if (line.size() <= tail.size() || line.compare(line.size() - tail.size(), tail.size(), tail) != 0) continue;
      const std::string path = line.substr(line.rfind(' ', line.size() - tail.size()) + 1,
                                           line.size() - tail.size() - line.rfind(' ', line.size() - tail.size()) - 1);
      EXPECT_NE(status.StatusOf(path), "new") << moment << " printed " << path;
    }
    for (const auto& path : JournalPaths(ReadWholeFile(At(".vok/journal"))))
      EXPECT_NE(status.StatusOf(path), "new") << moment << " journal " << path;
  };
  writeBatch("first", 300);
  for (const int delay : {20, 60, 120, 200, 320, 500}) {
    // The killed run's store goes, whatever it left in it.
    std::error_code ignored;
    fs::remove_all(At(".vok"), ignored);
    const VokRun killed = RunVok(tree_.path(), {"protect", "-j", "2"}, {"VOK_SAVE_SECONDS=0"}, delay);
    expectKept(killed, "first run after " + std::to_string(delay) + " ms");
  }
  ProtectAll();
  for (const int delay : {20, 60, 120, 200, 320}) {
    writeBatch("later" + std::to_string(delay), 150);
    const VokRun killed = RunVok(tree_.path(), {"protect", "-j", "2"}, {}, delay);
    expectKept(killed, "later run after " + std::to_string(delay) + " ms");
  }
  EXPECT_EQ(Vok({"protect"}).exitCode, 0);
  EXPECT_EQ(Vok({"scrub"}).exitCode, 0);
}

// A run that meets the store locked waits its turn when asked, and only for the time it was given.
TEST_F(VokTree, PosixWaitForLockWaitsABoundedTime) {
  ProtectAll();
  const int lock = open(At(".vok/lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
  VokRun run = Vok({"scrub", "--wait-for-lock", "1s"});
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_NE(run.err.find("locked"), std::string::npos) << run.err;
  std::thread release([lock] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    close(lock);
  });
  run = Vok({"scrub", "--wait-for-lock", "10m"});
  release.join();
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
}

}  // namespace
