// vok end to end: the groups of parity across files that protect makes of the files it holds,
// read back from the store as the next run finds them: each place the manifest records is a
// slot of a group file that holds that content, whatever edits, later protects, kills and bad
// sectors came between.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "tool_runner.h"
#include "vok/manifest.h"
#include "vok/ranges/group_code.h"
#include "vok/ranges/group_file.h"
#include "vok_e2e_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A whole file in memory, as the group reader reads one.
class BytesFile final : public parity::Readable {
 public:
  explicit BytesFile(const std::string& bytes) : bytes_(bytes) {}
  int64_t ReadAt(int64_t offset, void* buffer, int64_t count) override {
    if (offset < 0 || count < 0) return -1;
    const auto size = static_cast<int64_t>(bytes_.size());
    count = std::max<int64_t>(0, std::min(count, size - offset));
    if (count > 0) std::memcpy(buffer, bytes_.data() + offset, static_cast<size_t>(count));
    return count;
  }

 private:
  const std::string& bytes_;
};

std::string HexOf(const std::array<uint8_t, 16>& digest) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const uint8_t byte : digest) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return hex;
}

// A tree whose store is read back below the command line: its manifest's places and the
// group files they name.
class VokTreeLayer : public VokTree {
 protected:
  // The manifest's entries as the last save left them.
  std::map<std::string, ManifestEntry> Entries() {
    const ManifestLoad load = LoadManifest(At(".vok"));
    EXPECT_TRUE(load.ok) << load.error;
    return load.manifest.entries;
  }

  // The group of each path that has one.
  std::map<std::string, uint64_t> GroupsByPath() {
    std::map<std::string, uint64_t> groups;
    for (const auto& [path, entry] : Entries()) {
      if (entry.groupNumber != 0) groups[path] = entry.groupNumber;
    }
    return groups;
  }

  // The group files in the store, by number.
  std::set<uint64_t> GroupFiles() {
    std::set<uint64_t> numbers;
    if (!fs::exists(At(".vok/g"))) return numbers;
    for (const auto& item : fs::recursive_directory_iterator(At(".vok/g"))) {
      if (!item.is_regular_file()) continue;
      const uint64_t number = GroupNumberOfName(item.path().lexically_relative(At(".vok")).string());
      EXPECT_NE(number, 0u) << "not a group file's name: " << item.path();
      numbers.insert(number);
    }
    return numbers;
  }

  // The table of group `number`, read and checked from its file.
  GroupTable TableOf(uint64_t number) {
    const std::string bytes = ReadWholeFile(At(".vok/" + GroupFileName(number)));
    BytesFile file(bytes);
    GroupTable table;
    std::string error;
    EXPECT_TRUE(LoadGroupHead(file, static_cast<int64_t>(bytes.size()), table, error)) << GroupFileName(number) << ": " << error;
    return table;
  }

  // Every place recorded names a group file whose slot holds that entry's content, and every
  // regular file with content that the store holds has one, but those `unplaced` (a missing
  // file keeps the one it had: its content is what the group brings back).
  void ExpectEveryPlaceHoldsItsContent(const std::set<std::string>& unplaced = {}) {
    for (const auto& [path, entry] : Entries()) {
      SCOPED_TRACE(path);
      if (entry.isSymlink || entry.size == 0 || unplaced.count(path)) {
        EXPECT_EQ(entry.groupNumber, 0u);
        continue;
      }
      if (entry.missing && entry.groupNumber == 0) continue;
      ASSERT_NE(entry.groupNumber, 0u);
      ASSERT_TRUE(fs::exists(At(".vok/" + GroupFileName(entry.groupNumber))));
      const GroupTable table = TableOf(entry.groupNumber);
      EXPECT_EQ(table.dataSlots(), 32u);
      EXPECT_EQ(table.parityMembers, 2u);
      ASSERT_LT(entry.groupSlot, table.dataSlots());
      const GroupSlot& slot = table.slots[entry.groupSlot];
      EXPECT_EQ(slot.state, SlotState::kCurrent);
      EXPECT_EQ(slot.length, entry.size);
      EXPECT_EQ(HexOf(slot.digest), std::string(entry.digest));
    }
  }

  // The parity of group `number` is the code of the tree's files named into its slots now.
  void ExpectParityOfItsMembers(uint64_t number) {
    SCOPED_TRACE(GroupFileName(number));
    const GroupTable table = TableOf(number);
    const auto code = GroupCode::Make(table.dataSlots(), table.parityMembers);
    ASSERT_TRUE(code);
    const auto length = static_cast<size_t>(table.ParityLength());
    std::vector<Bytes> expected(table.parityMembers, Bytes(length));
    std::vector<std::span<uint8_t>> expectedWindows(expected.begin(), expected.end());
    for (const auto& [path, entry] : Entries()) {
      if (entry.groupNumber != number) continue;
      const std::string content = ReadWholeFile(At(path));
      const Bytes bytes(content.begin(), content.end());
      ASSERT_EQ(code->Add(entry.groupSlot, bytes, expectedWindows), GroupStatus::kDone);
    }
    const std::string file = ReadWholeFile(At(".vok/" + GroupFileName(number)));
    BytesFile source(file);
    std::vector<Bytes> stored(table.parityMembers, Bytes(length));
    std::vector<std::span<uint8_t>> storedWindows(stored.begin(), stored.end());
    std::vector<bool> sound;
    std::string error;
    ASSERT_TRUE(ReadParityWindow(source, table, 0, storedWindows, sound, error)) << error;
    EXPECT_EQ(std::count(sound.begin(), sound.end(), false), 0);
    EXPECT_TRUE(stored == expected) << "the parity is not that of the members' bytes";
  }

  // Scrub finds every file intact and status has nothing to report.
  void ExpectStoreSound() {
    const VokRun scrub = Vok({"scrub"});
    EXPECT_EQ(scrub.exitCode, 0) << scrub.out << scrub.err;
    const VokRun status = Vok({"status"});
    EXPECT_EQ(status.exitCode, 0) << status.out << status.err;
  }

  // Rewrites both manifest copies as the format before places were recorded: header version
  // 2, entry lines without their twenty-first field.
  void ForgetPlaces() {
    for (const char* name : {"manifest.0", "manifest.1"}) {
      const std::string text = ReadWholeFile(At(std::string(".vok/") + name));
      std::string body;
      for (size_t start = 0; start < text.size();) {
        const size_t end = text.find('\n', start);
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.rfind("end ", 0) == 0) break;
        std::vector<std::string> fields = SplitTabs(line);
        if (fields.size() == 21) fields.resize(20);
        if (fields[0] == "vok-manifest 3") fields[0] = "vok-manifest 2";
        std::string joined;
        for (const auto& field : fields) joined += (joined.empty() ? "" : "\t") + field;
        body += joined + "\n";
      }
      char hash[17];
      std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(Fnv1a64(body)));
      WriteWholeFile(At(std::string(".vok/") + name), body + "end " + hash + "\n");
    }
  }
};

// After a protect every file with content has a place (an empty file and a link none), its
// group's table records the file's length and digest in that slot, and the group's parity is
// the code of the files' bytes (big.bin alone spans many windows of the write).
TEST_F(VokTreeLayer, EveryFileHeldHasAPlaceThatHoldsItsContent) {
  Write("docs/empty", "");
  // Wine shows a link as the file it leads to.
  if (!kVokOfWindows) fs::create_symlink("note.txt", At("docs/link"));
  ProtectAll();
  ExpectEveryPlaceHoldsItsContent();
  const auto groups = GroupsByPath();
  EXPECT_EQ(groups.size(), 5u);
  const std::set<uint64_t> named = [&] {
    std::set<uint64_t> numbers;
    for (const auto& [path, number] : groups) numbers.insert(number);
    return numbers;
  }();
  EXPECT_EQ(named, GroupFiles()) << "a group file no entry names";
  for (const uint64_t number : named) ExpectParityOfItsMembers(number);
  ExpectStoreSound();
}

// The shape --groups gives is the store's from then on: its later groups take it without being
// told, and the manifest's header records it; the groups made before keep theirs.
TEST_F(VokTreeLayer, TheStoreKeepsTheShapeItWasGiven) {
  ASSERT_EQ(Vok({"protect", "--groups", "8+3"}).exitCode, 0);
  const std::set<uint64_t> first = GroupFiles();
  for (const uint64_t number : first) {
    EXPECT_EQ(TableOf(number).dataSlots(), 8u);
    EXPECT_EQ(TableOf(number).parityMembers, 3u);
  }
  const auto shape = [&] {
    const ManifestLoad load = LoadManifest(At(".vok"));
    return std::pair{load.manifest.groupDataSlots, load.manifest.groupParityMembers};
  };
  EXPECT_EQ(shape(), (std::pair{8u, 3u}));
  Write("docs/later.bin", RandomBytes(5000, 21));
  ProtectAll();
  const uint64_t later = Entries().at("docs/later.bin").groupNumber;
  EXPECT_EQ(first.count(later), 0u);
  EXPECT_EQ(TableOf(later).dataSlots(), 8u);
  EXPECT_EQ(TableOf(later).parityMembers, 3u);
  ASSERT_EQ(Vok({"protect", "--groups", "16+4"}).exitCode, 0);
  for (const uint64_t number : first) EXPECT_EQ(TableOf(number).parityMembers, 3u) << "a group made before";
  EXPECT_EQ(shape(), (std::pair{16u, 4u}));
  ExpectStoreSound();
}

// Files added later join a group of the store whose longest member is at least their size and
// at most twice it, in a slot left empty, where it holds nothing of their folder; the rest get
// new groups. The group's new version holds the old members' parity and the new ones'.
TEST_F(VokTreeLayer, LaterFilesJoinTheGroupsOfTheirSizes) {
  // Only files of about one size: the fixture's larger ones would share their group.
  fs::remove_all(At("photos"));
  fs::remove_all(At("docs"));
  for (int i = 0; i < 10; ++i) Write("in" + std::to_string(i) + "/f", RandomBytes(1000, 70 + static_cast<unsigned>(i)));
  ProtectAll();
  const auto first = GroupsByPath();
  const uint64_t group = first.at("in0/f");
  ASSERT_EQ(first.at("in9/f"), group);
  for (int i = 10; i < 13; ++i) Write("in" + std::to_string(i) + "/f", RandomBytes(900, 70 + static_cast<unsigned>(i)));
  Write("in0/g", RandomBytes(950, 90));   // its folder is in the group already
  Write("in20/tiny", RandomBytes(100, 91));  // far smaller than the group's members
  ProtectAll();
  const auto later = GroupsByPath();
  for (const auto& [path, number] : first) EXPECT_EQ(later.at(path), number) << path << " moved to another group";
  for (int i = 10; i < 13; ++i) EXPECT_EQ(later.at("in" + std::to_string(i) + "/f"), group);
  EXPECT_NE(later.at("in0/g"), group);
  EXPECT_NE(later.at("in20/tiny"), group);
  ExpectEveryPlaceHoldsItsContent();
  ExpectParityOfItsMembers(group);
  // One of the first members and one of the later ones lost whole come back from the group.
  const std::string old = ReadWholeFile(At("in3/f"));
  const std::string joined = ReadWholeFile(At("in11/f"));
  fs::remove(At("in3/f"));
  fs::remove(At("in11/f"));
  EXPECT_EQ(VokJson({"restore", "in3/f", "in11/f"}, 0).StatusOf("in11/f"), "restored");
  EXPECT_EQ(ReadWholeFile(At("in3/f")), old);
  EXPECT_EQ(ReadWholeFile(At("in11/f")), joined);
  ExpectStoreSound();
}

// A join killed after its group's new version is in place, before the new members are
// recorded, leaves the old members' places sound (the new version holds their parity too)
// and the next protect records the new files in other slots or groups.
TEST_F(VokTreeLayer, AKilledJoinLeavesTheOldMembersSound) {
  if (kVokOfWindows) GTEST_SKIP() << "the hook's command is a POSIX shell's";
  fs::remove_all(At("photos"));
  fs::remove_all(At("docs"));
  for (int i = 0; i < 6; ++i) Write("in" + std::to_string(i) + "/f", RandomBytes(1000, 80 + static_cast<unsigned>(i)));
  ProtectAll();
  const uint64_t group = GroupsByPath().at("in0/f");
  Write("in7/f", RandomBytes(1000, 99));
  const VokRun killed = Vok({"protect"}, {"VOK_TEST_REPAIR_HOOK=groups-written:kill -9 $PPID"});
  ASSERT_EQ(killed.exitCode, -1) << "not killed: " << killed.out << killed.err;
  EXPECT_EQ(TableOf(group).slots[6].state, SlotState::kCurrent) << "the join was not written";
  const std::string old = ReadWholeFile(At("in2/f"));
  fs::remove(At("in2/f"));
  EXPECT_EQ(VokJson({"restore", "in2/f"}, 0).StatusOf("in2/f"), "restored");
  EXPECT_EQ(ReadWholeFile(At("in2/f")), old);
  ProtectAll();
  ASSERT_EQ(GroupsByPath().count("in7/f"), 1u);
  ExpectEveryPlaceHoldsItsContent();
  ExpectStoreSound();
}

// A folder of more files than a group holds gives each group no more of them than the tree
// forces: the loss of the folder costs each group few members.
TEST_F(VokTreeLayer, MembersOfOneFolderAreSpreadOverGroups) {
  for (int i = 0; i < 40; ++i) {
    Write("many/f" + std::to_string(i), RandomBytes(3000 + 97 * static_cast<size_t>(i), 100 + static_cast<unsigned>(i)));
    Write("more/g" + std::to_string(i), RandomBytes(3100 + 89 * static_cast<size_t>(i), 200 + static_cast<unsigned>(i)));
  }
  ProtectAll();
  ExpectEveryPlaceHoldsItsContent();
  const auto groups = GroupsByPath();
  ASSERT_EQ(groups.size(), 85u);
  const size_t least = (groups.size() + 31) / 32;
  std::map<uint64_t, std::map<std::string, size_t>> held;
  for (const auto& [path, number] : groups) ++held[number][fs::path(path).parent_path().string()];
  EXPECT_GE(held.size(), least);
  std::map<std::string, std::set<uint64_t>> groupsOfFolder;
  for (const auto& [number, folders] : held) {
    for (const auto& [folder, count] : folders) {
      groupsOfFolder[folder].insert(number);
      const size_t members = folder == "many" || folder == "more" ? 40 : folder == "docs" ? 3 : 1;
      EXPECT_LE(count, (members + least - 1) / least) << folder << " in group " << number;
    }
  }
  EXPECT_GE(groupsOfFolder["many"].size(), least);
  EXPECT_GE(groupsOfFolder["docs"].size(), 3u) << "three files of a folder, three groups to spare";
}

// An edited file gets a new place at the next protect; its old group stays while other
// entries name it, and goes with the last of them. A file protected by a later protect joins
// a new group, and no place given before moves.
TEST_F(VokTreeLayer, EditsAndLaterProtectsGiveNewPlacesAndOldGroupsStayWhileNamed) {
  ProtectAll();
  const auto first = GroupsByPath();
  const uint64_t old = first.at("docs/other.bin");
  const uint8_t slotOfFifth = Entries().at("docs/fifth.bin").groupSlot;
  Write("docs/other.bin", RandomBytes(210000, 30));
  ProtectAll();
  auto now = GroupsByPath();
  ASSERT_EQ(now.count("docs/other.bin"), 1u);
  EXPECT_NE(now.at("docs/other.bin"), old);
  EXPECT_TRUE(fs::exists(At(".vok/" + GroupFileName(old)))) << "other members still name it";
  ExpectEveryPlaceHoldsItsContent();

  Write("later/new.bin", RandomBytes(50000, 31));
  ProtectAll();
  const auto later = GroupsByPath();
  ASSERT_EQ(later.count("later/new.bin"), 1u);
  for (const auto& [path, number] : now) {
    EXPECT_EQ(later.at(path), number) << path;
    EXPECT_NE(later.at("later/new.bin"), number) << "joined the group of " << path;
  }
  ExpectEveryPlaceHoldsItsContent();
  ExpectParityOfItsMembers(later.at("later/new.bin"));

  // A moved file keeps its place, a missing one too until it is pruned.
  fs::rename(At("docs/fifth.bin"), At("docs/renamed.bin"));
  fs::remove(At("photos/2024/mid.bin"));
  const VokRun missing = Vok({"protect"});
  ASSERT_EQ(missing.exitCode, 4) << "a missing file still needs a protect: " << missing.out << missing.err;
  auto moved = GroupsByPath();
  EXPECT_EQ(moved.at("docs/renamed.bin"), first.at("docs/fifth.bin"));
  EXPECT_EQ(Entries().at("docs/renamed.bin").groupSlot, slotOfFifth);
  EXPECT_EQ(moved.at("photos/2024/mid.bin"), old);
  ExpectEveryPlaceHoldsItsContent();
  const VokRun prune = Vok({"protect", "--prune"});
  ASSERT_EQ(prune.exitCode, 0) << prune.out << prune.err;

  // Every other member of the old group edited: nothing names it any more.
  unsigned seed = 40;
  for (const auto& [path, number] : GroupsByPath()) {
    if (number != old) continue;
    Write(path, RandomBytes(1000 + seed, seed));
    ++seed;
  }
  ASSERT_GE(seed, 42u);
  ProtectAll();
  EXPECT_FALSE(fs::exists(At(".vok/" + GroupFileName(old))));
  ExpectEveryPlaceHoldsItsContent();
  ExpectStoreSound();
}

// Rot taken as the new truth (--accept) is protected as that content, and joins a group in
// the same run: its old place holds the content before the rot.
TEST_F(VokTreeLayer, AcceptedContentGetsAPlaceAtOnce) {
  ProtectAll();
  const uint64_t old = GroupsByPath().at("docs/other.bin");
  Rot("docs/other.bin", 5000, 4);
  ASSERT_EQ(Vok({"scrub"}).exitCode, 2);
  const VokRun accepted = Vok({"protect", "--accept", "docs/other.bin"});
  ASSERT_EQ(accepted.exitCode, 0) << accepted.out << accepted.err;
  const auto groups = GroupsByPath();
  ASSERT_EQ(groups.count("docs/other.bin"), 1u);
  EXPECT_NE(groups.at("docs/other.bin"), old);
  ExpectEveryPlaceHoldsItsContent();
  ExpectStoreSound();
}

// A group file no entry names (as a killed run leaves one) is removed by the next protect of
// the whole tree, not by a protect of a part of it; the groups named stay.
TEST_F(VokTreeLayer, AnUnnamedGroupGoesAtTheNextProtectOfTheWholeTree) {
  ProtectAll();
  const std::set<uint64_t> named = GroupFiles();
  ASSERT_EQ(named.size(), 1u);
  const uint64_t stray = 0xfe00000000000123ULL;
  fs::create_directories(fs::path(At(".vok/" + GroupFileName(stray))).parent_path());
  fs::copy_file(At(".vok/" + GroupFileName(*named.begin())), At(".vok/" + GroupFileName(stray)));
  Write("docs/added.bin", RandomBytes(70000, 50));
  const VokRun part = Vok({"protect", "docs"});
  ASSERT_EQ(part.exitCode, 0) << part.out << part.err;
  EXPECT_TRUE(fs::exists(At(".vok/" + GroupFileName(stray))));
  ProtectAll();
  EXPECT_FALSE(fs::exists(At(".vok/" + GroupFileName(stray))));
  EXPECT_TRUE(fs::exists(At(".vok/" + GroupFileName(*named.begin()))));
  ExpectEveryPlaceHoldsItsContent();
  ExpectStoreSound();
}

// A manifest is data whoever may write the tree can have written: an entry whose recorded
// digest is no digest at all is a content no read has, so the file gets no place, and the
// protect neither stops nor fails.
TEST_F(VokTreeLayer, ARecordedDigestThatIsNoDigestGetsNoPlace) {
  ProtectAll();
  DropGroupOf("docs/other.bin");
  ManifestLoad load = LoadManifest(At(".vok"));
  load.manifest.entries.at("docs/other.bin").digest = std::string(32, 'z');
  std::string error;
  ASSERT_TRUE(SaveManifest(At(".vok"), load.manifest, error)) << error;
  const VokRun run = Vok({"protect"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(GroupsByPath().count("docs/other.bin"), 0u);
  ExpectEveryPlaceHoldsItsContent({"docs/other.bin"});
}

// The journal keeps the places: rewritten from the manifest, then the only record left, it
// gives each entry its place back.
TEST_F(VokTreeLayer, AManifestRebuiltFromTheJournalKeepsThePlaces) {
  ProtectAll();
  std::map<std::string, std::string> places;
  for (const auto& [path, entry] : Entries()) places[path] = GroupPlaceText(entry.groupNumber, entry.groupSlot);
  fs::remove(At(".vok/journal"));
  ASSERT_EQ(Vok({"scrub"}).exitCode, 0);
  fs::remove(At(".vok/manifest.0"));
  fs::remove(At(".vok/manifest.1"));
  const VokRun rebuilt = Vok({"protect"});
  EXPECT_EQ(rebuilt.exitCode, 0) << rebuilt.out << rebuilt.err;
  std::map<std::string, std::string> now;
  for (const auto& [path, entry] : Entries()) now[path] = GroupPlaceText(entry.groupNumber, entry.groupSlot);
  EXPECT_EQ(now, places);
  ExpectEveryPlaceHoldsItsContent();
  ExpectStoreSound();
}

// A protect killed with its new group written, before or after its places are journaled, and
// before the manifest is saved. The next protect takes the places over from the journal, or,
// where none was journaled or the group named is gone since, makes a new group; the group
// nobody names is removed, and no place names a group that lacks its member.
struct KilledProtect {
  const char* name;
  const char* moment;  // of VOK_TEST_REPAIR_HOOK
  bool groupLost;      // the killed run's group file deleted before the next run
  bool placesTaken;    // the next run keeps the places the killed run journaled
};

void PrintTo(const KilledProtect& killed, std::ostream* out) { *out << killed.name; }

class VokTreeLayerKilled : public VokTreeLayer, public ::testing::WithParamInterface<KilledProtect> {};

TEST_P(VokTreeLayerKilled, LeavesNoPlaceInAGroupThatLacksItsMember) {
  if (kVokOfWindows) GTEST_SKIP() << "the hook's command is a POSIX shell's";
  const KilledProtect& kill = GetParam();
  ProtectAll();
  const std::set<uint64_t> before = GroupFiles();
  for (int i = 0; i < 3; ++i) {
    Write("new/f" + std::to_string(i), RandomBytes(20000 + 1000 * static_cast<size_t>(i), 60 + static_cast<unsigned>(i)));
  }
  const VokRun killed = Vok({"protect"}, {std::string("VOK_TEST_REPAIR_HOOK=") + kill.moment + ":kill -9 $PPID"});
  ASSERT_EQ(killed.exitCode, -1) << "not killed: " << killed.out << killed.err;
  std::set<uint64_t> written;
  for (const uint64_t number : GroupFiles()) {
    if (!before.count(number)) written.insert(number);
  }
  ASSERT_EQ(written.size(), 1u);
  const uint64_t group = *written.begin();
  EXPECT_EQ(GroupsByPath().count("new/f0"), 0u) << "the manifest was saved before the kill";
  if (kill.groupLost) fs::remove(At(".vok/" + GroupFileName(group)));

  ProtectAll();
  const auto groups = GroupsByPath();
  for (int i = 0; i < 3; ++i) {
    const std::string path = "new/f" + std::to_string(i);
    ASSERT_EQ(groups.count(path), 1u) << path;
    EXPECT_EQ(groups.at(path) == group, kill.placesTaken) << path;
  }
  EXPECT_EQ(fs::exists(At(".vok/" + GroupFileName(group))), kill.placesTaken);
  ExpectEveryPlaceHoldsItsContent();
  ExpectParityOfItsMembers(groups.at("new/f0"));
  ExpectStoreSound();
}

INSTANTIATE_TEST_SUITE_P(Moments, VokTreeLayerKilled,
                         ::testing::Values(KilledProtect{"BeforeThePlacesAreJournaled", "groups-written", false, false},
                                           KilledProtect{"AfterThePlacesAreJournaled", "groups-joined", false, true},
                                           KilledProtect{"AfterThePlacesAreJournaledGroupLost", "groups-joined", true, false}),
                         CaseName<KilledProtect>);

// A file held as recorded but whose read for its group fails (a bad sector) or gives other
// bytes than recorded (a flaky one) gets no place; the others of its group do, and it joins
// once it reads as recorded. The places are forgotten first, as a store of the format before
// them has none, so that the protect reads the files for their groups alone.
class VokTreeLayerBadReads : public VokTreeLayer, public ::testing::WithParamInterface<bool> {};

TEST_P(VokTreeLayerBadReads, AMemberThatDoesNotReadAsRecordedGetsNoPlace) {
  if (kVokOfWindows) GTEST_SKIP() << "the shim is preloaded into a POSIX vok";
  const bool flaky = GetParam();
  ProtectAll();
  const std::set<uint64_t> first = GroupFiles();
  ForgetPlaces();
  ASSERT_TRUE(GroupsByPath().empty());
  const ScratchDirectory healed;
  const VokRun run = Vok({"protect"}, BadSectorEnvironment(At("docs/other.bin"), {{8192, 4096}}, flaky, healed / "healed"));
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  const auto groups = GroupsByPath();
  EXPECT_EQ(groups.count("docs/other.bin"), 0u);
  EXPECT_EQ(groups.size(), 4u);
  for (const auto& [path, number] : groups) EXPECT_EQ(first.count(number), 0u) << path << " in a forgotten group";
  for (const uint64_t number : first) EXPECT_FALSE(fs::exists(At(".vok/" + GroupFileName(number)))) << "nothing names it";
  ExpectEveryPlaceHoldsItsContent({"docs/other.bin"});

  ProtectAll();
  EXPECT_EQ(GroupsByPath().count("docs/other.bin"), 1u);
  ExpectEveryPlaceHoldsItsContent();
  ExpectStoreSound();
}

INSTANTIATE_TEST_SUITE_P(Reads, VokTreeLayerBadReads, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return std::string(param.param ? "Flaky" : "Unreadable");
                         });

}  // namespace
