// The partial output on Windows: put in place over an existing file in one step, refused
// without harm while another program holds the file, and removed when the run gives up.

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "platform/files_platform.h"
#include "tool_runner.h"

namespace {

// Creates the partial file of `finalName` holding `bytes` and closes it.
void WritePartial(const std::string& finalName, const std::string& bytes) {
  const FileHandle partial = CreatePartialFile(finalName.c_str());
  ASSERT_NE(partial, kNoFile);
  ASSERT_TRUE(WriteToFile(partial, bytes.data(), static_cast<int64_t>(bytes.size())));
  ASSERT_TRUE(FlushFileToDisk(partial));
  ASSERT_TRUE(CloseFileHandle(partial));
}

std::string PartialFilesIn(const std::string& folder) {
  std::string names;
  for (const auto& [name, bytes] : FilesIn(folder)) {
    if (name.ends_with(kPartialFileSuffix)) names += name + "\n";
  }
  return names;
}

TEST(PartialFileTest, ReplacesAnExistingFile) {
  ScratchDirectory dir;
  const std::string name = dir / "out.vok";
  WriteWholeFile(name, "older");
  WritePartial(name, "newer");
  EXPECT_EQ(ReadWholeFile(name), "older") << "the name keeps the older file until the end";
  ASSERT_TRUE(CommitPartialFile());
  EXPECT_EQ(ReadWholeFile(name), "newer");
  EXPECT_EQ(PartialFilesIn(dir.path()), "");
}

TEST(PartialFileTest, AFileHeldByAnotherProgramStaysAsItWas) {
  ScratchDirectory dir;
  const std::string name = dir / "held.vok";
  WriteWholeFile(name, "older");
  // Another program reads the file and lets others read and write it, but not delete it.
  const HANDLE holder = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  WritePartial(name, "newer");
  EXPECT_FALSE(CommitPartialFile());
  DiscardPartialFile();
  CloseHandle(holder);
  EXPECT_EQ(ReadWholeFile(name), "older");
  EXPECT_EQ(PartialFilesIn(dir.path()), "");
}

TEST(PartialFileTest, RemovedOnAControlEventWhileOpen) {
  ScratchDirectory dir;
  const std::string name = dir / "out.fix";
  const FileHandle partial = CreatePartialFile(name.c_str());
  ASSERT_NE(partial, kNoFile);
  ASSERT_TRUE(WriteToFile(partial, "part", 4));
  RemovePartialFileOnSignal();
  CloseFileHandle(partial);
  EXPECT_EQ(PartialFilesIn(dir.path()), "");
  EXPECT_FALSE(FileExists(name));
  DiscardPartialFile();
}

}  // namespace
