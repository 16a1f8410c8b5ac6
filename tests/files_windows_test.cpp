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

// Which failures of ReadFile are the disk's own, read past by vok as unreadable places, and
// which no other read would change.
TEST(MediaReadErrorTest, TheMediumsCodesAndNoOthers) {
  struct Case {
    DWORD code;
    bool media;
  };
  const Case cases[] = {
      {ERROR_CRC, true},           {ERROR_SECTOR_NOT_FOUND, true}, {ERROR_READ_FAULT, true},
      {ERROR_IO_DEVICE, true},     {483 /* ERROR_DEVICE_HARDWARE_ERROR */, true},
      {ERROR_NOT_READY, true},     {ERROR_GEN_FAILURE, true},      {ERROR_SEEK, true},
      {ERROR_ACCESS_DENIED, false}, {ERROR_SHARING_VIOLATION, false}, {ERROR_LOCK_VIOLATION, false},
      {ERROR_INVALID_HANDLE, false}, {ERROR_HANDLE_EOF, false},      {ERROR_NOT_ENOUGH_MEMORY, false},
      {ERROR_FILE_NOT_FOUND, false}, {ERROR_SUCCESS, false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsMediaReadError(static_cast<int>(c.code)), c.media) << "code " << c.code;
}

// A failed read keeps the system's own code for the caller to judge, not only its errno.
TEST(MediaReadErrorTest, AFailedReadKeepsItsCode) {
  ScratchDirectory dir;
  const std::string name = dir / "write-only";
  WriteWholeFile(name, "bytes");
  const HANDLE writer = CreateFileA(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  char buffer[5];
  EXPECT_EQ(ReadFromFile(reinterpret_cast<FileHandle>(writer), buffer, sizeof buffer), -1);
  EXPECT_EQ(LastReadFailure(), static_cast<int>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(IsMediaReadError(LastReadFailure()));
  CloseHandle(writer);
}

}  // namespace
