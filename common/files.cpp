#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "common/console.h"
#include "common/dialogs.h"
#include "common/driver.h"

FileSlot ReadFile;
FileSlot WriteFile;
FileSlot HostReadFile;
int32_t BytesRead = 0;

namespace {

int PendingError = 0;

void RecordError(int code) { PendingError = code != 0 ? code : EIO; }

// Reads and clears the pending error.
bool TakePendingError() {
  const bool pending = PendingError != 0;
  PendingError = 0;
  return pending;
}

// Identities of the files this run has opened for reading. Without sharing modes nothing
// stops the create step from emptying one of them, so it compares identities instead.
struct FileIdentity {
  dev_t device;
  ino_t inode;
};
FileIdentity ReadIdentities[8];
int ReadIdentityCount = 0;

void RememberReadIdentity(int descriptor) {
  struct stat info;
  if (fstat(descriptor, &info) != 0) return;
  for (int i = 0; i < ReadIdentityCount; ++i) {
    if (ReadIdentities[i].device == info.st_dev && ReadIdentities[i].inode == info.st_ino) return;
  }
  if (ReadIdentityCount < 8) ReadIdentities[ReadIdentityCount++] = {info.st_dev, info.st_ino};
}

bool IsReadFileIdentity(const char* name) {
  struct stat info;
  if (stat(name, &info) != 0) return false;
  for (int i = 0; i < ReadIdentityCount; ++i) {
    if (ReadIdentities[i].device == info.st_dev && ReadIdentities[i].inode == info.st_ino) return true;
  }
  return false;
}

// Opens the named file only if it is a regular file; -1 with errno set otherwise. Opening
// without blocking keeps a FIFO from holding the run, and refusing devices keeps the
// layer from writing to one or deleting it as an empty output.
int OpenRegularFile(const char* name, int flags) {
  const int descriptor = open(name, flags | O_NONBLOCK | O_CLOEXEC, 0666);
  if (descriptor < 0) return -1;
  struct stat info;
  if (fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(descriptor);
    errno = EISDIR;
    return -1;
  }
  fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) & ~O_NONBLOCK);
  return descriptor;
}

void CloseSlot(FileSlot& slot) {
  if (slot.descriptor < 0) return;
  if (close(slot.descriptor) != 0 && errno != EINTR) RecordError(errno);
  slot.descriptor = -1;
}

// The output file created by this run until CloseWriteFile completes it.
bool OutputIncomplete = false;
FileIdentity CreatedOutput;

[[noreturn]] void FatalCantCreate(const char* name) {
  Str255 message("Can't create file ");
  message.Append(name);
  Fatal(message.c_str());
}

// Moves up to `count` bytes, looping over short transfers and interruptions until the
// count is moved, the file ends or the platform fails; returns the bytes moved.
int64_t MoveBytes(int descriptor, void* buffer, int64_t count, TransferDirection direction) {
  auto* cursor = static_cast<uint8_t*>(buffer);
  int64_t moved = 0;
  while (moved < count) {
    const size_t want = static_cast<size_t>(count - moved);
    const ssize_t done = direction == TransferDirection::Read ? read(descriptor, cursor + moved, want)
                                                              : write(descriptor, cursor + moved, want);
    if (done < 0) {
      if (errno == EINTR) continue;
      RecordError(errno);
      break;
    }
    if (done == 0) {
      // A write that takes nothing cannot finish; a read that delivers nothing is the end.
      if (direction == TransferDirection::Write) RecordError(ENOSPC);
      break;
    }
    moved += done;
  }
  return moved;
}

}  // namespace

void OpenForReading(FileSlot& slot, const char* name) {
  CloseSlot(slot);
  slot.name.Assign(name);
  const int descriptor = OpenRegularFile(name, O_RDONLY);
  if (descriptor < 0) {
    RecordError(errno);
  } else {
    slot.descriptor = descriptor;
    RememberReadIdentity(descriptor);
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
  Str255 current(name);
  for (;;) {
    current.CutTo(ActiveProfile().createNameLimit);
    CloseSlot(WriteFile);
    WriteFile.name = current;
    if (IsReadFileIdentity(current.c_str())) {
      TakePendingError();
      FatalCantCreate(current.c_str());
    }
    // Existence test: a file that cannot be opened for reading and writing counts as absent.
    const int existing = OpenRegularFile(current.c_str(), O_RDWR);
    if (existing < 0) {
      PendingError = 0;
      break;
    }
    WriteFile.descriptor = existing;
    Str255 newName;
    if (!AskOverwrite(current.c_str(), offerNo, newName)) break;
    current = newName;
    offerNo = true;
  }
  CloseSlot(WriteFile);
  const int created = OpenRegularFile(WriteFile.name.c_str(), O_RDWR | O_CREAT | O_TRUNC);
  if (created < 0) RecordError(errno);
  if (TakePendingError()) {
    if (created >= 0) close(created);
    FatalCantCreate(WriteFile.name.c_str());
  }
  WriteFile.descriptor = created;
  struct stat info;
  if (fstat(created, &info) == 0) {
    CreatedOutput = {info.st_dev, info.st_ino};
    OutputIncomplete = true;
  }
}

void CloseWriteFile() {
  const int64_t size = FileSize(WriteFile);
  CloseSlot(WriteFile);
  if (TakePendingError()) Fatal("Can't close WriteFile");
  OutputIncomplete = false;
  if (size == 0) EraseFile(WriteFile);
}

void DiscardIncompleteOutput() {
  if (!OutputIncomplete) return;
  OutputIncomplete = false;
  CloseSlot(WriteFile);
  PendingError = 0;
  struct stat info;
  if (stat(WriteFile.name.c_str(), &info) == 0 && info.st_dev == CreatedOutput.device &&
      info.st_ino == CreatedOutput.inode) {
    unlink(WriteFile.name.c_str());
  }
}

void TransferBlock(FileSlot& slot, void* buffer, uint16_t count, TransferDirection direction) {
  if (count > 0) {
    if (slot.descriptor < 0) {
      RecordError(EBADF);
    } else if (MoveBytes(slot.descriptor, buffer, count, direction) != count) {
      if (PendingError == 0) RecordError(EIO);
    }
  }
  if (TakePendingError()) FatalBufferError();
}

void ReadChunk(FileSlot& slot, uint8_t* buffer, uint32_t chunkSize) {
  BytesRead = 0;
  if (slot.descriptor < 0) {
    RecordError(EBADF);
    return;
  }
  const int errorBefore = PendingError;
  PendingError = 0;
  const int64_t moved = MoveBytes(slot.descriptor, buffer, chunkSize, TransferDirection::Read);
  // A failed read delivers nothing, exactly like the end of the file.
  if (PendingError == 0) {
    BytesRead = static_cast<int32_t>(moved);
    PendingError = errorBefore;
  }
}

void CheckTransfers() {
  if (TakePendingError()) FatalBufferError();
}

int32_t WriteCounted(FileSlot& slot, const void* buffer, int32_t count) {
  if (slot.descriptor < 0) {
    RecordError(EBADF);
    return 0;
  }
  const int errorBefore = PendingError;
  PendingError = 0;
  const int64_t moved = MoveBytes(slot.descriptor, const_cast<void*>(buffer), count, TransferDirection::Write);
  if (PendingError != 0) return 0;
  PendingError = errorBefore;
  return static_cast<int32_t>(moved);
}

int32_t ReadCounted(FileSlot& slot, void* buffer, int32_t count) {
  if (slot.descriptor < 0) {
    RecordError(EBADF);
    return 0;
  }
  const int errorBefore = PendingError;
  PendingError = 0;
  const int64_t moved = MoveBytes(slot.descriptor, buffer, count, TransferDirection::Read);
  if (PendingError != 0) return 0;
  PendingError = errorBefore;
  return static_cast<int32_t>(moved);
}

void Seek(FileSlot& slot, int64_t position) {
  if (slot.descriptor < 0) {
    RecordError(EBADF);
  } else if (lseek(slot.descriptor, position, SEEK_SET) < 0) {
    RecordError(errno);
  }
}

int64_t FileSize(FileSlot& slot) {
  struct stat info;
  if (slot.descriptor < 0 || fstat(slot.descriptor, &info) != 0) {
    RecordError(slot.descriptor < 0 ? EBADF : errno);
    return 0;
  }
  return info.st_size;
}

uint32_t FileDosTime(FileSlot& slot) {
  struct stat info;
  if (slot.descriptor < 0 || fstat(slot.descriptor, &info) != 0) return 0;
  struct tm local;
  if (localtime_r(&info.st_mtime, &local) == nullptr) return 0;
  const int year = local.tm_year + 1900;
  if (year < 1980 || year > 2107) return 0;
  const uint32_t time = static_cast<uint32_t>(local.tm_hour << 11 | local.tm_min << 5 | local.tm_sec / 2);
  const uint32_t date = static_cast<uint32_t>((year - 1980) << 9 | (local.tm_mon + 1) << 5 | local.tm_mday);
  return date << 16 | time;
}

void EraseFile(FileSlot& slot) {
  if (unlink(slot.name.c_str()) != 0) RecordError(errno);
}

void ResetFileLayer() {
  CloseSlot(ReadFile);
  CloseSlot(WriteFile);
  CloseSlot(HostReadFile);
  ReadFile = WriteFile = HostReadFile = FileSlot();
  PendingError = 0;
  BytesRead = 0;
  ReadIdentityCount = 0;
  OutputIncomplete = false;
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
