// vok's file operations where the system's answer is not the obvious one: a folder that is
// not there, a name already taken, a path with a closing separator.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "tool_runner.h"
#include "platform/tree_walk.h"
#include "vok/file_ops.h"
#include "vok/ranges/digest.h"
#include "vok/ranges/media_reads.h"

namespace {

TEST(FileOps, WalksAndEmptiesOfAMissingFolderDoNothing) {
  ScratchDirectory dir;
  const std::string missing = dir / "missing";
  size_t visited = 0;
  // The second argument is the base the names are told from. It is a real folder here, so the
  // missing one is the only reason for no visits.
  ForEachFileUnder(missing, dir.path(), [&](const std::string&) { ++visited; });
  EXPECT_EQ(visited, 0u);
  EmptyFolderIfPossible(missing);
  RemoveIfPresent(missing);
  // Cutting to length 0 must not create the file either; the Exists check after it would catch
  // that.
  CutFileIfPossible(missing, 0);
  EXPECT_FALSE(Exists(missing));
  // A missing file has size -1, which keeps it apart from an empty one, whose size is 0.
  EXPECT_EQ(FileSize(missing), -1);
}

TEST(FileOps, ForEachFileUnderNamesFilesAtAnyDepthFromTheBase) {
  ScratchDirectory dir;
  std::string error;
  ASSERT_TRUE(CreateFolders(dir / "store/p/ab", error)) << error;
  // A folder with nothing in it must leave no trace in the result, since the walk names files and
  // not folders.
  ASSERT_TRUE(CreateFolders(dir / "store/p/empty", error)) << error;
  WriteWholeFile(dir / "store/p/ab/one.vok", "1");
  WriteWholeFile(dir / "store/p/two.vok", "22");
  std::set<std::string> seen;
  ForEachFileUnder(dir / "store/p", dir / "store", [&](const std::string& path) { seen.insert(path); });
  // The names start with "p/" because the base is "store", one level above the folder walked. They
  // are gathered in a set, so the order of the walk is not part of the check.
  EXPECT_EQ(seen, (std::set<std::string>{"p/ab/one.vok", "p/two.vok"}));
}

TEST(FileOps, EmptyFolderKeepsTheFolderAndTakesNestedFolders) {
  ScratchDirectory dir;
  std::string error;
  ASSERT_TRUE(CreateFolders(dir / "tmp/deep/deeper", error)) << error;
  WriteWholeFile(dir / "tmp/deep/deeper/file", "x");
  WriteWholeFile(dir / "tmp/file", "x");
  EmptyFolderIfPossible(dir / "tmp");
  // Only the contents go. The folder itself must survive, even though one of its children is two
  // folders deep with a file at the bottom.
  EXPECT_TRUE(IsFolder(dir / "tmp"));
  EXPECT_FALSE(ExistsNoFollow(dir / "tmp/deep"));
  EXPECT_FALSE(ExistsNoFollow(dir / "tmp/file"));
}

TEST(FileOps, CopyExclusiveNeverReplacesWhatIsThere) {
  ScratchDirectory dir;
  WriteWholeFile(dir / "from", "new bytes");
  WriteWholeFile(dir / "to", "old");
  std::string error;
  EXPECT_FALSE(CopyFileExclusive(dir / "from", dir / "to", error));
  EXPECT_FALSE(error.empty());
  // The refusal alone is not enough: a copy that opened the target and cut it before failing would
  // still return false.
  EXPECT_EQ(ReadWholeFile(dir / "to"), "old");
  error.clear();
  EXPECT_TRUE(CopyFileExclusive(dir / "from", dir / "fresh", error)) << error;
  EXPECT_EQ(ReadWholeFile(dir / "fresh"), "new bytes");
}

TEST(FileOps, FailuresGiveTheSystemsReason) {
  ScratchDirectory dir;
  WriteWholeFile(dir / "file", "x");
  std::string error;
  EXPECT_FALSE(RenameFile(dir / "file", dir / "no/such/folder/file", error));
  EXPECT_FALSE(error.empty());
  // A rename that fails must leave the source where it was.
  EXPECT_TRUE(Exists(dir / "file"));
  // Cleared so that the message of the failed rename cannot satisfy the check on the next call.
  error.clear();
  // A file where a folder must go.
  EXPECT_FALSE(CreateFolders(dir / "file/below", error));
  EXPECT_FALSE(error.empty());
}

TEST(FileOps, FindFolderHoldingLooksUpwardsOnly) {
  ScratchDirectory dir;
  std::string error;
  ASSERT_TRUE(CreateFolders(dir / "tree/.vok", error)) << error;
  ASSERT_TRUE(CreateFolders(dir / "tree/a/b", error)) << error;
  // This plain file lies on the way up from tree/a/b to tree. The search must pass over it and go
  // on to the folder of the same name one level higher.
  WriteWholeFile(dir / "tree/a/.vok", "a file, not a store");
  // Compared as paths: on Windows the folder found is spelled with '/', the scratch one with '\'.
  EXPECT_EQ(NativePath(FindFolderHolding(dir / "tree/a/b", ".vok").value_or("")), NativePath(dir / "tree"));
  // The starting folder counts too: it holds .vok itself, so it is the answer.
  EXPECT_EQ(NativePath(FindFolderHolding(dir / "tree", ".vok").value_or("")), NativePath(dir / "tree"));
  // The folders above the scratch one belong to the machine, so the name has to be one that
  // nothing there would carry.
  EXPECT_EQ(FindFolderHolding(dir.path(), ".vok-never-made-here"), std::nullopt);
}

TEST(FileOps, ClosingSeparatorGoesExceptFromARoot) {
  EXPECT_EQ(WithoutClosingSeparator("/a/b/"), "/a/b");
  EXPECT_EQ(WithoutClosingSeparator("/a/b"), "/a/b");
  // Here the separator is the whole path; taking it away would leave an empty string, which names
  // no root.
  EXPECT_EQ(WithoutClosingSeparator("/"), "/");
  EXPECT_EQ(RelativePath("/a/b/c", "/a"), "b/c");
  // rfind with position 0 can match only at the start, so this asks whether the result begins with
  // "..": /x/c does not lie below /a/b and the path has to climb first.
  EXPECT_EQ(RelativePath("/x/c", "/a/b").rfind("..", 0), 0u);
}

// The unreadable places of a file, as reads find them in any order and more than once: kept in
// order, apart, touching ones joined.
TEST(FileOps, UnreadablePlacesStayOrderedAndJoined) {
  using Ranges = std::vector<std::pair<int64_t, int64_t>>;
  struct Case {
    const char* name;
    Ranges added;
    Ranges kept;
  };
  // Each pair is an offset and a length, not an end. In the bridging case the third place covers
  // 4000 to 9000, overlapping both 0 to 4096 and 8192 to 12288, so a single place of 12288 bytes
  // remains.
  const Case cases[] = {
      {"apart, out of order", {{8192, 4096}, {0, 4096}}, {{0, 4096}, {8192, 4096}}},
      {"touching", {{0, 4096}, {4096, 4096}}, {{0, 8192}}},
      {"touching from after", {{4096, 4096}, {0, 4096}}, {{0, 8192}}},
      {"the same place twice", {{4096, 4096}, {4096, 4096}}, {{4096, 4096}}},
      {"inside another", {{0, 12288}, {4096, 100}}, {{0, 12288}}},
      {"bridging two", {{0, 4096}, {8192, 4096}, {4000, 5000}}, {{0, 12288}}},
      {"empty", {{4096, 0}}, {}},
  };
  for (const Case& c : cases) {
    std::vector<ByteRange> ranges;
    for (const auto& [offset, length] : c.added) AddByteRange(ranges, {offset, length});
    Ranges kept;
    for (const auto& range : ranges) kept.emplace_back(range.offset, range.length);
    EXPECT_EQ(kept, c.kept) << c.name;
  }
  // These cover the bytes 4096 to 8191 and 12288 to 12297. The checks below sit on the edges: a
  // read of 4096 bytes from 0 stops just short of the first place, one byte more touches it, and
  // 4096 bytes from 8192 exactly fill the gap.
  const std::vector<ByteRange> places = {{4096, 4096}, {12288, 10}};
  EXPECT_FALSE(OverlapsAny(places, 0, 4096));
  EXPECT_TRUE(OverlapsAny(places, 0, 4097));
  EXPECT_TRUE(OverlapsAny(places, 8191, 1));
  EXPECT_FALSE(OverlapsAny(places, 8192, 4096));
  EXPECT_TRUE(OverlapsAny(places, 12297, 1));
  EXPECT_FALSE(OverlapsAny(places, 12298, 100));
}

// A digest fed in uneven pieces is that of the file holding their concatenation, and digests in
// progress side by side do not share their state.
TEST(FileOps, StreamingDigestIsTheDigestOfTheConcatenation) {
  ScratchDirectory dir;
  std::string bytes;
  // The pattern repeats every 251 bytes, so it does not line up with blocks whose size is a power
  // of two, and a block skipped or fed twice would change the digest. The largest product, about
  // 39 million, fits an int.
  for (int i = 0; i < 300000; ++i) bytes += static_cast<char>(i * 131 % 251);
  WriteWholeFile(dir / "whole", bytes);
  WriteWholeFile(dir / "empty", "");
  std::string error;
  StreamingDigest pieces;
  StreamingDigest nothing;
  // The position moves on before the step grows, so no byte is missed: the steps are 1, 10, 37,
  // 118 and the pieces start at 0, 1, 11, 48. The last piece is cut to what is left.
  for (size_t at = 0, step = 1; at < bytes.size(); at += step, step = step * 3 + 7) {
    pieces.Update(bytes.data() + at, std::min(step, bytes.size() - at));
  }
  EXPECT_EQ(pieces.Hex(), *DigestOfFile(dir / "whole", error)) << error;
  // This one was never updated while the other was being fed. It must still give the digest of no
  // bytes at all.
  EXPECT_EQ(nothing.Hex(), *DigestOfFile(dir / "empty", error)) << error;
}

}  // namespace
