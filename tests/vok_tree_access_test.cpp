// Reaching a tree's files through held folders: a link planted anywhere on the way is refused,
// not followed; a path far longer than one lookup may be still opens; names change in one step.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/tree_access.h"
#include "tool_runner.h"

namespace {

// Returns at most the first 64 bytes, enough for the short texts these tests write. A failed read
// gives the empty string, so the caller's comparison fails. The handle stays open and the caller
// closes it.
std::string ReadAll(FileHandle file) {
  std::string bytes(64, '\0');
  // pread takes its own offset, so the result does not depend on where the handle's file position
  // stands.
  const int64_t got = pread(static_cast<int>(file), bytes.data(), bytes.size(), 0);
  bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return bytes;
}

TEST(TreeAccess, OpensOnlyRegularFilesReachedWithoutALink) {
  ScratchDirectory dir;
  const std::string root = dir / "tree";
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/sub").c_str(), 0755), 0);
  WriteWholeFile(root + "/sub/file", "inside");
  // This file lies beside the tree, in the root's parent folder. "sub/link", "up/secret" and
  // "sub/../../secret" would each reach it if followed, so their refusal can't come from a missing
  // target.
  WriteWholeFile(dir / "secret", "outside");
  ASSERT_EQ(symlink((dir / "secret").c_str(), (root + "/sub/link").c_str()), 0);
  ASSERT_EQ(symlink(dir.path().c_str(), (root + "/up").c_str()), 0);
  ASSERT_EQ(mkfifo((root + "/sub/fifo").c_str(), 0644), 0);
  struct Case {
    const char* path;
    OpenFailure failure;
  };
  constexpr OpenFailure kOpens = OpenFailure::None;
  constexpr OpenFailure kNoName = OpenFailure::NoFile;
  const Case cases[] = {
      {"sub/file", kOpens},         {"sub/link", kNoName},  // a link at the file itself
      {"up/secret", kNoName},                               // a link on the way
      {"sub/fifo", kNoName},                                // refused at once, not waited on
      {"sub", kNoName},             {"sub/missing", kNoName}, {"sub/../../secret", kNoName},
  };
  for (const Case& each : cases) {
    std::string error;
    // Starts at a value that no case expects, so the call must set it on success as well as on
    // failure.
    OpenFailure failure = OpenFailure::Refused;
    const FileHandle file = OpenFileBeneath(root, each.path, FileAccess::ReadDenyWrite, failure, error);
    EXPECT_EQ(failure, each.failure) << each.path << ": " << error;
    // The handle and the failure value must agree: a handle comes back exactly when the case
    // expects None.
    EXPECT_EQ(file != kNoFile, each.failure == kOpens) << each.path;
    if (file == kNoFile) {
      EXPECT_FALSE(error.empty()) << each.path;
      continue;
    }
    EXPECT_EQ(ReadAll(file), "inside");
    close(static_cast<int>(file));
  }
  // The superuser may open a file whatever its mode bits say, so mode 0 would refuse nothing there
  // and the check is skipped.
  if (geteuid() != 0) {
    // What the system refuses of the file itself is no change of the name.
    ASSERT_EQ(chmod((root + "/sub/file").c_str(), 0), 0);
    std::string error;
    // Starts at None here, so that Refused can only have come from the call.
    OpenFailure failure = OpenFailure::None;
    EXPECT_EQ(OpenFileBeneath(root, "sub/file", FileAccess::ReadDenyWrite, failure, error), kNoFile);
    EXPECT_EQ(failure, OpenFailure::Refused) << error;
  }
}

// A walk's steps: a folder's names listed from its held descriptor, as often as asked; a folder
// opened below it and the way back up, to the same folder.
TEST(TreeAccess, HeldFoldersListAndLeadDownAndUp) {
  ScratchDirectory dir;
  ASSERT_EQ(mkdir((dir / "below").c_str(), 0755), 0);
  WriteWholeFile(dir / "a", "a");
  WriteWholeFile(dir / "b", "b");
  ASSERT_EQ(symlink("a", (dir / "link").c_str()), 0);
  std::string error;
  const HeldFolder top = OpenFolderBeneath(dir.path(), "", error);
  ASSERT_TRUE(top.valid()) << error;
  // The second round fails if listing leaves the held descriptor's read position at the end of the
  // folder, or if names pile up wrongly.
  for (int listing = 0; listing < 2; ++listing) {
    std::vector<std::string> names;
    ASSERT_TRUE(ListNamesIn(top, names, error)) << error;
    // A folder yields its names in no set order, so they are sorted before the comparison. The
    // expected list also demands that "." and ".." are left out and that the link appears under
    // its own name.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "below", "link"})) << "listing " << listing;
  }
  EXPECT_FALSE(OpenFolderIn(top, "link", error).valid());
  EXPECT_FALSE(OpenFolderIn(top, "a", error).valid());
  const HeldFolder below = OpenFolderIn(top, "below", error);
  ASSERT_TRUE(below.valid()) << error;
  const HeldFolder above = OpenFolderAbove(below, error);
  ASSERT_TRUE(above.valid()) << error;
  TreeEntry topEntry;
  TreeEntry aboveEntry;
  // The two folders are held separately, so it is their described identity, not their handles,
  // that shows they are the same folder.
  ASSERT_TRUE(DescribeHeldFolder(top, topEntry) && DescribeHeldFolder(above, aboveEntry));
  EXPECT_TRUE(SameFile(topEntry, aboveEntry));
  EXPECT_EQ(aboveEntry.kind, EntryKind::Directory);
}

TEST(TreeAccess, APathOfManyKilobytesOpensAndDescribes) {
  ScratchDirectory dir;
  const std::string component(200, 'd');
  std::string relative;
  int folder = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(folder, 0);
  // 100 levels of 200-byte names: 20 KiB, five times what one lookup by path takes.
  for (int level = 0; level < 100; ++level) {
    // Each level is made relative to the held folder, because the full path soon grows too long to
    // pass in one call.
    ASSERT_EQ(mkdirat(folder, component.c_str(), 0755), 0);
    const int next = openat(folder, component.c_str(), O_RDONLY | O_DIRECTORY);
    // The parent can be closed once its child is open, so the loop holds one descriptor between
    // levels, however deep it goes.
    close(folder);
    folder = next;
    relative += component + "/";
  }
  const int file = openat(folder, "deep", O_WRONLY | O_CREAT, 0644);
  ASSERT_EQ(write(file, "deep", 4), 4);
  close(file);
  close(folder);
  relative += "deep";
  // Each level adds 200 + 1 characters, so the path has 100 * 201 + 4 = 20104.
  ASSERT_GT(relative.size(), 16384u);
  std::string error;
  const FileHandle opened = OpenFileBeneath(dir.path(), relative, FileAccess::ReadDenyWrite, error);
  ASSERT_NE(opened, kNoFile) << error;
  EXPECT_EQ(ReadAll(opened), "deep");
  close(static_cast<int>(opened));
  // The parent is held open and the last name is kept apart, so the file can be described with a
  // lookup of one short name.
  const NameInFolder place = OpenParentBeneath(dir.path(), relative, error);
  ASSERT_TRUE(place.folder.valid()) << error;
  const auto entry = DescribeIn(place.folder, place.name, error);
  ASSERT_TRUE(entry) << error;
  EXPECT_EQ(entry->kind, EntryKind::File);
  EXPECT_EQ(entry->size, 4);
}

TEST(TreeAccess, NamesChangeInOneStepAndLinksNeverReplace) {
  ScratchDirectory dir;
  WriteWholeFile(dir / "a", "first");
  WriteWholeFile(dir / "b", "second");
  std::string error;
  const HeldFolder folder = OpenFolderBeneath(dir.path(), "", error);
  ASSERT_TRUE(folder.valid()) << error;
  const ExchangeResult exchanged = ExchangeIn(folder, "a", "b", error);
  // A result that is neither Failed nor Exchanged is accepted too; the contents are then not
  // compared, and the steps below hold either way.
  ASSERT_NE(exchanged, ExchangeResult::Failed) << error;
  if (exchanged == ExchangeResult::Exchanged) {
    EXPECT_EQ(ReadWholeFile(dir / "a"), "second");
    EXPECT_EQ(ReadWholeFile(dir / "b"), "first");
  }
  // Both names exist whether or not the exchange took place, so linking onto "b" must fail rather
  // than replace it.
  EXPECT_FALSE(LinkIn(folder, "a", "b", error));
  EXPECT_TRUE(LinkIn(folder, "a", "c", error)) << error;
  const auto a = DescribeIn(folder, "a", error);
  const auto c = DescribeIn(folder, "c", error);
  ASSERT_TRUE(a && c);
  // "c" is a second name for the file of "a", not a copy, so both describe the same file.
  EXPECT_TRUE(SameFile(*a, *c));
  EXPECT_TRUE(RemoveIn(folder, "c", error)) << error;
  EXPECT_FALSE(DescribeIn(folder, "c", error));
}

}  // namespace
