#pragma once
// The file layer: three file slots, whole-chunk and exact-record transfers, and the fixed
// messages of every file failure. A failing platform call leaves one pending error that
// the next check reports; the checks end the run, nothing here returns an error code.

#include <cstdint>

#include "common/bounded_string.h"
#include "platform/files_platform.h"

// One named file and, while it is open, the system's handle of it.
struct FileSlot {
  Str255 name;
  FileHandle handle = kNoFile;
  // A slot opened on a range (SetFileRange) sees only that range; -1 for a whole file.
  int64_t rangeStart = 0;
  int64_t rangeLength = -1;
  int64_t position = 0;  // within the range
  bool toSink = false;   // the output goes to the sink of SetOutputSink
};

// The slots live in a namespace of their own so that their link names do not meet the
// Windows API functions ReadFile and WriteFile.
namespace file_slots {
// The file being read: the HostFile of a build, the Vok file of a repair.
extern FileSlot ReadFile;
// The file being written: the Vok file of a build, the FixedFile of a repair.
extern FileSlot WriteFile;
// The HostFile during the chunk loop of a repair.
extern FileSlot HostReadFile;
}  // namespace file_slots
using file_slots::HostReadFile;
using file_slots::ReadFile;
using file_slots::WriteFile;

// The count that the last ReadChunk delivered.
extern int32_t BytesRead;

// Which way TransferBlock moves bytes.
enum class TransferDirection { Write, Read };

// Opens an existing regular file for reading, then runs CheckReadOpen.
void OpenForReading(FileSlot& slot, const char* name);

// Ends the run with "ReadFile not found" when an error is pending.
void CheckReadOpen();

// Opens ReadFile on the named file; an empty file ends the run with "<name> is ZeroFile!".
void OpenReadFile(const char* name);

// Closes ReadFile without a check.
void CloseReadFile();

// Leaves WriteFile open for reading and writing on a new, empty partial file beside the
// named one, asking first when the named file exists; the named file itself stays as it is
// until CloseWriteFile. A name that is a file this run has read (the HostFile, the Vok file)
// is refused with "Can't create file <name>" before anything is asked, and so is a name
// that exists but cannot be opened for writing.
void CreateWriteFile(const char* name, bool offerNo);

// Closes the existing file that the overwrite question is about ("Can't close WriteFile" on
// failure), leaving the file as it is.
void ReleaseExistingFile();

// Completes the output: flushes it to the disk, closes it ("Can't close WriteFile" on
// failure) and puts it under its name in place of what was there ("Can't create file
// <name>" when the system refuses); an empty output is deleted instead and the name keeps
// what it held.
void CloseWriteFile();

// Closes and deletes the partial output of this run, if CloseWriteFile has not completed it,
// so that a run that does not end in order leaves the output's name as it found it.
void DiscardIncompleteOutput();

// Moves exactly `count` bytes between the buffer and the slot's position; a short
// transfer or any pending error ends the run with "Buffer R/W error!".
void TransferBlock(FileSlot& slot, void* buffer, uint16_t count, TransferDirection direction);

// Reads up to `chunkSize` bytes into the buffer and sets BytesRead (0 at the end or after
// a failure, whose error stays pending).
void ReadChunk(FileSlot& slot, uint8_t* buffer, uint32_t chunkSize);

// Ends the run with "Buffer R/W error!" when an error is pending, for example from a
// ReadChunk that failed.
void CheckTransfers();

// Writes `count` bytes and returns how many were written; no check follows.
int32_t WriteCounted(FileSlot& slot, const void* buffer, int32_t count);

// Reads up to `count` bytes and returns how many were read, fewer only at the end of the
// file; 0 after a failure, whose error stays pending.
int32_t ReadCounted(FileSlot& slot, void* buffer, int32_t count);

// Sets the slot's position from the start of the file; a failure stays pending.
void Seek(FileSlot& slot, int64_t position);

// The file's size in bytes; 0 with an error pending when it cannot be determined.
int64_t FileSize(FileSlot& slot);

// The file's last-write time in local time, packed as MS-DOS time (low 16 bits) and date
// (high 16 bits); 0 when it cannot be obtained or lies outside the years 1980 to 2107.
uint32_t FileDosTime(FileSlot& slot);

// The file-name part of argument 2: what follows its last ':' or '\', cut to the tool's
// limit for stored names.
Str255 GetHostFileName();

// Lays the bytes [offset, offset + length) of the file at `path` (UTF-8) over the name
// `alias`: a slot opened for reading on `alias` then reads that range as a whole file, with
// the range's size, positions and end; a length of -1 lays the whole file. For a process that
// runs the tools' sequences on part of a file, or on a path the tools cannot take; it lasts
// until ClearFileRange.
void SetFileRange(const char* alias, const char* path, int64_t offset, int64_t length);

// Ends the range of SetFileRange.
void ClearFileRange();

// Sends the bytes of an output created under the name `alias` to `sink`, in order, instead of
// creating a file: nothing on the disk is created or replaced. While that output is open,
// `readTap` (if given) sees the bytes of every read of a range and their position in it,
// before the run changes them. Lasts until ClearOutputSink.
void SetOutputSink(const char* alias, void (*sink)(const uint8_t* bytes, int32_t count),
                   void (*readTap)(int64_t position, const uint8_t* bytes, int64_t count) = nullptr);

// Ends the sink of SetOutputSink.
void ClearOutputSink();

// Closes every slot and forgets the pending error, the files read and the output
// created, as at the start of a process; lets one process carry out run after run.
void ResetFileLayer();

// Sizes and positions in a Vok file are signed 32-bit: files from this size on do not fit.
inline constexpr int64_t kFirstUnsupportedFileSize = int64_t{1} << 31;
