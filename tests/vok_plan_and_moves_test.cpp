// The plan of jobs and the finding of moves, tested on their own, without the pool or a tree.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fstream>

#include "platform/tree_walk.h"
#include "vok/moves.h"
#include "vok/ranges/digest.h"
#include "vok/ranges/job_plan.h"
#include "vok/ranges/segments.h"
#include "vok/tree_reads.h"

namespace {

// A store in a fresh folder, for names that must not exist yet.
class ScratchStore {
 public:
  // The object's address goes into the folder's name, so two stores alive at once in one process
  // get different folders. The tmp folder is made up front, because jobs put their temporaries
  // there.
  ScratchStore() {
    const auto root = std::filesystem::temp_directory_path() /
                      ("vok-plan-test-" + std::to_string(reinterpret_cast<uintptr_t>(this)));
    std::filesystem::create_directories(root / ".vok" / "tmp");
    // Forward slashes on each platform, so that the paths built by joining text with "/" are
    // uniform.
    paths.root = root.generic_string();
    paths.folder = paths.root + "/.vok";
  }
  ~ScratchStore() {
    // The overload with an error code does not throw on a failed removal; an exception leaving a
    // destructor would end the whole test program.
    std::error_code ignored;
    std::filesystem::remove_all(paths.root, ignored);
  }
  StorePaths paths;
};

// 32 characters, the length of a 16-byte digest in hex. The letter merely tells digests apart, so
// some tests use ones that are not hex digits.
std::string Digest(char fill) { return std::string(32, fill); }

// A file as the walk saw it, at `path` with `size` bytes.
TreeEntry Seen(const std::string& path, int64_t size) {
  // Fills in just the path, kind and size. The device, inode and time keep their defaults, so this
  // suits tests that plan jobs without opening the file.
  TreeEntry seen;
  seen.path = path;
  seen.kind = EntryKind::File;
  seen.size = size;
  return seen;
}

// An entry protected by one Vok file, or by one per given segment length.
ManifestEntry Protected(const StorePaths& store, int64_t size, const std::string& digest,
                        const std::vector<int64_t>& segmentLengths = {}) {
  ManifestEntry entry;
  entry.size = size;
  entry.digest = digest;
  entry.protectionMode = 12;
  // An entry gets either a Vok file of its own or a list of segments. With segments, the entry's
  // own protection name stays unset and each segment carries its name.
  if (segmentLengths.empty()) {
    entry.protection = NewProtectionName(store, false, "file");
    return entry;
  }
  std::vector<SegmentRecord> segments;
  int64_t offset = 0;
  for (const int64_t length : segmentLengths) {
    // Offsets are the running sum of the lengths: 100, 300 and 200 give segments at 0, 100 and
    // 400. The lengths should add up to the entry's size, which is not checked here.
    segments.push_back({NewProtectionName(store, false, "segment"), Digest('a'), offset, length});
    offset += length;
  }
  entry.segments = std::make_shared<const std::vector<SegmentRecord>>(std::move(segments));
  return entry;
}

TEST(JobPlan, LargeFileIsCutIntoSegmentPiecesThatCoverIt) {
  const ScratchStore store;
  // Above the limit for a single Vok file, so the build has to be split. No such file exists on
  // disk; planning needs just the entry.
  const int64_t size = kLargestSingleFile + 12345;
  JobPlan plan;
  const TreeEntry big = Seen("big.bin", size);
  // The owner 7 is an arbitrary number that differs from the pieces' positions, so a plan that
  // mixed up the two would be noticed.
  plan.AddBuild(7, big, 12, 0, store.paths);
  const auto spans = PlanSegments(size, 12);
  ASSERT_GT(spans.size(), 1u);
  ASSERT_EQ(plan.size(), spans.size());
  int64_t covered = 0;
  for (size_t i = 0; i < spans.size(); ++i) {
    const PlannedPiece& piece = plan.piece(i);
    const JobTarget target = plan.TargetOf(piece);
    EXPECT_EQ(piece.owner, 7u);
    EXPECT_EQ(piece.work, PieceWork::Build);
    // Each piece must start exactly where the ones before it ended, which rules out gaps and
    // overlaps; the sum after the loop shows that the last piece reaches the end of the file.
    EXPECT_EQ(target.offset, covered);
    EXPECT_EQ(target.segmentName, SegmentName("big.bin", i, spans.size()));
    covered += target.length;
  }
  EXPECT_EQ(covered, size);
  // Each piece writes a Vok file of its own.
  EXPECT_NE(plan.TargetOf(plan.piece(0)).output, plan.TargetOf(plan.piece(1)).output);
}

// What each kind of piece spells out as its job starts: what it reads from the manifest's entry
// and the walk's file, and the temporaries it writes, each named once when it was planned.
TEST(JobPlan, EachPieceSpellsOutWhatItReadsAndWrites) {
  const ScratchStore store;
  const int64_t size = 1 << 20;
  const TreeEntry seen = Seen("dir/file.bin", size);
  ManifestEntry recorded = Protected(store.paths, size, Digest('7'));
  // Differs from the 500 that the parity build asks for, so that case shows the requested
  // redundancy winning over the recorded one. The checks and repairs expect 0, as they build no
  // parity.
  recorded.redundancy = 300;
  // Jobs name store files relative to the tree's root, hence the prefix here instead of a full
  // path.
  const std::string vokFile = ".vok/" + recorded.protection.Text();
  const std::string parity = ".vok/" + ParityNameOf(recorded.protection);
  ManifestEntry copy;
  copy.size = 20;
  copy.digest = Digest('8');
  // The name is made with true, where the Vok files in Protected pass false. The mode is left at
  // its default, and the copy cases below expect mode 0 and the work kinds for copies.
  copy.protection = NewProtectionName(store.paths, true, "small.txt");
  const TreeEntry small = Seen("small.txt", 20);
  struct Case {
    const char* name;
    std::function<void(JobPlan&)> add;
    PieceWork work;
    int mode;
    std::string protection, parity, digest;  // "" where the piece has none
    const char* outputSuffix;                // of the temporary it writes; nullptr: none
    const char* paritySuffix;                // of a parity temporary it writes; nullptr: none
    uint32_t redundancy;
  };
  // The first two rows differ in one flag: with trials allowed a check becomes Verify and gets a
  // temporary for its trial repair, without them it becomes Detect and writes nothing. A parity
  // path is either the recorded file, to be read, or a new temporary, to be written, as the suffix
  // column tells.
  const Case cases[] = {
      {"check with trials", [&](JobPlan& plan) { plan.AddCheck(0, seen, recorded, true, &store.paths); },
       PieceWork::Verify, 12, vokFile, parity, Digest('7'), ".trial", nullptr, 0},
      {"detect", [&](JobPlan& plan) { plan.AddCheck(0, seen, recorded, false, &store.paths); }, PieceWork::Detect, 12,
       vokFile, parity, Digest('7'), nullptr, nullptr, 0},
      {"repair", [&](JobPlan& plan) { plan.AddRepair(0, seen, recorded, store.paths); }, PieceWork::Repair, 12, vokFile,
       parity, Digest('7'), ".repair", nullptr, 0},
      {"parity build", [&](JobPlan& plan) { EXPECT_TRUE(plan.AddParityBuild(0, seen, recorded, 500, store.paths)); },
       PieceWork::BuildParity, 12, vokFile, "", Digest('7'), nullptr, ".par", 500},
      {"build", [&](JobPlan& plan) { plan.AddBuild(0, seen, 6, 300, store.paths); }, PieceWork::Build, 6, "", "", "",
       ".vok", ".par", 300},
      {"copy check", [&](JobPlan& plan) { plan.AddCheck(0, small, copy, true, &store.paths); }, PieceWork::CheckCopy, 0,
       ".vok/" + copy.protection.Text(), "", Digest('8'), nullptr, nullptr, 0},
      {"copy repair", [&](JobPlan& plan) { plan.AddRepair(0, small, copy, store.paths); }, PieceWork::RepairFromCopy, 0,
       ".vok/" + copy.protection.Text(), "", Digest('8'), ".repair", nullptr, 0},
      {"copy build", [&](JobPlan& plan) { plan.AddCopyBuild(0, small, store.paths); }, PieceWork::BuildCopy, 0, "", "",
       "", ".copy", nullptr, 0},
  };
  const auto isTemporary = [](const std::string& path, const char* suffix) {
    // The size is compared before the suffix, since the subtraction after it is unsigned and would
    // wrap for a path shorter than the suffix. Calling rfind with position 0 looks for the prefix
    // at the start alone.
    return path.rfind(".vok/tmp/", 0) == 0 && path.size() > std::strlen(suffix) &&
           path.compare(path.size() - std::strlen(suffix), std::string::npos, suffix) == 0;
  };
  for (const Case& each : cases) {
    JobPlan plan;
    each.add(plan);
    ASSERT_EQ(plan.size(), 1u) << each.name;
    const JobTarget first = plan.TargetOf(plan.piece(0));
    const JobTarget again = plan.TargetOf(plan.piece(0));
    EXPECT_EQ(plan.piece(0).work, each.work) << each.name;
    EXPECT_EQ(first.path, plan.piece(0).seen->path) << each.name;
    EXPECT_EQ(first.mode, each.mode) << each.name;
    EXPECT_EQ(first.protection, each.protection) << each.name;
    EXPECT_EQ(first.expectedDigest, each.digest) << each.name;
    EXPECT_EQ(first.redundancy, each.redundancy) << each.name;
    EXPECT_EQ(first.offset, 0) << each.name;
    // A length of -1 means that the file is taken whole and not as a segment; the ordering test
    // below relies on the same sign.
    EXPECT_EQ(first.length, -1) << each.name;
    if (each.outputSuffix == nullptr) {
      EXPECT_EQ(first.output, "") << each.name;
    } else {
      EXPECT_TRUE(isTemporary(first.output, each.outputSuffix)) << each.name << ": " << first.output;
    }
    if (each.paritySuffix == nullptr) {
      EXPECT_EQ(first.parity, each.parity) << each.name;
    } else {
      EXPECT_TRUE(isTemporary(first.parity, each.paritySuffix)) << each.name << ": " << first.parity;
    }
    // The names are the plan's: the same every time the piece is spelled out.
    EXPECT_EQ(again.output, first.output) << each.name;
    EXPECT_EQ(again.parity, first.parity) << each.name;
  }
}

TEST(JobPlan, LargestFirstAndAnswersGoBackToTheirFileInSegmentOrder) {
  const ScratchStore store;
  JobPlan plan;
  const TreeEntry small = Seen("small.txt", 100);
  const TreeEntry large = Seen("large.bin", 600);
  const TreeEntry middle = Seen("middle.bin", 250);
  const ManifestEntry smallEntry = Protected(store.paths, 100, Digest('1'));
  // The largest segment is in the middle and the smallest first, so the order by size differs from
  // the order in the file, and the test can tell the two apart.
  const ManifestEntry largeEntry = Protected(store.paths, 600, Digest('2'), {100, 300, 200});
  const ManifestEntry middleEntry = Protected(store.paths, 250, Digest('3'));
  plan.AddCheck(0, small, smallEntry);
  plan.AddCheck(1, large, largeEntry);
  plan.AddCheck(2, middle, middleEntry);
  // Sorts pieces, not files, so the segments of the large file end up scattered among the others.
  // Deliver has to bring their answers together again.
  plan.LargestFirst();
  std::vector<int64_t> read;
  for (size_t i = 0; i < plan.size(); ++i) {
    const JobTarget target = plan.TargetOf(plan.piece(i));
    // A whole file's target has the length -1, so its size is filled in by owner: 100 for the
    // small file, 250 for the middle one.
    read.push_back(target.length >= 0 ? target.length : (plan.piece(i).owner == 0 ? 100 : 250));
  }
  // That is large@100, middle, large@400, and then the two pieces of 100 bytes, small and large@0.
  // Their order among themselves is left open, since both show the same size here.
  EXPECT_EQ(read, (std::vector<int64_t>{300, 250, 200, 100, 100}));

  // Answers come in any order; a file is done once, with its segments' answers in their order.
  std::map<size_t, std::vector<std::string>> done;
  const FileDone record = [&](size_t owner, const std::vector<PieceOutcome>& outcomes,
                              const std::vector<const PlannedPiece*>& pieces) {
    // A second call for the same owner would mean that a file was reported before its last segment
    // came in, or reported again after it.
    EXPECT_EQ(done.count(owner), 0u) << "owner " << owner << " done twice";
    for (size_t i = 0; i < outcomes.size(); ++i) {
      const JobTarget target = plan.TargetOf(*pieces[i]);
      EXPECT_EQ(outcomes[i].message, target.path + "@" + std::to_string(target.offset));
      done[owner].push_back(outcomes[i].message);
    }
  };
  // The segment at 100 (index 0) arrives before the one at 400 (index 2), and the one at 0 comes
  // first or fourth, depending on how the tie was sorted. The file may be reported once all three
  // are in, and middle.bin, at index 1, comes last.
  for (size_t index : {4u, 0u, 2u, 3u, 1u}) {
    PieceOutcome outcome;
    outcome.verdict = JobVerdict::Intact;
    const JobTarget target = plan.TargetOf(plan.piece(index));
    // Each answer is labelled with its own path and offset, so the callback can check that
    // outcomes[i] really belongs to pieces[i].
    outcome.message = target.path + "@" + std::to_string(target.offset);
    plan.Deliver(index, outcome, record);
  }
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(done[1], (std::vector<std::string>{"large.bin@0", "large.bin@100", "large.bin@400"}));
  EXPECT_EQ(done[0], (std::vector<std::string>{"small.txt@0"}));
}

TEST(JobPlan, WorstAnswerOfASegmentedFileWins) {
  using enum JobVerdict;
  struct Case {
    std::vector<JobVerdict> verdicts;
    JobVerdict worst;
  };
  // Together the rows fix the ranking from mild to severe: Intact, ProtectionDamaged, then Failed
  // and TooSmall as equals, Damaged, BeyondRepair. The severe verdict stands at different
  // positions, so neither the first nor the last answer can win by its place alone.
  const Case cases[] = {
      {{Intact, ProtectionDamaged, Intact}, ProtectionDamaged},
      {{Intact, Damaged, ProtectionDamaged}, Damaged},
      {{Damaged, BeyondRepair, Intact}, BeyondRepair},
      {{ProtectionDamaged, Failed, Intact}, Failed},
      {{Damaged, Failed}, Damaged},
      {{Intact, Intact}, Intact},
      // A build too small to protect ranks as a failure; of two as severe the first stands.
      {{Failed, TooSmall}, Failed},
      {{TooSmall, ProtectionDamaged}, TooSmall},
  };
  for (const Case& each : cases) {
    std::vector<PieceOutcome> outcomes;
    for (const JobVerdict verdict : each.verdicts) {
      PieceOutcome outcome;
      outcome.verdict = verdict;
      outcomes.push_back(outcome);
    }
    EXPECT_EQ(WorstOutcome(outcomes).verdict, each.worst) << ::testing::PrintToString(each.verdicts);
  }
}

// The stream closes at the end of the statement, so the bytes are on disk when the caller reads
// the file next. An existing file is replaced, which the scratch file below depends on.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Files too small for a Vok file, checked against their copies in the store on one slot and on
// several: each gets the verdict of its own file and copy, whichever slot checks it, and one
// whose name leads to another file than the walk saw is not judged.
TEST(JobPlan, CopyChecksOnSeveralSlotsGiveEachFileItsOwnVerdict) {
  using enum JobVerdict;
  struct Case {
    bool fileRotted;
    bool copyRotted;
    JobVerdict verdict;
  };
  // The four combinations of sound and rotted. With a rotted copy the verdict depends on the file:
  // if it is sound, the protection is damaged; if it is rotted too, nothing is left to restore it
  // from.
  const Case cases[] = {{false, false, Intact}, {true, false, Damaged}, {false, true, ProtectionDamaged},
                        {true, true, BeyondRepair}};
  const ScratchStore store;
  constexpr size_t kFiles = 64;
  std::vector<std::string> paths;
  std::vector<ManifestEntry> entries;
  for (size_t i = 0; i < kFiles; ++i) {
    const Case& each = cases[i % std::size(cases)];
    const std::string number = std::to_string(i);
    const std::string path = number + ".txt";
    const std::string content = std::string("small file number ") + number + "\n";
    // Differs from the content in one letter and has the same length, so the size cannot give the
    // rot away and the digest has to.
    const std::string rotted = std::string("smalL file number ") + number + "\n";
    WriteFile(store.paths.InTree(path), each.fileRotted ? rotted : content);
    ManifestEntry entry;
    entry.size = static_cast<int64_t>(content.size());
    entry.protection = NewProtectionName(store.paths, true, path);
    WriteFile(store.paths.InStore(entry.protection.Text()), each.copyRotted ? rotted : content);
    std::string error;
    // The recorded digest must be that of the sound content, even where both the file and its copy
    // are written rotted, so it is taken from a third file that each round overwrites.
    WriteFile(store.paths.InTree("scratch"), content);
    entry.digest = *DigestOfFile(store.paths.InTree("scratch"), error);
    paths.push_back(path);
    entries.push_back(entry);
  }
  // The scratch file still exists beside the numbered ones, so its device and inode are real ones
  // that belong to none of them.
  const TreeEntry elsewhere = *DescribeEntry(store.paths.root, "scratch");
  std::vector<TreeEntry> seen;
  for (size_t i = 0; i < kFiles; ++i) {
    seen.push_back(*DescribeEntry(store.paths.root, paths[i]));
    // The last file as if the walk had seen another one at its name.
    if (i + 1 == kFiles) {
      // Path and size stay those of the last file and just the identity changes, so the check has
      // to notice the swap by device and inode.
      seen.back().device = elsewhere.device;
      seen.back().inode = elsewhere.inode;
    }
  }
  for (const unsigned slots : {1u, 8u}) {
    JobPlan plan;
    // The entries and the walked files are complete before a plan is made and stay unchanged while
    // it runs, as a piece reaches its walked file through a pointer.
    for (size_t i = 0; i < kFiles; ++i) plan.AddCheck(i, seen[i], entries[i], true, &store.paths);
    plan.LargestFirst();
    std::map<size_t, PieceOutcome> found;
    RunPlan(
        {store.paths.root, slots}, plan,
        [&](size_t owner, const std::vector<PieceOutcome>& outcomes, const std::vector<const PlannedPiece*>& pieces) {
          EXPECT_EQ(found.count(owner), 0u) << "owner " << owner << " done twice";
          EXPECT_EQ(pieces.front()->work, PieceWork::CheckCopy);
          // The map is filled without a lock, so the test relies on RunPlan reporting finished
          // files one at a time, also with eight slots.
          found[owner] = outcomes.front();
        },
        nullptr, [] {}, [] { return false; });
    ASSERT_EQ(found.size(), kFiles) << slots << " slots";
    // Stops before the last file, whose identity was swapped. That one is checked below for its
    // fault alone, since without a judgement its verdict means nothing.
    for (size_t i = 0; i + 1 < kFiles; ++i) {
      EXPECT_EQ(found[i].verdict, cases[i % std::size(cases)].verdict) << paths[i] << ", " << slots << " slots";
      EXPECT_EQ(found[i].fault, PieceFault::None) << paths[i];
    }
    EXPECT_EQ(found[kFiles - 1].fault, PieceFault::Changed) << slots << " slots";
  }
}

// Evidence told by the test: each file's digest, and which candidates prove rot of which file.
class KnownEvidence : public MoveEvidence {
 public:
  std::map<std::string, std::string> digests;                            // by the new path
  std::map<std::pair<std::string, std::string>, FileClass> rotProven;    // (new path, entry)
  std::vector<RotSuspect> asked;

  // Looks up the file by its new path and ignores the entry it is compared with. A path for which
  // the test gave no digest has no value, which is not the same as a digest that fails to match.
  std::optional<std::string> ContentDigest(const Item& item, const ManifestEntry&) override {
    const auto found = digests.find(item.seen.path);
    if (found == digests.end()) return std::nullopt;
    return found->second;
  }
  std::vector<std::vector<FileClass>> ProveRot(const std::vector<RotSuspect>& suspects) override {
    // Keeps the latest question so a test can see who was suspected and in what order. The
    // suspects point to items of the tree, so look at them while that tree is still alive.
    asked = suspects;
    std::vector<std::vector<FileClass>> verdicts;
    for (const auto& suspect : suspects) {
      // One row for each suspect and one verdict for each of its candidates, in the order asked,
      // because the caller matches them by position. A pair that the test did not list counts as
      // unproven and gets New.
      auto& row = verdicts.emplace_back();
      for (const auto& candidate : suspect.candidates) {
        const auto found = rotProven.find({suspect.item->seen.path, candidate});
        row.push_back(found == rotProven.end() ? FileClass::New : found->second);
      }
    }
    return verdicts;
  }
};

// A tree of new files, each of the given path and size, over a manifest of missing entries.
class MoveFixture : public ::testing::Test {
 protected:
  void AddNewFile(const std::string& path, int64_t size) {
    TreeEntry entry;
    entry.path = path;
    entry.kind = EntryKind::File;
    entry.size = size;
    seen_.push_back(entry);
  }
  // Puts the entry in the manifest and its path in the missing list together, since a path that is
  // missing but unknown to the manifest would have no size or digest to match.
  void AddMissing(const std::string& path, int64_t size, const std::string& digest) {
    manifest_.entries[path] = Protected(store_.paths, size, digest);
    missing_.push_back(path);
  }
  // Walks the fake tree: every file new, every entry missing.
  TreeState Tree() {
    TreeState tree;
    // The items are copies of the entries in seen_, so times and other fields have to be set there
    // before this is called.
    for (auto& entry : seen_) tree.items().emplace_back(entry).fileClass = FileClass::New;
    tree.missing() = missing_;
    return tree;
  }
  Item& ItemAt(TreeState& tree, const std::string& path) {
    for (auto& item : tree.items()) {
      if (item.seen.path == path) return item;
    }
    // Throws for an unknown path, as there is no item to return a reference to. A misspelt path
    // thus fails the test at once.
    throw std::runtime_error(path);
  }

  ScratchStore store_;
  std::vector<TreeEntry> seen_;
  Manifest manifest_;
  std::vector<std::string> missing_;
};

TEST_F(MoveFixture, SameSizeAndDigestIsAMove) {
  AddMissing("old/a.txt", 10, Digest('a'));
  AddMissing("old/b.txt", 10, Digest('b'));
  AddMissing("old/c.txt", 20, Digest('c'));
  AddNewFile("new/b.txt", 10);
  AddNewFile("new/other.txt", 20);  // the size of c, not its content
  KnownEvidence evidence;
  evidence.digests = {{"new/b.txt", Digest('b')}, {"new/other.txt", Digest('x')}};
  TreeState tree = Tree();
  // The size narrows the choice and the digest decides: a.txt and b.txt are both 10 bytes, but
  // just b's digest fits the new file. The other new file has the 20 bytes of c.txt but the digest
  // x, so it stays new.
  FindMoves(tree, manifest_, {""}, true, evidence);
  EXPECT_EQ(ItemAt(tree, "new/b.txt").fileClass, FileClass::Moved);
  EXPECT_EQ(ItemAt(tree, "new/b.txt").from.str(), "old/b.txt");
  EXPECT_EQ(ItemAt(tree, "new/other.txt").fileClass, FileClass::New);
  // An entry claimed by a move leaves the missing list; the ones left keep their order.
  EXPECT_EQ(tree.missing(), (std::vector<std::string>{"old/a.txt", "old/c.txt"}));
}

TEST(RotCandidates, SameNameThenSameFolderThenOthersAtMostFour) {
  const std::vector<std::string> entries = {"a/y.txt", "docs/z.txt", "b/x.txt", "c/w.txt", "docs/v.txt", "e/x.txt"};
  // The two files named x.txt come first, then the two from docs, each group in the order of the
  // list. That makes four, so a/y.txt and c/w.txt are dropped.
  EXPECT_EQ(RotCandidates("docs/x.txt", entries),
            (std::vector<std::string>{"b/x.txt", "e/x.txt", "docs/z.txt", "docs/v.txt"}));
  // The shared name outranks the position in the list, and a list shorter than four is returned
  // whole.
  EXPECT_EQ(RotCandidates("x.txt", {"q.txt", "x.txt"}), (std::vector<std::string>{"x.txt", "q.txt"}));
}

TEST_F(MoveFixture, RottedMoveTakesTheFirstProvingEntryNotOneTakenByItsDigest) {
  AddMissing("old/photo.jpg", 50, Digest('p'));
  AddMissing("old/other.jpg", 50, Digest('o'));
  AddNewFile("new/photo.jpg", 50);  // rotted: matches no digest
  AddNewFile("new/other.jpg", 50);  // moved intact
  KnownEvidence evidence;
  evidence.digests = {{"new/photo.jpg", Digest('r')}, {"new/other.jpg", Digest('o')}};
  // Both entries would prove rot; the one taken by its digest is not the rotted file's.
  evidence.rotProven = {{{"new/photo.jpg", "old/other.jpg"}, FileClass::Damaged},
                        {{"new/photo.jpg", "old/photo.jpg"}, FileClass::Damaged}};
  TreeState tree = Tree();
  FindMoves(tree, manifest_, {""}, true, evidence);
  // One suspect is left: new/other.jpg was settled by its digest and needs no proof of rot.
  ASSERT_EQ(evidence.asked.size(), 1u);
  EXPECT_EQ(evidence.asked[0].candidates.front(), "old/photo.jpg");  // its own name first
  EXPECT_EQ(ItemAt(tree, "new/other.jpg").from.str(), "old/other.jpg");
  // The class tells of the damage and not of the move; that the file was also moved shows in
  // `from`, which still names the old entry.
  EXPECT_EQ(ItemAt(tree, "new/photo.jpg").fileClass, FileClass::Damaged);
  EXPECT_EQ(ItemAt(tree, "new/photo.jpg").from.str(), "old/photo.jpg");
  EXPECT_TRUE(tree.missing().empty());
}

TEST_F(MoveFixture, WithoutReadingAMoveIsToldBySizeAndTime) {
  AddMissing("old/a.txt", 10, Digest('a'));
  manifest_.entries["old/a.txt"].modifiedNs = 42;
  AddNewFile("new/a.txt", 10);
  AddNewFile("new/b.txt", 10);
  // One nanosecond off is enough to rule out new/a.txt, although it shares the old file's name.
  // The times are set before Tree() copies the entries.
  seen_[0].modifiedNs = 41;
  seen_[1].modifiedNs = 42;
  KnownEvidence evidence;
  TreeState tree = Tree();
  FindMoves(tree, manifest_, {""}, false, evidence);
  EXPECT_EQ(ItemAt(tree, "new/a.txt").fileClass, FileClass::New);
  // Size and time agree, so b.txt counts as the moved file in spite of its different name.
  EXPECT_EQ(ItemAt(tree, "new/b.txt").fileClass, FileClass::Moved);
  // Proving rot would need the contents, so with reading turned off the evidence must not be
  // asked.
  EXPECT_TRUE(evidence.asked.empty());
}

}  // namespace
