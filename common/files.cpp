#include "common/files.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/console.h"
#include "common/dialogs.h"
#include "common/driver.h"
#include "platform/files_platform.h"

FileSlot file_slots::ReadFile;
FileSlot file_slots::WriteFile;
FileSlot file_slots::HostReadFile;
int32_t BytesRead = 0;

namespace {

// Whether a failure waits for the next check; which failure it was is never shown.
bool ErrorPending = false;

void RecordError() { ErrorPending = true; }

// Reads and clears the pending error.
bool TakePendingError() {
  const bool pending = ErrorPending;
  ErrorPending = false;
  return pending;
}

// Identities of the files this run has opened for reading. Where the system has no sharing
// modes nothing stops the create step from emptying one of them, so it compares identities;
// where it has, the comparison still refuses before any question, the same on every system.
FileIdentity ReadIdentities[8];
int ReadIdentityCount = 0;

bool SameFile(const FileIdentity& a, const FileIdentity& b) { return a.volume == b.volume && a.index == b.index; }

void RememberReadIdentity(FileHandle file) {
  FileIdentity identity;
  if (!IdentityOfOpenFile(file, identity)) return;
  for (int i = 0; i < ReadIdentityCount; ++i) {
    if (SameFile(ReadIdentities[i], identity)) return;
  }
  if (ReadIdentityCount < 8) ReadIdentities[ReadIdentityCount++] = identity;
}

bool IsReadFileIdentity(const char* name) {
  FileIdentity identity;
  if (!IdentityOfNamedFile(name, identity)) return false;
  for (int i = 0; i < ReadIdentityCount; ++i) {
    if (SameFile(ReadIdentities[i], identity)) return true;
  }
  return false;
}

void CloseSlot(FileSlot& slot) {
  slot.rangeStart = 0;
  slot.rangeLength = -1;
  slot.position = 0;
  slot.toSink = false;
  if (slot.handle == kNoFile) return;
  if (!CloseFileHandle(slot.handle)) RecordError();
  slot.handle = kNoFile;
}

// The range laid over a name, and the output sink (set once per run by their host).
std::string RangeAlias;
std::string RangePath;
int64_t RangeOffset = 0;
int64_t RangeLength = -1;
std::string SinkAlias;
void (*Sink)(const uint8_t*, int32_t) = nullptr;
void (*ReadTap)(int64_t, const uint8_t*, int64_t) = nullptr;
int64_t SinkBytes = 0;

// Reads from the slot's position, never past the end of its range; -1 on failure.
int64_t ReadSlot(FileSlot& slot, void* buffer, int64_t count) {
  if (slot.handle == kNoFile) return -1;
  if (slot.rangeLength < 0) return ReadFromFile(slot.handle, buffer, count);
  count = std::clamp<int64_t>(slot.rangeLength - slot.position, 0, count);
  const int64_t moved = count == 0 ? 0 : ReadFromFile(slot.handle, buffer, count);
  if (moved > 0 && ReadTap != nullptr && file_slots::WriteFile.toSink)
    ReadTap(slot.position, static_cast<const uint8_t*>(buffer), moved);
  if (moved > 0) slot.position += moved;
  return moved;
}

// Whether this run's partial output waits for CloseWriteFile to complete it.
bool OutputIncomplete = false;

// Output bytes written since the disk was last asked to start on them.
constexpr int64_t kWriteBackStep = 8 << 20;
int64_t BytesSinceWriteBack = 0;

[[noreturn]] void FatalCantCreate(const char* name) {
  Str255 message("Can't create file ");
  message.Append(name);
  Fatal(message.c_str());
}

}  // namespace

void OpenForReading(FileSlot& slot, const char* name) {
  CloseSlot(slot);
  slot.name.Assign(name);
  const bool ranged = !RangeAlias.empty() && RangeAlias == name;
  const FileHandle file = ranged ? OpenRegularFileByUtf8Path(RangePath.c_str(), FileAccess::ReadDenyWrite)
                                 : OpenRegularFile(name, FileAccess::ReadDenyWrite);
  if (file == kNoFile || (ranged && !SeekFileHandle(file, RangeOffset))) {
    if (file != kNoFile) CloseFileHandle(file);
    RecordError();
  } else {
    slot.handle = file;
    if (ranged) {
      slot.rangeStart = RangeOffset;
      slot.rangeLength = RangeLength;
    }
    RememberReadIdentity(file);
  }
  CheckReadOpen();
}

void CheckReadOpen() {
  if (TakePendingError()) Fatal("ReadFile not found");
}

void OpenReadFile(const char* name) {
  OpenForReading(ReadFile, name);
  if (FileSize(ReadFile) == 0) {
    Str255 message(name);
    message.Append(" is ZeroFile!");
    Fatal(message.c_str());
  }
}

void CloseReadFile() { CloseSlot(ReadFile); }

void CreateWriteFile(const char* name, bool offerNo) {
  if (Sink != nullptr && SinkAlias == name) {
    CloseSlot(WriteFile);
    WriteFile.name.Assign(name);
    WriteFile.toSink = true;
    SinkBytes = 0;
    return;
  }
  Str255 current(name);
  bool existingRefused = false;
  for (;;) {
    current.CutTo(ActiveProfile().createNameLimit);
    CloseSlot(WriteFile);
    WriteFile.name = current;
    if (IsReadFileIdentity(current.c_str())) {
      TakePendingError();
      FatalCantCreate(current.c_str());
    }
    // Existence test: a file that cannot be opened for reading and writing counts as absent
    // to the question, but it cannot be replaced either.
    const FileHandle existing = OpenRegularFile(current.c_str(), FileAccess::ReadWriteShared);
    if (existing == kNoFile) {
      ErrorPending = false;
      FileIdentity named;
      existingRefused = IdentityOfNamedFile(current.c_str(), named);
      break;
    }
    WriteFile.handle = existing;
    Str255 newName;
    if (!AskOverwrite(current.c_str(), offerNo, newName)) break;
    current = newName;
    offerNo = true;
  }
  CloseSlot(WriteFile);
  const FileHandle created = existingRefused ? kNoFile : CreatePartialFile(WriteFile.name.c_str());
  if (created == kNoFile) RecordError();
  if (TakePendingError()) {
    if (created != kNoFile) CloseFileHandle(created);
    DiscardPartialFile();
    FatalCantCreate(WriteFile.name.c_str());
  }
  WriteFile.handle = created;
  OutputIncomplete = true;
}

void ReleaseExistingFile() {
  CloseSlot(WriteFile);
  if (TakePendingError()) Fatal("Can't close WriteFile");
}

void CloseWriteFile() {
  if (WriteFile.toSink) {
    CloseSlot(WriteFile);
    return;
  }
  const int64_t size = FileSize(WriteFile);
  if (WriteFile.handle != kNoFile && size > 0 && !FlushFileToDisk(WriteFile.handle)) RecordError();
  CloseSlot(WriteFile);
  if (TakePendingError()) Fatal("Can't close WriteFile");
  if (size == 0) {
    DiscardIncompleteOutput();
    return;
  }
  if (!CommitPartialFile()) FatalCantCreate(WriteFile.name.c_str());
  OutputIncomplete = false;
}

void DiscardIncompleteOutput() {
  if (!OutputIncomplete) return;
  OutputIncomplete = false;
  CloseSlot(WriteFile);
  ErrorPending = false;
  DiscardPartialFile();
}

void TransferBlock(FileSlot& slot, void* buffer, uint16_t count, TransferDirection direction) {
  if (count > 0 && slot.toSink && direction == TransferDirection::Write) {
    Sink(static_cast<const uint8_t*>(buffer), count);
    SinkBytes += count;
  } else if (count > 0) {
    if (slot.handle == kNoFile) {
      RecordError();
    } else if (direction == TransferDirection::Read) {
      if (ReadSlot(slot, buffer, count) != count) RecordError();
    } else if (!WriteToFile(slot.handle, buffer, count)) {
      RecordError();
    }
  }
  if (TakePendingError()) FatalBufferError();
}

void ReadChunk(FileSlot& slot, uint8_t* buffer, uint32_t chunkSize) {
  BytesRead = 0;
  const int64_t moved = ReadSlot(slot, buffer, chunkSize);
  // A failed read delivers nothing, exactly like the end of the file.
  if (moved < 0) {
    RecordError();
    return;
  }
  BytesRead = static_cast<int32_t>(moved);
}

void CheckTransfers() {
  if (TakePendingError()) FatalBufferError();
}

int32_t WriteCounted(FileSlot& slot, const void* buffer, int32_t count) {
  if (slot.toSink) {
    if (count > 0) Sink(static_cast<const uint8_t*>(buffer), count);
    SinkBytes += count > 0 ? count : 0;
    return count;
  }
  if (slot.handle == kNoFile || !WriteToFile(slot.handle, buffer, count)) {
    RecordError();
    return 0;
  }
  // The disk works on what the output holds so far while the run computes the rest, so that
  // the flush at the end waits only for the last part.
  if (&slot == &WriteFile) {
    BytesSinceWriteBack += count;
    if (BytesSinceWriteBack >= kWriteBackStep) {
      StartWritingToDisk(slot.handle);
      BytesSinceWriteBack = 0;
    }
  }
  return count;
}

int32_t ReadCounted(FileSlot& slot, void* buffer, int32_t count) {
  const int64_t moved = ReadSlot(slot, buffer, count);
  if (moved < 0) {
    RecordError();
    return 0;
  }
  return static_cast<int32_t>(moved);
}

void Seek(FileSlot& slot, int64_t position) {
  if (slot.handle == kNoFile || !SeekFileHandle(slot.handle, slot.rangeStart + position)) {
    RecordError();
    return;
  }
  slot.position = position;
}

int64_t FileSize(FileSlot& slot) {
  if (slot.toSink) return SinkBytes;
  const int64_t size = slot.handle == kNoFile ? -1 : SizeOfFile(slot.handle);
  if (size < 0) {
    RecordError();
    return 0;
  }
  // A range is as long as it was set, or shorter where the file has since shrunk.
  if (slot.rangeLength >= 0) return std::clamp<int64_t>(size - slot.rangeStart, 0, slot.rangeLength);
  return size;
}

void SetFileRange(const char* alias, const char* path, int64_t offset, int64_t length) {
  RangeAlias = alias;
  RangePath = path;
  RangeOffset = offset;
  RangeLength = length;
}

void ClearFileRange() {
  RangeAlias.clear();
  RangePath.clear();
}

void SetOutputSink(const char* alias, void (*sink)(const uint8_t* bytes, int32_t count),
                   void (*readTap)(int64_t position, const uint8_t* bytes, int64_t count)) {
  SinkAlias = alias;
  Sink = sink;
  ReadTap = readTap;
}

void ClearOutputSink() {
  SinkAlias.clear();
  Sink = nullptr;
  ReadTap = nullptr;
}

uint32_t FileDosTime(FileSlot& slot) { return slot.handle == kNoFile ? 0 : LastWriteDosTime(slot.handle); }

uint32_t PackDosTime(int year, int month, int day, int hour, int minute, int second) {
  if (year < 1980 || year > 2107) return 0;
  const uint32_t time = static_cast<uint32_t>(hour << 11 | minute << 5 | second / 2);
  const uint32_t date = static_cast<uint32_t>((year - 1980) << 9 | month << 5 | day);
  return date << 16 | time;
}

void ResetFileLayer() {
  CloseSlot(ReadFile);
  CloseSlot(WriteFile);
  CloseSlot(HostReadFile);
  ReadFile = WriteFile = HostReadFile = FileSlot();
  ErrorPending = false;
  BytesRead = 0;
  ReadIdentityCount = 0;
  BytesSinceWriteBack = 0;
  DiscardIncompleteOutput();
}

Str255 GetHostFileName() {
  const Str255 argument = Argument(2);
  size_t start = 0;
  for (size_t i = 0; i < argument.length; ++i) {
    if (argument.text[i] == ':' || argument.text[i] == '\\') start = i + 1;
  }
  Str255 name(argument.text + start);
  name.CutTo(ActiveProfile().hostNameLimit);
  return name;
}
