// vok's store below the command line: the manifest's two copies, the journal of protections
// built, the undo journal of a repair in place and the class table, each read back the way
// the next run reads it, from whatever a kill, a bad disk or a hand in the store left there.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "platform/atomic_replace.h"
#include "platform/tree_access.h"
#include "platform/tree_walk.h"
#include "tool_runner.h"
#include "vok/classes.h"
#include "vok/ranges/digest.h"
#include "vok/ranges/job_files.h"
#include "vok/manifest.h"
#include "vok/store.h"
#include "vok/undo.h"

namespace fs = std::filesystem;

namespace {

std::string Hex64(uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

// The name of a case of a table, for the test's name.
template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& param) {
  return param.param.name;
}

// A copy of the manifest as vok closes one: the body, then its checksum line.
std::string ClosedCopy(const std::string& body) { return body + "end " + Hex64(Fnv1a64(body)) + "\n"; }

// An entry line of a manifest copy, every field well formed but perhaps the path, given as
// its escaped field.
std::string EntryLine(const std::string& pathField) {
  return pathField + "\tf\t5\t1000\t1\t2\t420\t0123456789abcdef0123456789abcdef\tp/ab/ab00000000000001.vok"
                     "\t12\t100\t0\t%\t0\t%\n";
}

// A store folder in a scratch tree, made as vok makes it.
class StoreFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(CreateStoreFolders(store_, error)) << error;
  }

  std::string CopyPath(int copy) const { return store_.InStore("manifest." + std::to_string(copy)); }

  ScratchDirectory dir_;
  StorePaths store_{dir_.path(), dir_.path() + "/.vok"};
};

// Every field of an entry as one line, so that a difference shows which field it is.
std::string Described(const std::string& path, const ManifestEntry& entry) {
  std::ostringstream text;
  text << path << " size=" << entry.size << " modified=" << entry.modifiedNs << " protectedAt=" << entry.protectedAt
       << " checkedAt=" << entry.checkedAt << " device=" << entry.device << " inode=" << entry.inode
       << " protection=" << entry.protection.Text() << " link=" << std::string(entry.linkTarget) << " verdict=" << entry.verdict
       << " digest=" << std::string(entry.digest) << " mode=" << entry.mode << " protectionMode=" << entry.protectionMode
       << " symlink=" << entry.isSymlink << " missing=" << entry.missing
       << " segments=" << (entry.segments ? SegmentListText(*entry.segments) : "none")
       << " previous=" << (entry.previous ? entry.PreviousText() : "none") << " redundancy=" << entry.redundancy
       << " owner=" << (entry.ownerKnown ? std::to_string(entry.owner) + ":" + std::to_string(entry.group) : "none")
       << " place=" << GroupPlaceText(entry.groupNumber, entry.groupSlot);
  return text.str();
}

// The entries and the folders, a line each.
std::vector<std::string> DescribedEntries(const Manifest& manifest) {
  std::vector<std::string> lines;
  for (const auto& [path, entry] : manifest.entries) lines.push_back(Described(path, entry));
  for (const auto& [path, folder] : manifest.folders) {
    lines.push_back("folder " + path + " mode=" + std::to_string(folder.mode) + " modified=" +
                    std::to_string(folder.modifiedNs) + " owner=" +
                    (folder.ownerKnown ? std::to_string(folder.owner) + ":" + std::to_string(folder.group) : "none"));
  }
  for (const auto& [name, first] : manifest.otherNames) lines.push_back("name " + name + " of " + first);
  return lines;
}

ProtectionName VokFileName(uint64_t number) {
  char text[40];
  std::snprintf(text, sizeof text, "p/%02llx/%016llx.vok", static_cast<unsigned long long>(number >> 56),
                static_cast<unsigned long long>(number));
  return ProtectionName(text);
}

// A manifest with something in every field a save writes, in entries of every shape.
Manifest FullManifest() {
  Manifest manifest;
  manifest.storeMode = 6;
  manifest.journalLength = 123456789012;
  manifest.crossFileSystems = true;
  manifest.defaultRedundancy = 250;

  ManifestEntry plain;
  plain.size = 5000;
  plain.modifiedNs = -1234567890123;  // before 1970: times are signed
  plain.protectedAt = 1700000000;
  plain.checkedAt = 1700000500;
  plain.device = 0xfedcba9876543210ULL;  // above the signed range
  plain.inode = 0x8000000000000001ULL;
  plain.protection = VokFileName(0xab00000000000001ULL);
  plain.verdict = ClassWord(FileClass::Damaged);
  plain.digest = std::string("0123456789abcdef0123456789abcdef");
  plain.mode = 0100640;
  plain.protectionMode = 6;
  plain.missing = true;
  plain.ownerKnown = true;
  plain.owner = 4294967295u;  // the largest id
  plain.group = 0;
  // A place with an owner known, at the last slot and the largest number.
  plain.groupNumber = UINT64_MAX;
  plain.groupSlot = 253;
  manifest.entries["dir/plain file"] = plain;

  ManifestEntry copy;
  copy.size = 3;
  copy.protection = ProtectionName("c/01/0100000000000002.copy");
  copy.verdict = ClassWord(FileClass::BeyondRepair);
  copy.digest = std::string("ffffffffffffffffffffffffffffffff");
  // A place alone: no parity, no owner, no previous protections, so every field before it
  // is written only for it.
  copy.groupNumber = 1;
  copy.groupSlot = 0;
  // Bytes that would break a line or a field if they were written as they are.
  manifest.entries["odd\tname%with\nbreaks \x7f"] = copy;

  ManifestEntry link;
  link.isSymlink = true;
  link.linkTarget = std::string("../target with\ttab%and\nnewline");
  link.ownerKnown = true;
  link.owner = 1000;
  link.group = 100;
  manifest.entries["link"] = link;

  ManifestEntry large;
  large.size = 5 + 7 + 11;
  large.digest = std::string("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
  large.protectionMode = 12;
  large.segments = std::make_shared<const std::vector<SegmentRecord>>(std::vector<SegmentRecord>{
      {VokFileName(0x1000000000000001ULL), std::string("11111111111111111111111111111111"), 0, 5},
      {VokFileName(0x2000000000000002ULL), std::string("22222222222222222222222222222222"), 5, 7},
      {ProtectionName("c/30/3000000000000003.copy"), std::string("33333333333333333333333333333333"), 12, 11}});
  large.previous = std::make_shared<const std::vector<ProtectionName>>(
      std::vector<ProtectionName>{VokFileName(0x4000000000000004ULL)});
  manifest.entries["large"] = large;

  // Previous protections without segments: the segments' field is there, empty.
  ManifestEntry shrunk;
  shrunk.size = 10;
  shrunk.protection = VokFileName(0x5000000000000005ULL);
  shrunk.previous = std::make_shared<const std::vector<ProtectionName>>(std::vector<ProtectionName>{
      VokFileName(0x6000000000000006ULL), ProtectionName("c/70/7000000000000007.copy")});
  manifest.entries["shrunk"] = shrunk;

  // Parity without segments or previous protections: both fields are there, empty.
  ManifestEntry withParity;
  withParity.size = 1 << 20;
  withParity.protection = VokFileName(0x8000000000000008ULL);
  withParity.protectionMode = 12;
  withParity.redundancy = 300;
  manifest.entries["with parity"] = withParity;

  // Folders with and without an owner, one before 1970, one whose name needs escaping.
  manifest.folders["dir"] = {.modifiedNs = 1700000000123456789, .mode = 0755, .owner = 0, .group = 0, .ownerKnown = true};
  manifest.folders["dir/odd\tfolder %"] = {.modifiedNs = -5, .mode = 07777, .owner = 0, .group = 0, .ownerKnown = false};
  manifest.folders["gone"] = {.modifiedNs = 0, .mode = 0, .owner = 12, .group = 4294967295u, .ownerKnown = true};
  manifest.otherNames["dir/second name"] = "dir/plain file";
  manifest.otherNames["z\tthird"] = "dir/plain file";
  return manifest;
}

TEST_F(StoreFolder, ManifestKeepsEveryFieldInBothCopies) {
  Manifest saved = FullManifest();
  std::string error;
  ASSERT_TRUE(SaveManifest(store_.folder, saved, error)) << error;

  const ManifestLoad load = LoadManifest(store_.folder);
  ASSERT_TRUE(load.ok) << load.error;
  EXPECT_FALSE(load.fresh);
  EXPECT_TRUE(load.warnings.empty());
  EXPECT_EQ(load.manifest.sequence, saved.sequence);
  EXPECT_EQ(load.manifest.storeMode, 6);
  EXPECT_EQ(load.manifest.journalLength, 123456789012);
  EXPECT_TRUE(load.manifest.crossFileSystems);
  EXPECT_EQ(load.manifest.defaultRedundancy, 250);
  EXPECT_EQ(DescribedEntries(load.manifest), DescribedEntries(saved));

  // A first save writes both copies, one after the other, so that one damaged byte never
  // leaves the store without a manifest.
  std::set<uint64_t> sequences;
  for (int copy = 0; copy < 2; ++copy) {
    std::ifstream file(CopyPath(copy), std::ios::binary);
    Manifest read;
    ASSERT_TRUE(ReadManifestCopy(file, true, read)) << "copy " << copy;
    EXPECT_EQ(DescribedEntries(read), DescribedEntries(saved)) << "copy " << copy;
    sequences.insert(read.sequence);
  }
  EXPECT_EQ(sequences, (std::set<uint64_t>{saved.sequence - 1, saved.sequence}));
}

TEST_F(StoreFolder, ManifestHeaderWritesItsLaterFieldsOnlyWhenSet) {
  Manifest saved = FullManifest();
  saved.journalLength = -1;
  saved.crossFileSystems = false;
  saved.defaultRedundancy = -1;
  std::string error;
  ASSERT_TRUE(SaveManifest(store_.folder, saved, error)) << error;
  const std::string bytes = ReadWholeFile(CopyPath(0));
  EXPECT_EQ(bytes.substr(0, bytes.find('\n')), "vok-manifest 3\tsequence 2\tmode 6");
}

TEST(ManifestHeader, ReadsEveryFormItWasWrittenIn) {
  struct HeaderCase {
    const char* line;
    bool reads;
    int64_t journalLength;
    bool crossFileSystems;
    int defaultRedundancy = -1;
  };
  const HeaderCase cases[] = {
      // Written before the journal's length and the crossing of file systems were recorded.
      {"vok-manifest 1\tsequence 7\tmode 6", true, -1, false},
      {"vok-manifest 1\tsequence 7\tmode 12\tjournal 0", true, 0, false},
      {"vok-manifest 1\tsequence 7\tmode 12\tjournal 99\tcross-file-systems", true, 99, true},
      {"vok-manifest 1\tsequence 7\tmode 12\tcross-file-systems", true, -1, true},
      {"vok-manifest 1\tsequence 7\tmode 12\tjournal 9\tredundancy 300", true, 9, false, 300},
      {"vok-manifest 1\tsequence 7\tmode 12\tredundancy 0", true, -1, false, 0},
      {"vok-manifest 1\tsequence 7\tmode 12\tredundancy 5001", false, 0, false},
      {"vok-manifest 1\tsequence 7\tmode 12\tredundancy x", false, 0, false},
      {"vok-manifest 1\tsequence 7\tmode 12\tjournal -1", false, 0, false},
      {"vok-manifest 1\tsequence 7\tmode 12\tjournal 9x", false, 0, false},
      {"vok-manifest 1\tsequence 7\tmode 12\tsomething-newer", false, 0, false},
      {"vok-manifest 1\tsequence 7", false, 0, false},
      {"vok-manifest 2\tsequence 7\tmode 12\tjournal 3", true, 3, false},
      {"vok-manifest 3\tsequence 7\tmode 12\tjournal 4", true, 4, false},
      {"vok-manifest 4\tsequence 7\tmode 12", false, 0, false},
  };
  for (const HeaderCase& header : cases) {
    SCOPED_TRACE(header.line);
    std::istringstream copy(ClosedCopy(std::string(header.line) + "\n"));
    // Read over a manifest that had both fields: none may be left from it.
    Manifest read;
    read.journalLength = 5;
    read.crossFileSystems = true;
    read.defaultRedundancy = 7;
    ASSERT_EQ(ReadManifestCopy(copy, true, read), header.reads);
    if (!header.reads) continue;
    EXPECT_EQ(read.sequence, 7u);
    EXPECT_EQ(read.journalLength, header.journalLength);
    EXPECT_EQ(read.crossFileSystems, header.crossFileSystems);
    EXPECT_EQ(read.defaultRedundancy, header.defaultRedundancy);
  }
}

// Two saves: the older copy holds the first, the newer copy the second.
class ManifestCopies : public StoreFolder {
 protected:
  void SetUp() override {
    StoreFolder::SetUp();
    first_.entries["a"].size = 1;
    std::string error;
    ASSERT_TRUE(SaveManifest(store_.folder, first_, error)) << error;
    second_ = first_;
    second_.entries["a"].size = 2;
    second_.entries["b"].size = 3;
    ASSERT_TRUE(SaveManifest(store_.folder, second_, error)) << error;
    newer_ = static_cast<int>(second_.sequence % 2);
  }

  Manifest first_;
  Manifest second_;
  int newer_ = 0;
};

// What damage does to a copy's bytes; nothing: the copy is deleted.
struct CopyDamage {
  const char* name;
  std::optional<std::string> (*damage)(const std::string& bytes);
};

void PrintTo(const CopyDamage& damage, std::ostream* out) { *out << damage.name; }

std::string Flipped(std::string bytes, size_t at) {
  bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
  return bytes;
}

const CopyDamage kCopyDamages[] = {
    {"ByteFlippedInHeader", [](const std::string& bytes) -> std::optional<std::string> { return Flipped(bytes, 3); }},
    {"ByteFlippedInEntry",
     [](const std::string& bytes) -> std::optional<std::string> { return Flipped(bytes, bytes.find('\n') + 1); }},
    {"ByteFlippedInChecksum",
     [](const std::string& bytes) -> std::optional<std::string> { return Flipped(bytes, bytes.size() - 3); }},
    {"LastByteCut", [](const std::string& bytes) -> std::optional<std::string> { return bytes.substr(0, bytes.size() - 1); }},
    {"ChecksumLineCut",
     [](const std::string& bytes) -> std::optional<std::string> { return bytes.substr(0, bytes.rfind("end ")); }},
    {"Emptied", [](const std::string&) -> std::optional<std::string> { return std::string(); }},
    // Its checksum holds, but it names a path outside the tree.
    {"PathOutsideTree",
     [](const std::string& bytes) -> std::optional<std::string> {
       return ClosedCopy(bytes.substr(0, bytes.find('\n') + 1) + EntryLine("../outside"));
     }},
    {"Missing", [](const std::string&) -> std::optional<std::string> { return std::nullopt; }},
};

void Damage(const std::string& path, const CopyDamage& damage) {
  const auto bytes = damage.damage(ReadWholeFile(path));
  if (bytes) {
    WriteWholeFile(path, *bytes);
  } else {
    fs::remove(path);
  }
}

class ManifestOneCopyDamaged : public ManifestCopies,
                               public ::testing::WithParamInterface<std::tuple<CopyDamage, bool>> {};

TEST_P(ManifestOneCopyDamaged, IsReadFromTheOther) {
  const auto& [damage, newerDamaged] = GetParam();
  const int damaged = newerDamaged ? newer_ : 1 - newer_;
  Damage(CopyPath(damaged), damage);
  const ManifestLoad load = LoadManifest(store_.folder);
  ASSERT_TRUE(load.ok) << load.error;
  EXPECT_FALSE(load.fresh);
  const Manifest& expected = newerDamaged ? first_ : second_;
  EXPECT_EQ(load.manifest.sequence, expected.sequence);
  EXPECT_EQ(DescribedEntries(load.manifest), DescribedEntries(expected));
  // A missing copy is a store of an older run, which kept one: the next save writes it
  // again, and there is nothing to report. The entries of an older copy whose checksum holds
  // are never read (that would double the memory of a large tree); the next save replaces it.
  const std::string name = damage.name;
  if (name != "Missing" && !(name == "PathOutsideTree" && !newerDamaged)) {
    ASSERT_EQ(load.warnings.size(), 1u);
    EXPECT_NE(load.warnings[0].find(CopyPath(damaged) + " is damaged"), std::string::npos) << load.warnings[0];
  } else {
    EXPECT_TRUE(load.warnings.empty());
  }
  // The next save goes over the damaged copy, never over the one good copy left.
  Manifest next = load.manifest;
  std::string error;
  ASSERT_TRUE(SaveManifest(store_.folder, next, error)) << error;
  for (int copy = 0; copy < 2; ++copy) {
    std::ifstream file(CopyPath(copy), std::ios::binary);
    Manifest read;
    EXPECT_TRUE(ReadManifestCopy(file, true, read)) << "copy " << copy << " after the next save";
  }
}

INSTANTIATE_TEST_SUITE_P(Damages, ManifestOneCopyDamaged,
                         ::testing::Combine(::testing::ValuesIn(kCopyDamages), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<CopyDamage, bool>>& param) {
                           return std::string(std::get<0>(param.param).name) +
                                  (std::get<1>(param.param) ? "InNewer" : "InOlder");
                         });

class ManifestBothCopiesDamaged : public ManifestCopies, public ::testing::WithParamInterface<CopyDamage> {};

TEST_P(ManifestBothCopiesDamaged, IsReportedAsSuch) {
  const CopyDamage& damage = GetParam();
  Damage(CopyPath(newer_), damage);
  Damage(CopyPath(1 - newer_), kCopyDamages[1]);
  const ManifestLoad load = LoadManifest(store_.folder);
  EXPECT_FALSE(load.ok);
  EXPECT_FALSE(load.fresh);
  EXPECT_TRUE(load.manifest.entries.empty());
  EXPECT_NE(load.error.find("every copy of the manifest in " + store_.folder + " is damaged"), std::string::npos)
      << load.error;
  EXPECT_NE(load.error.find("--rebuild-manifest"), std::string::npos) << load.error;
}

INSTANTIATE_TEST_SUITE_P(Damages, ManifestBothCopiesDamaged, ::testing::ValuesIn(kCopyDamages),
                         CaseName<CopyDamage>);

TEST_F(StoreFolder, ManifestWithoutCopiesIsAFreshStore) {
  const ManifestLoad load = LoadManifest(store_.folder);
  EXPECT_TRUE(load.ok);
  EXPECT_TRUE(load.fresh);
  EXPECT_TRUE(load.warnings.empty());
}

// A path field of a manifest entry (escaped as the manifest writes it) that names nothing
// inside the tree or names the store.
struct BadPath {
  const char* name;
  const char* field;
};

void PrintTo(const BadPath& path, std::ostream* out) { *out << path.name; }

class ManifestPaths : public ::testing::TestWithParam<BadPath> {};

TEST_P(ManifestPaths, OutsideTheTreeAreRefused) {
  const BadPath& path = GetParam();
  const std::string header = "vok-manifest 1\tsequence 1\tmode 12\n";
  // The line is otherwise well formed: with a good path it reads.
  std::istringstream good(ClosedCopy(header + EntryLine("dir/file")));
  Manifest read;
  ASSERT_TRUE(ReadManifestCopy(good, true, read));

  EXPECT_FALSE(IsTreeRelativePath(UnescapeField(path.field)));
  std::istringstream bad(ClosedCopy(header + EntryLine("a") + EntryLine(path.field)));
  EXPECT_FALSE(ReadManifestCopy(bad, true, read));
}

INSTANTIATE_TEST_SUITE_P(Paths, ManifestPaths,
                         ::testing::Values(BadPath{"Absolute", "/etc/passwd"}, BadPath{"Root", "/"},
                                           BadPath{"Parent", ".."}, BadPath{"ParentFirst", "../outside"},
                                           BadPath{"ParentInside", "a/../../outside"},
                                           BadPath{"ParentLast", "a/.."}, BadPath{"Dot", "."},
                                           BadPath{"DotFirst", "./a"}, BadPath{"DotInside", "a/./b"},
                                           BadPath{"Store", ".vok"}, BadPath{"InStore", ".vok/manifest.0"},
                                           BadPath{"DeepInStore", ".vok/p/ab/ab00000000000001.vok"},
                                           BadPath{"Empty", "%"}, BadPath{"EmptyName", "a//b"},
                                           BadPath{"TrailingSlash", "a/"}, BadPath{"Nul", "a%00b"},
                                           BadPath{"OnlyNul", "%00"}),
                         CaseName<BadPath>);

// A copy of the format before owners and folders reads with no owner and no folder; in the
// present format, owner fields and folder lines that are not as written refuse the copy.
TEST(ManifestOwnersAndFolders, ReadOnlyAsWritten) {
  struct LineCase {
    const char* header;
    std::string lines;
    bool reads;
  };
  const std::string v1 = "vok-manifest 1\tsequence 1\tmode 12\n";
  const std::string v2 = "vok-manifest 2\tsequence 1\tmode 12\n";
  const std::string entry = EntryLine("a");
  const std::string withOwner = entry.substr(0, entry.size() - 1) + "\t%\t%\t0\t1000\t100\n";
  const LineCase cases[] = {
      {"older format", v1 + entry, true},
      {"owner", v2 + withOwner, true},
      {"owner of nineteen fields", v2 + entry.substr(0, entry.size() - 1) + "\t%\t%\t0\t1000\n", false},
      {"owner not a number", v2 + entry.substr(0, entry.size() - 1) + "\t%\t%\t0\t-1\t100\n", false},
      {"owner past 32 bits", v2 + entry.substr(0, entry.size() - 1) + "\t%\t%\t0\t4294967296\t100\n", false},
      {"folder", v2 + entry + "dir\td\t493\t-12\n", true},
      {"folder with owner", v2 + entry + "dir\td\t493\t12\t0\t0\n", true},
      {"folder of five fields", v2 + entry + "dir\td\t493\t12\t0\n", false},
      {"folder mode past its bits", v2 + entry + "dir\td\t4096\t12\n", false},
      {"folder outside the tree", v2 + entry + "../up\td\t493\t12\n", false},
      {"further name", v2 + entry + "b\th\ta\n", true},
      {"further name of itself", v2 + entry + "a\th\ta\n", false},
      {"further name outside the tree", v2 + entry + "b\th\t/etc/passwd\n", false},
      {"further name without its file", v2 + entry + "b\th\n", false},
  };
  for (const LineCase& line : cases) {
    SCOPED_TRACE(line.header);
    std::istringstream copy(ClosedCopy(line.lines));
    Manifest read;
    ASSERT_EQ(ReadManifestCopy(copy, true, read), line.reads);
    if (!line.reads) continue;
    EXPECT_EQ(read.entries.at("a").ownerKnown, line.lines == v2 + withOwner);
  }
}

// An entry's place comes as a twenty-first field, after the owner's two, which are a lone "%"
// each when no owner is known; any other shape refuses the copy.
TEST(ManifestGroupPlaces, ReadOnlyAsWritten) {
  struct LineCase {
    const char* name;
    std::string tail;  // the fields after the fifteenth
    bool reads;
    bool ownerKnown;
  };
  const LineCase cases[] = {
      {"with owner", "\t%\t%\t0\t1000\t100\t0123456789abcdef:3", true, true},
      {"without owner", "\t%\t%\t0\t%\t%\t0123456789abcdef:3", true, false},
      {"owner fields left bare", "\t%\t%\t0\t\t\t0123456789abcdef:3", false, false},
      {"half an owner", "\t%\t%\t0\t%\t100\t0123456789abcdef:3", false, false},
      {"place of group 0", "\t%\t%\t0\t1000\t100\t0000000000000000:3", false, false},
      {"place past the widest group", "\t%\t%\t0\t1000\t100\t0123456789abcdef:254", false, false},
      {"place written as a field", "\t%\t%\t0\t1000\t100\t%", false, false},
      {"a field after the place", "\t%\t%\t0\t1000\t100\t0123456789abcdef:3\t%", false, false},
  };
  const std::string entry = EntryLine("a");
  for (const LineCase& line : cases) {
    SCOPED_TRACE(line.name);
    std::istringstream copy(
        ClosedCopy("vok-manifest 3\tsequence 1\tmode 12\n" + entry.substr(0, entry.size() - 1) + line.tail + "\n"));
    Manifest read;
    ASSERT_EQ(ReadManifestCopy(copy, true, read), line.reads);
    if (!line.reads) continue;
    const ManifestEntry& got = read.entries.at("a");
    EXPECT_EQ(got.ownerKnown, line.ownerKnown);
    EXPECT_EQ(GroupPlaceText(got.groupNumber, got.groupSlot), "0123456789abcdef:3");
  }
}

TEST(ManifestPathsInside, AreKept) {
  for (const char* path : {"a", "dir/file", "..hidden", ".vokrc", "dir/.vok-like", "with space/and%tab"}) {
    EXPECT_TRUE(IsTreeRelativePath(path)) << path;
    std::istringstream copy(ClosedCopy("vok-manifest 1\tsequence 1\tmode 12\n" + EntryLine(EscapeField(path))));
    Manifest read;
    ASSERT_TRUE(ReadManifestCopy(copy, true, read)) << path;
    EXPECT_EQ(read.entries.count(path), 1u) << path;
  }
}

// A place in the tree layer reads back only in the one form it is written in: 16 lowercase
// hex digits of a group that is not 0, a colon, a slot below 254 in plain decimal; a group
// file's name only as GroupFileName gives it.
TEST(GroupPlaces, ReadOnlyAsWritten) {
  for (const auto& [number, slot] : std::vector<std::pair<uint64_t, uint8_t>>{{1, 0}, {0xab00000000000001ULL, 7},
                                                                              {UINT64_MAX, 253}}) {
    const std::string text = GroupPlaceText(number, slot);
    uint64_t readNumber = 0;
    uint8_t readSlot = 0;
    ASSERT_TRUE(ParseGroupPlace(text, readNumber, readSlot)) << text;
    EXPECT_EQ(readNumber, number) << text;
    EXPECT_EQ(readSlot, slot) << text;
    EXPECT_EQ(GroupNumberOfName(GroupFileName(number)), number) << GroupFileName(number);
  }
  uint64_t number = 5;
  uint8_t slot = 5;
  ASSERT_TRUE(ParseGroupPlace("", number, slot));
  EXPECT_EQ(number, 0u) << "no place is group 0";
  EXPECT_EQ(GroupPlaceText(0, 9), "");

  for (const char* refused : {"0123456789abcdef", "0123456789abcdef:", "123456789abcdef:1", "00123456789abcdef:1",
                              "0000000000000000:1", "0123456789abcdef:254", "0123456789abcdef:256",
                              "0123456789abcdef:-1", "0123456789abcdef:+1", "+123456789abcdef:1", "-123456789abcdef:1",
                              "0123456789ABCDEF:1", "0123456789abcdef:01", "0123456789abcdef: 1", "0123456789abcdef:1 ",
                              "0123456789abcdeg:1", "0x23456789abcdef:1", "0123456789abcdef;1", "0123456789abcdef:1:2",
                              "0123456789abcdef:99999999999999999999"}) {
    number = 5;
    slot = 5;
    EXPECT_FALSE(ParseGroupPlace(refused, number, slot)) << refused;
  }
  for (const char* refused : {"g/01/0123456789abcdef.grp.tmp", "g/01/0123456789abcde.grp", "g/02/0123456789abcdef.grp",
                              "g/AB/ab23456789abcdef.grp", "g/AB/AB23456789ABCDEF.grp", "g/00/0000000000000000.grp",
                              "g/01/0123456789abcdef.vok", "p/01/0123456789abcdef.grp", "g/01-0123456789abcdef.grp",
                              "g/01/0123456789abcdeg.grp", "g/+1/+123456789abcdef.grp", "0123456789abcdef.grp", ""}) {
    EXPECT_EQ(GroupNumberOfName(refused), 0u) << refused;
  }
}

// The journal of protections built, in a store of its own.
class Journal : public StoreFolder {
 protected:
  static JournalRecord Record(int number) {
    JournalRecord record;
    record.path = "dir/file " + std::to_string(number) + "\twith\ntab%";
    record.size = 1000 + number;
    record.modifiedNs = -5 - number;
    record.digest = "0123456789abcdef0123456789abcde" + std::to_string(number % 10);
    record.protection = VokFileName(0xab00000000000000ULL + static_cast<uint64_t>(number)).Text();
    record.protectionMode = number % 2 == 0 ? 12 : 6;
    record.protectedAt = 1700000000 + number;
    return record;
  }

  static std::string Described(const JournalRecord& record) {
    return record.path + "|" + std::to_string(record.size) + "|" + std::to_string(record.modifiedNs) + "|" +
           record.digest + "|" + record.protection + "|" + std::to_string(record.protectionMode) + "|" +
           std::to_string(record.protectedAt) + "|" + std::string(record.previous) + "|" + std::to_string(record.redundancy) + "|" +
           (record.ownerKnown ? std::to_string(record.owner) + ":" + std::to_string(record.group) : "none") +
           "|mode=" + std::to_string(record.mode) + "|place=" + GroupPlaceText(record.groupNumber, record.groupSlot) +
           (record.isFolder ? "|folder" : "") +
           (record.folderGone ? " gone" : "") + (record.isOtherName ? "|name of " + std::string(record.otherNameOf) : "");
  }

  static std::vector<std::string> DescribedAll(const std::vector<JournalRecord>& records) {
    std::vector<std::string> lines;
    for (const auto& record : records) lines.push_back(Described(record));
    return lines;
  }

  std::string JournalPath() const { return store_.InStore("journal"); }
};

TEST_F(Journal, KeepsEveryFieldOfItsRecords) {
  std::vector<JournalRecord> written = {Record(1), Record(2), Record(3)};
  written[1].previous = VokFileName(0x0100000000000009ULL).Text() + ",c/02/0200000000000008.copy";
  written[2].protection = "p/10/1000000000000001.vok:11111111111111111111111111111111:0:5,"
                          "c/20/2000000000000002.copy:22222222222222222222222222222222:5:9";
  written[2].redundancy = 300;
  // An owner with neither previous protections nor parity, and one with both; a mode alone.
  written[1].mode = 0100644;
  written[0].mode = 0600;
  written[0].ownerKnown = true;
  written[0].owner = 4294967295u;
  written[0].group = 7;
  written[2].ownerKnown = true;
  written[2].owner = 0;
  written[2].group = 0;
  // Places: with an owner, with a mode but no owner, and alone (no mode, owner, parity or
  // previous protections: every field before it is there for it).
  written[0].groupNumber = 0xab00000000000001ULL;
  written[0].groupSlot = 31;
  written.push_back(Record(4));
  written.back().mode = 0100600;
  written.back().groupNumber = UINT64_MAX;
  written.back().groupSlot = 253;
  written.push_back(Record(5));
  written.back().groupNumber = 1;
  // Folders: with an owner and a time before 1970, without one, and one forgotten.
  const FolderRecord owned{.modifiedNs = -7, .mode = 07777, .owner = 1000, .group = 4294967295u, .ownerKnown = true};
  const FolderRecord unowned{.modifiedNs = 1700000000000000001, .mode = 0, .owner = 0, .group = 0, .ownerKnown = false};
  written.push_back(FolderJournalRecordOf("dir/with space", &owned));
  written.push_back(FolderJournalRecordOf("dir", &unowned));
  written.push_back(FolderJournalRecordOf("gone", nullptr));
  written.push_back(OtherNameJournalRecordOf("dir/second name", "dir/plain file"));
  written.push_back(OtherNameJournalRecordOf("forgotten", ""));
  for (const auto& record : written) AppendJournal(store_, record);
  JournalState state;
  const auto read = ReadJournal(store_, 0, &state);
  EXPECT_EQ(DescribedAll(read), DescribedAll(written));
  EXPECT_TRUE(state.exists);
  EXPECT_EQ(state.damaged, 0u);
  EXPECT_FALSE(state.tornTail);
  EXPECT_EQ(state.length, JournalLength(store_));
  EXPECT_EQ(state.endOfRecords, state.length);
}

TEST_F(Journal, TornLastRecordIsLeftOutAndCutOff) {
  AppendJournal(store_, Record(1));
  AppendJournal(store_, Record(2));
  const int64_t whole = JournalLength(store_);
  AppendJournal(store_, Record(3));
  // A kill in the middle of the third record's line.
  fs::resize_file(JournalPath(), static_cast<uintmax_t>(whole + 20));

  JournalState state;
  EXPECT_EQ(DescribedAll(ReadJournal(store_, 0, &state)), DescribedAll({Record(1), Record(2)}));
  EXPECT_TRUE(state.tornTail);
  EXPECT_EQ(state.damaged, 0u);
  EXPECT_EQ(state.endOfRecords, whole);

  // The next record appended would otherwise be glued to the torn one and lost with it.
  CutTornJournalTail(store_, state);
  EXPECT_EQ(JournalLength(store_), whole);
  AppendJournal(store_, Record(4));
  EXPECT_EQ(DescribedAll(ReadJournal(store_, 0, &state)), DescribedAll({Record(1), Record(2), Record(4)}));
  EXPECT_FALSE(state.tornTail);
}

TEST_F(Journal, DamagedRecordThatEndsIsDamageNotATornTail) {
  AppendJournal(store_, Record(1));
  const int64_t firstEnd = JournalLength(store_);
  AppendJournal(store_, Record(2));
  AppendJournal(store_, Record(3));
  WriteWholeFile(JournalPath(), Flipped(ReadWholeFile(JournalPath()), static_cast<size_t>(firstEnd) + 2));
  // The last record damaged too: a line that ends was written whole, so it is damage as well.
  std::string bytes = ReadWholeFile(JournalPath());
  WriteWholeFile(JournalPath(), Flipped(bytes, bytes.size() - 5));

  JournalState state;
  EXPECT_EQ(DescribedAll(ReadJournal(store_, 0, &state)), DescribedAll({Record(1)}));
  EXPECT_EQ(state.damaged, 2u);
  EXPECT_FALSE(state.tornTail);
  // Nothing to cut: a damaged record that ended was no kill's doing.
  CutTornJournalTail(store_, state);
  EXPECT_EQ(JournalLength(store_), static_cast<int64_t>(bytes.size()));
}

TEST_F(Journal, RecordsPastTheManifestsLengthAreTheOnesItLacks) {
  AppendJournal(store_, Record(1));
  AppendJournal(store_, Record(2));
  Manifest manifest;
  manifest.journalLength = JournalLength(store_);
  std::string error;
  ASSERT_TRUE(SaveManifest(store_.folder, manifest, error)) << error;
  // Protections built after the save, by a run killed before its own.
  AppendJournal(store_, Record(3));
  AppendJournal(store_, Record(4));

  const ManifestLoad load = LoadManifest(store_.folder);
  ASSERT_TRUE(load.ok);
  JournalState tail;
  EXPECT_EQ(DescribedAll(ReadJournal(store_, load.manifest.journalLength, &tail)), DescribedAll({Record(3), Record(4)}));
  EXPECT_FALSE(tail.misaligned);
  EXPECT_EQ(tail.endOfRecords, JournalLength(store_));

  EXPECT_TRUE(ReadJournal(store_, JournalLength(store_), &tail).empty());
  EXPECT_FALSE(tail.misaligned);

  // A recorded length that falls inside a record, or past the end: the journal is not the
  // one the manifest was saved with, and none of it is taken.
  for (const int64_t from : {load.manifest.journalLength - 1, load.manifest.journalLength + 1,
                             JournalLength(store_) + 1}) {
    EXPECT_TRUE(ReadJournal(store_, from, &tail).empty()) << from;
    EXPECT_TRUE(tail.misaligned) << from;
  }
}

// A journal line with its checksum holding, as whoever can write the store may write one.
std::string JournalLineOf(const std::string& path, const std::string& protection, const std::string& previous) {
  std::string line = EscapeField(path) + "\t10\t20\t0123456789abcdef0123456789abcdef\t" + EscapeField(protection) +
                     "\t12\t30";
  if (!previous.empty()) line += "\t" + EscapeField(previous);
  return line + "\t" + Hex64(Fnv1a64(line)) + "\n";
}

struct CraftedRecord {
  const char* name;
  const char* path;
  const char* protection;
  const char* previous;
};

void PrintTo(const CraftedRecord& record, std::ostream* out) { *out << record.name; }

class JournalCraftedRecords : public ::testing::TestWithParam<CraftedRecord> {};

TEST_P(JournalCraftedRecords, AreLeftOutAsDamage) {
  const CraftedRecord& crafted = GetParam();
  const std::string good = JournalLineOf("a", "p/ab/ab00000000000001.vok", "");
  std::istringstream journal(good + JournalLineOf(crafted.path, crafted.protection, crafted.previous) + good);
  JournalState state;
  EXPECT_EQ(ReadJournalRecords(journal, 0, &state).size(), 2u);
  EXPECT_EQ(state.damaged, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Records, JournalCraftedRecords,
    ::testing::Values(CraftedRecord{"AbsolutePath", "/etc/passwd", "p/ab/ab00000000000001.vok", ""},
                      CraftedRecord{"ParentPath", "../outside", "p/ab/ab00000000000001.vok", ""},
                      CraftedRecord{"StorePath", ".vok/journal", "p/ab/ab00000000000001.vok", ""},
                      CraftedRecord{"EmptyPath", "", "p/ab/ab00000000000001.vok", ""},
                      CraftedRecord{"ProtectionOutsideStore", "a", "../../etc/passwd", ""},
                      CraftedRecord{"ProtectionFolderMismatch", "a", "p/cd/ab00000000000001.vok", ""},
                      CraftedRecord{"SegmentsWithGap", "a",
                                    "p/10/1000000000000001.vok:11111111111111111111111111111111:0:5,"
                                    "p/20/2000000000000002.vok:22222222222222222222222222222222:6:9",
                                    ""},
                      CraftedRecord{"PreviousOutsideStore", "a", "p/ab/ab00000000000001.vok", "p/ab/../../x"}),
    CaseName<CraftedRecord>);

// The undo journal's bytes as a repair in place writes them: version 2 with the file's
// identity, version 1 (of older runs) without.
struct UndoJournalContent {
  std::string path;
  int64_t size = 0;
  int64_t modifiedNs = 0;
  uint32_t mode = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
  std::vector<ProvenRange> ranges;
  struct Block {
    int64_t offset;
    std::string before;
    std::string after;
  };
  std::vector<Block> blocks;
};

void PutNumber(std::string& out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>(value >> (8 * i));
}

void PutText(std::string& out, const std::string& text) {
  PutNumber(out, text.size());
  out += text;
}

std::string UndoJournalBytes(const UndoJournalContent& journal, int version) {
  std::string out = "vok-undo " + std::to_string(version) + "\n";
  PutText(out, journal.path);
  PutNumber(out, static_cast<uint64_t>(journal.size));
  PutNumber(out, static_cast<uint64_t>(journal.modifiedNs));
  PutNumber(out, journal.mode);
  if (version >= 2) {
    PutNumber(out, journal.device);
    PutNumber(out, journal.inode);
  }
  PutNumber(out, journal.ranges.size());
  for (const auto& range : journal.ranges) {
    PutNumber(out, static_cast<uint64_t>(range.offset));
    PutNumber(out, static_cast<uint64_t>(range.length));
    PutText(out, range.digest);
  }
  PutNumber(out, journal.blocks.size());
  for (const auto& block : journal.blocks) {
    PutNumber(out, static_cast<uint64_t>(block.offset));
    PutText(out, block.before);
    PutText(out, block.after);
  }
  if (version >= 3) {
    // One place inside the block whose old bytes the disk could not give back.
    PutNumber(out, 1);
    PutNumber(out, static_cast<uint64_t>(journal.blocks.front().offset + 100));
    PutNumber(out, 64);
  }
  PutNumber(out, Fnv1a64(out));
  return out;
}

// What happened to the file between the killed run and the next one.
enum class SinceTheKill {
  Nothing,
  HalfTheBlockWritten,
  EditedInRepairedRange,
  EditedInAnotherRange,
  ReplacedBySameBytes,
  CutShort,
  Removed,
  JournalByteFlipped,
};

struct UndoCase {
  const char* name;
  int version;
  SinceTheKill change;
  bool finished;
};

void PrintTo(const UndoCase& testCase, std::ostream* out) { *out << testCase.name; }

// A large file with one block of damage, and the undo journal of its repair as a run
// killed before it wrote the block leaves it.
class DamagedFile : public StoreFolder {
 protected:
  static constexpr int64_t kSize = 64 * 1024;
  static constexpr int64_t kRangeLength = kSize / 2;
  static constexpr int64_t kBlockOffset = 1000;
  static constexpr size_t kBlockLength = 500;
  static constexpr int64_t kPlannedNs = 1500000000123456700;  // a multiple of Windows' 100 ns

  void SetUp() override {
    StoreFolder::SetUp();
    repaired_ = RandomBytes(kSize, 12);
    WriteWholeFile(FilePath(), repaired_);
    std::string error;
    for (int64_t offset = 0; offset < kSize; offset += kRangeLength) {
      const auto digest = DigestOfRange(FilePath(), offset, kRangeLength, error);
      ASSERT_TRUE(digest) << error;
      journal_.ranges.push_back({offset, kRangeLength, *digest});
    }
    damaged_ = Patched(repaired_, kBlockOffset, RandomBytes(kBlockLength, 34));
    WriteWholeFile(FilePath(), damaged_);
    const auto seen = DescribeEntry(store_.root, "big.bin");
    ASSERT_TRUE(seen);
    const FileHandle file = OpenRegularFileByUtf8Path(FilePath().c_str(), FileAccess::ReadWriteShared);
    ASSERT_NE(file, kNoFile);
    EXPECT_TRUE(SetTimeAndModeOf(file, kPlannedNs, seen->mode, error)) << error;
    CloseFileHandle(file);
    journal_.path = "big.bin";
    journal_.size = kSize;
    journal_.modifiedNs = kPlannedNs;
    journal_.mode = seen->mode;
    journal_.device = seen->device;
    journal_.inode = seen->inode;
    journal_.blocks.push_back({kBlockOffset, damaged_.substr(kBlockOffset, kBlockLength),
                               repaired_.substr(kBlockOffset, kBlockLength)});
  }

  std::string FilePath() const { return store_.InTree("big.bin"); }

  void EditFileAt(int64_t offset) {
    std::string bytes = ReadWholeFile(FilePath());
    WriteWholeFile(FilePath(), Flipped(bytes, static_cast<size_t>(offset)));
  }

  std::vector<std::string> KeptJournals() const {
    std::vector<std::string> kept;
    std::error_code failure;
    for (const auto& item : fs::directory_iterator(store_.InStore("undo-kept"), failure))
      kept.push_back(ReadWholeFile(item.path().string()));
    return kept;
  }

  std::string repaired_;
  std::string damaged_;
  UndoJournalContent journal_;
};

TEST_F(DamagedFile, RepairInPlaceWritesTheBlocksAndDropsItsJournal) {
  const auto seen = DescribeEntry(store_.root, "big.bin");
  ASSERT_TRUE(seen);
  InPlaceRepairPlan plan = PlanForFile(*seen);
  plan.ranges = journal_.ranges;
  plan.blocks.push_back({kBlockOffset, repaired_.substr(kBlockOffset, kBlockLength)});
  std::string error;
  const FileHandle file = OpenRegularFileByUtf8Path(FilePath().c_str(), FileAccess::ReadWriteShared);
  ASSERT_NE(file, kNoFile);
  EXPECT_EQ(WriteRepairInPlace(store_, file, plan, [] { return true; }, error), InPlaceOutcome::Written) << error;
  CloseFileHandle(file);
  EXPECT_TRUE(ReadWholeFile(FilePath()) == repaired_) << "the file is not the repaired one";
  const auto after = DescribeEntry(store_.root, "big.bin");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->modifiedNs, kPlannedNs);
  EXPECT_EQ(after->inode, seen->inode) << "written in place, not replaced";
  EXPECT_FALSE(FileExists(store_.InStore("undo")));
  EXPECT_FALSE(FinishInterruptedRepair(store_).found);
}

class UndoJournal : public DamagedFile, public ::testing::WithParamInterface<UndoCase> {};

TEST_P(UndoJournal, IsFinishedOnlyOnTheFileItProves) {
  const UndoCase& testCase = GetParam();
  std::string journal = UndoJournalBytes(journal_, testCase.version);
  ASSERT_TRUE(ReadsAsUndoJournal(journal)) << "the journal is written as a repair writes it";

  switch (testCase.change) {
    case SinceTheKill::Nothing: break;
    case SinceTheKill::HalfTheBlockWritten:
      WriteWholeFile(FilePath(), Patched(damaged_, kBlockOffset, repaired_.substr(kBlockOffset, kBlockLength / 2)));
      break;
    case SinceTheKill::EditedInRepairedRange: EditFileAt(kBlockOffset + static_cast<int64_t>(kBlockLength) + 10); break;
    case SinceTheKill::EditedInAnotherRange: EditFileAt(kRangeLength + 10); break;
    case SinceTheKill::ReplacedBySameBytes: {
      // Another file, byte for byte the one the journal was written for: only its identity tells.
      const std::string other = store_.InTree("other");
      WriteWholeFile(other, damaged_);
      std::string error;
      ASSERT_TRUE(ReplaceByRename(other, FilePath(), error)) << error;
      break;
    }
    case SinceTheKill::CutShort: fs::resize_file(FilePath(), kSize - 1); break;
    case SinceTheKill::Removed: fs::remove(FilePath()); break;
    case SinceTheKill::JournalByteFlipped: journal = Flipped(journal, journal.size() / 2); break;
  }
  WriteWholeFile(store_.InStore("undo"), journal);
  const auto before = DescribeEntry(store_.root, "big.bin");
  const std::string bytesBefore = before ? ReadWholeFile(FilePath()) : std::string();

  const UndoOutcome outcome = FinishInterruptedRepair(store_);
  EXPECT_TRUE(outcome.found);
  EXPECT_EQ(outcome.completed, testCase.finished) << outcome.message;
  EXPECT_FALSE(FileExists(store_.InStore("undo")));
  const auto after = DescribeEntry(store_.root, "big.bin");
  if (testCase.finished) {
    EXPECT_EQ(outcome.path, "big.bin");
    EXPECT_TRUE(ReadWholeFile(FilePath()) == repaired_) << "the file is not the repaired one";
    ASSERT_TRUE(after);
    EXPECT_EQ(after->modifiedNs, kPlannedNs);
    EXPECT_TRUE(KeptJournals().empty());
  } else {
    // Left exactly as it was, and the journal kept whole for whoever wants its bytes.
    ASSERT_EQ(after.has_value(), before.has_value());
    if (after) {
      EXPECT_TRUE(ReadWholeFile(FilePath()) == bytesBefore) << "the file was written";
      EXPECT_EQ(after->modifiedNs, before->modifiedNs);
    }
    const auto kept = KeptJournals();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(kept[0] == journal) << "the journal kept aside is not the one left";
    EXPECT_NE(outcome.message.find("kept as .vok/undo-kept/"), std::string::npos) << outcome.message;
    const bool damagedJournal = testCase.change == SinceTheKill::JournalByteFlipped;
    EXPECT_EQ(outcome.message.find("damaged") != std::string::npos, damagedJournal) << outcome.message;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UndoJournal,
    ::testing::Values(UndoCase{"Untouched", 2, SinceTheKill::Nothing, true},
                      UndoCase{"HalfWritten", 2, SinceTheKill::HalfTheBlockWritten, true},
                      UndoCase{"EditedInRepairedRange", 2, SinceTheKill::EditedInRepairedRange, false},
                      UndoCase{"EditedInAnotherRange", 2, SinceTheKill::EditedInAnotherRange, false},
                      UndoCase{"ReplacedBySameBytes", 2, SinceTheKill::ReplacedBySameBytes, false},
                      UndoCase{"CutShort", 2, SinceTheKill::CutShort, false},
                      UndoCase{"Removed", 2, SinceTheKill::Removed, false},
                      UndoCase{"JournalDamaged", 2, SinceTheKill::JournalByteFlipped, false},
                      // A journal of an older run knows no identity: its ranges alone prove the file.
                      UndoCase{"VersionOneUntouched", 1, SinceTheKill::Nothing, true},
                      UndoCase{"VersionOneHalfWritten", 1, SinceTheKill::HalfTheBlockWritten, true},
                      UndoCase{"VersionOneReplacedBySameBytes", 1, SinceTheKill::ReplacedBySameBytes, true},
                      UndoCase{"VersionOneEditedInAnotherRange", 1, SinceTheKill::EditedInAnotherRange, false},
                      UndoCase{"VersionOneCutShort", 1, SinceTheKill::CutShort, false},
                      // The journal as this version writes it, with its list of unreadable places.
                      UndoCase{"VersionThreeHalfWritten", 3, SinceTheKill::HalfTheBlockWritten, true},
                      UndoCase{"VersionThreeEditedInAnotherRange", 3, SinceTheKill::EditedInAnotherRange, false}),
    CaseName<UndoCase>);

TEST_F(StoreFolder, UndoJournalAbsentIsNothingToDo) {
  const UndoOutcome outcome = FinishInterruptedRepair(store_);
  EXPECT_FALSE(outcome.found);
  EXPECT_FALSE(outcome.completed);
}

// Each class with the word that names it and the exit code it calls for.
struct ClassRow {
  FileClass fileClass;
  const char* word;
  int exitCode;
};

constexpr ClassRow kClassTable[] = {
    {FileClass::Intact, "intact", 0},
    {FileClass::New, "new", 4},
    {FileClass::Edited, "edited", 4},
    {FileClass::Moved, "moved", 4},
    {FileClass::Damaged, "damaged", 2},
    {FileClass::BeyondRepair, "beyond-repair", 3},
    {FileClass::ProtectionDamaged, "protection-damaged", 4},
    {FileClass::Missing, "missing", 4},
    {FileClass::ChangedDuringCheck, "changed-during-check", 4},
    {FileClass::Unreadable, "unreadable", 1},
    {FileClass::Repaired, "repaired", 0},
    {FileClass::Restored, "restored", 0},
};

TEST(ClassTable, EveryClassHasItsWordAndExitCode) {
  ASSERT_EQ(std::size(kAllClasses), std::size(kClassTable)) << "a class without a row here";
  std::set<std::string_view> words;
  for (size_t i = 0; i < std::size(kClassTable); ++i) {
    const ClassRow& row = kClassTable[i];
    SCOPED_TRACE(row.word);
    EXPECT_EQ(kAllClasses[i], row.fileClass) << "summaries list the classes in this order";
    EXPECT_EQ(ClassWord(row.fileClass), row.word);
    EXPECT_EQ(ExitCodeOf(row.fileClass), row.exitCode);
    EXPECT_EQ(ClassFromWord(row.word), row.fileClass);
    EXPECT_TRUE(words.insert(ClassWord(row.fileClass)).second) << "word used twice";
  }
  for (const char* unknown : {"", "Intact", "beyond repair", "unknown", "intact "})
    EXPECT_EQ(ClassFromWord(unknown), std::nullopt) << unknown;
}

TEST(ClassTable, MostSevereExitWins) {
  // Most severe first.
  constexpr int kOrder[] = {3, 2, 1, 4, 0};
  for (size_t i = 0; i < std::size(kOrder); ++i) {
    for (size_t j = 0; j < std::size(kOrder); ++j) {
      const int expected = kOrder[std::min(i, j)];
      EXPECT_EQ(MoreSevereExit(kOrder[i], kOrder[j]), expected) << kOrder[i] << " against " << kOrder[j];
    }
  }
  // A tree's classes folded one by one, in any order, come to the most severe.
  int exit = kExitAllWell;
  for (const FileClass fileClass : {FileClass::Repaired, FileClass::New, FileClass::Unreadable, FileClass::Intact})
    exit = MoreSevereExit(exit, ExitCodeOf(fileClass));
  EXPECT_EQ(exit, kExitError);
  exit = MoreSevereExit(exit, ExitCodeOf(FileClass::Damaged));
  exit = MoreSevereExit(exit, ExitCodeOf(FileClass::Missing));
  EXPECT_EQ(exit, kExitDamage);
}

// A job's file that cannot be opened is reported with the system's reason, on Windows as well,
// where the file calls do not go through the C library.
TEST(TreeFile, OpenThatFailsSaysWhy) {
  ScratchDirectory dir;
  for (const std::string name : {"gone.bin", "no-folder/gone.bin"}) {
    TreeFileSource source(dir / name, name, 0, -1, {});
    std::string why;
    EXPECT_FALSE(source.Open(why)) << name;
    EXPECT_EQ(why, "cannot open " + name + ": " + std::strerror(ENOENT));
    EXPECT_EQ(source.error(), why);
  }
}

}  // namespace
