#pragma once
// The files of a tool's run as the engine sees them: the files its command line names,
// opened by their names in the system's code page, and its output, written beside its
// name and put in place when complete, after asking before replacing a file.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "platform/files_platform.h"

// What the files of one run share: the identities of the files it has read, which its
// output must never replace.
struct ToolFileSet {
  std::vector<FileIdentity> readIdentities;
};

// A file named by an argument of the command line (or by a default name where the argument
// is absent), opened when the run first needs it.
class ToolFileSource final : public engine::ByteSource {
 public:
  // The file named by argument `position`, or by `defaultName` when the command line has
  // fewer arguments (a null default: the empty name).
  ToolFileSource(ToolFileSet& set, int position, const char* defaultName = nullptr);
  ~ToolFileSource() override;

  const char* Name() const override { return name_.c_str(); }
  bool Open(std::string& whyNot) override;
  int64_t Size() override;
  int64_t ReadAt(int64_t offset, void* buffer, int64_t count) override;
  bool Close() override;
  uint32_t DosTime() override;
  bool Identity(FileIdentity& identity) override;

 private:
  ToolFileSet& set_;
  int position_;
  const char* defaultName_;
  std::string name_;
  FileHandle handle_ = kNoFile;
  int64_t position_in_file_ = 0;
};

// The output of a run: created as a partial file beside the name the command line gives,
// after the overwrite question where that name exists, and put under the name by Commit.
class ToolOutputFile final : public engine::ByteSink {
 public:
  // The output named by argument `position`, or `defaultName` without it; `offerNo` lets the
  // first overwrite question offer "No" and a new name.
  ToolOutputFile(ToolFileSet& set, int position, const char* defaultName, bool offerNo);
  ~ToolOutputFile() override;

  engine::SinkStatus Create() override;
  bool WriteAt(int64_t offset, const void* bytes, int64_t count) override;
  int64_t ReadAt(int64_t offset, void* buffer, int64_t count) override;
  int64_t Size() override;
  engine::SinkStatus Commit() override;
  void Discard() override;

 private:
  bool MoveTo(int64_t offset);

  ToolFileSet& set_;
  int position_;
  const char* defaultName_;
  bool offerNo_;
  std::string name_;
  FileHandle handle_ = kNoFile;
  int64_t filePosition_ = 0;
  bool incomplete_ = false;
  int64_t bytesSinceWriteBack_ = 0;
};

// Discards the output of the run that has one and has not completed it; for the ways a run
// ends that pass by the engine (an argument refused, a "Quit").
void DiscardIncompleteToolOutput();
