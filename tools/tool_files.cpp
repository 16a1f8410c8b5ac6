#include "tools/tool_files.h"

#include <algorithm>

#include "engine/core/bounded_string.h"
#include "tools/console.h"
#include "tools/dialogs.h"
#include "tools/driver.h"

namespace {

// The output of this run while it is incomplete, for the ways out that pass by the engine.
ToolOutputFile* IncompleteOutput = nullptr;

// The disk works on what the output holds so far while the run computes the rest, so that
// the flush at the end waits only for the last part.
constexpr int64_t kWriteBackStep = 8 << 20;

bool SameFile(const FileIdentity& a, const FileIdentity& b) { return a.volume == b.volume && a.index == b.index; }

// Compares identities and not names, so another spelling of an input's path is still recognised. A
// name whose identity cannot be had, such as one that does not exist yet, counts as no input.
bool IsReadFile(const ToolFileSet& set, const char* name) {
  FileIdentity identity;
  if (!IdentityOfNamedFile(name, identity)) return false;
  return std::any_of(set.readIdentities.begin(), set.readIdentities.end(),
                     [&](const FileIdentity& read) { return SameFile(read, identity); });
}

// How Create ends when the user quits at the question about the existing file `existing`,
// which is closed: the tool's profile says whether "Quit" shows before or after the close.
engine::SinkStatus QuitAtOverwriteQuestion(FileHandle existing) {
  if (ActiveProfile().quitShownBeforeClose) {
    PrintLine("Quit");
    if (!CloseFileHandle(existing)) return {false, "Can't close WriteFile"};
    return {false, ""};
  }
  if (!CloseFileHandle(existing)) return {false, "Can't close WriteFile"};
  return {false, "Quit"};
}

// The argument at `position`, or the default without it; false with the refusal where the
// argument is too long to name the file it meant.
bool ResolveName(int position, const char* defaultName, std::string& name, std::string& whyNot) {
  // The default stands in only for a missing argument; one given as an empty string stays empty.
  // With no default, a missing argument also resolves to the empty name.
  if (ArgumentCount() < position && defaultName != nullptr) {
    name = defaultName;
    return true;
  }
  const ArgumentCheck check = CheckArgument(position);
  if (!check.ok) {
    whyNot = check.refusal;
    return false;
  }
  // Argument would end the run on an overlong text, but the check above has already turned that
  // into a refusal.
  name = Argument(position).c_str();
  return true;
}

std::string CantCreate(const std::string& name) { return "Can't create file " + name; }

}  // namespace

ToolFileSource::ToolFileSource(ToolFileSet& set, int position, const char* defaultName)
    : set_(set), position_(position), defaultName_(defaultName) {}

ToolFileSource::~ToolFileSource() { Close(); }

bool ToolFileSource::Open(std::string& whyNot) {
  if (!ResolveName(position_, defaultName_, name_, whyNot)) return false;
  handle_ = OpenRegularFile(name_.c_str(), FileAccess::ReadDenyWrite);
  if (handle_ == kNoFile) return false;
  position_in_file_ = 0;
  FileIdentity identity;
  // The identity stays in the set after Close, so an input that has been read and closed still
  // cannot be chosen as the output.
  if (IdentityOfOpenFile(handle_, identity)) set_.readIdentities.push_back(identity);
  return true;
}

int64_t ToolFileSource::Size() { return handle_ == kNoFile ? -1 : SizeOfFile(handle_); }

int64_t ToolFileSource::ReadAt(int64_t offset, void* buffer, int64_t count) {
  if (handle_ == kNoFile) return -1;
  // Sequential reads need no seek: after 100 bytes read at offset 0, a read at 100 goes straight
  // on.
  if (offset != position_in_file_) {
    if (!SeekFileHandle(handle_, offset)) return -1;
    position_in_file_ = offset;
  }
  const int64_t moved = ReadFromFile(handle_, buffer, count);
  if (moved > 0) position_in_file_ += moved;
  return moved;
}

bool ToolFileSource::Close() {
  const bool closed = handle_ == kNoFile || CloseFileHandle(handle_);
  // The handle is cleared even when closing failed, so the destructor does not close it a second
  // time.
  handle_ = kNoFile;
  return closed;
}

uint32_t ToolFileSource::DosTime() { return handle_ == kNoFile ? 0 : LastWriteDosTime(handle_); }

bool ToolFileSource::Identity(FileIdentity& identity) {
  return handle_ != kNoFile && IdentityOfOpenFile(handle_, identity);
}

ToolOutputFile::ToolOutputFile(ToolFileSet& set, int position, const char* defaultName, bool offerNo)
    : set_(set), position_(position), defaultName_(defaultName), offerNo_(offerNo) {}

ToolOutputFile::~ToolOutputFile() { Discard(); }

engine::SinkStatus ToolOutputFile::Create() {
  std::string whyNot;
  if (!ResolveName(position_, defaultName_, name_, whyNot)) return {false, whyNot};
  Str255 current(name_.c_str());
  bool offerNo = offerNo_;
  bool existingRefused = false;
  bool closeFailed = false;
  for (;;) {
    current.CutTo(ActiveProfile().createNameLimit);
    name_ = current.c_str();
    if (IsReadFile(set_, current.c_str())) return {false, CantCreate(name_)};
    // Existence test: a file that cannot be opened for reading and writing counts as absent
    // to the question, but it cannot be replaced either.
    const FileHandle existing = OpenRegularFile(current.c_str(), FileAccess::ReadWriteShared);
    if (existing == kNoFile) {
      FileIdentity named;
      existingRefused = IdentityOfNamedFile(current.c_str(), named);
      break;
    }
    const OverwriteAnswer answer = AskOverwrite(current.c_str(), offerNo);
    if (answer == OverwriteAnswer::Replace) {
      closeFailed = !CloseFileHandle(existing);
      break;
    }
    if (answer == OverwriteAnswer::Quit) return QuitAtOverwriteQuestion(existing);
    if (!CloseFileHandle(existing)) return {false, "Can't close WriteFile"};
    current = ReadNewName();
    offerNo = true;
  }
  handle_ = existingRefused ? kNoFile : CreatePartialFile(name_.c_str());
  if (handle_ == kNoFile || closeFailed) {
    if (handle_ != kNoFile) CloseFileHandle(handle_);
    handle_ = kNoFile;
    DiscardPartialFile();
    return {false, CantCreate(name_)};
  }
  filePosition_ = 0;
  bytesSinceWriteBack_ = 0;
  incomplete_ = true;
  IncompleteOutput = this;
  return {};
}

bool ToolOutputFile::MoveTo(int64_t offset) {
  // Reads and writes share one tracked position, so switching between them seeks only when the
  // offset differs from where the last transfer ended.
  if (offset == filePosition_) return true;
  if (!SeekFileHandle(handle_, offset)) return false;
  filePosition_ = offset;
  return true;
}

bool ToolOutputFile::WriteAt(int64_t offset, const void* bytes, int64_t count) {
  if (handle_ == kNoFile || !MoveTo(offset) || !WriteToFile(handle_, bytes, count)) return false;
  filePosition_ += count;
  bytesSinceWriteBack_ += count;
  // The counter restarts after each hand-over, so writes of 1 MiB start one on every eighth call.
  if (bytesSinceWriteBack_ >= kWriteBackStep) {
    StartWritingToDisk(handle_);
    bytesSinceWriteBack_ = 0;
  }
  return true;
}

int64_t ToolOutputFile::ReadAt(int64_t offset, void* buffer, int64_t count) {
  if (handle_ == kNoFile || !MoveTo(offset)) return -1;
  const int64_t moved = ReadFromFile(handle_, buffer, count);
  if (moved > 0) filePosition_ += moved;
  return moved;
}

int64_t ToolOutputFile::Size() { return handle_ == kNoFile ? -1 : SizeOfFile(handle_); }

// A failed return leaves incomplete_ set, so a later Discard still removes the partial file. An
// output without an open handle reports size -1 and therefore fails here.
engine::SinkStatus ToolOutputFile::Commit() {
  const int64_t size = Size();
  bool failed = size < 0;
  // A failed flush does not skip the close below, so the handle is released either way.
  if (handle_ != kNoFile && size > 0 && !FlushFileToDisk(handle_)) failed = true;
  if (handle_ != kNoFile && !CloseFileHandle(handle_)) failed = true;
  handle_ = kNoFile;
  if (failed) return {false, "Can't close WriteFile"};
  // An empty output counts as success but leaves no file: the partial one is discarded.
  if (size == 0) {
    Discard();
    return {};
  }
  if (!CommitPartialFile()) return {false, CantCreate(name_)};
  incomplete_ = false;
  IncompleteOutput = nullptr;
  return {};
}

void ToolOutputFile::Discard() {
  if (!incomplete_) return;
  // Clearing the flag first makes repeated calls harmless, such as one from EndRun followed by the
  // destructor.
  incomplete_ = false;
  if (IncompleteOutput == this) IncompleteOutput = nullptr;
  if (handle_ != kNoFile) CloseFileHandle(handle_);
  handle_ = kNoFile;
  DiscardPartialFile();
}

void DiscardIncompleteToolOutput() {
  if (IncompleteOutput != nullptr) IncompleteOutput->Discard();
}
