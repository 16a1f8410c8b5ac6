#pragma once
// The operating system's side of the file layer, one implementation per platform
// (files_posix.cpp, files_windows.cpp). Each call reports failure in its result, and a failed
// open, seek or read leaves the reason in errno on every system; files.cpp keeps the pending
// error. This header stays free of files.h, whose slot names ReadFile
// and WriteFile are also names of the Windows API.

#include <cstdint>

#include "common/file_identity.h"

// An open file: a descriptor on POSIX, a HANDLE on Windows.
using FileHandle = intptr_t;

// The handle of a closed slot (-1 is also Windows' INVALID_HANDLE_VALUE).
inline constexpr FileHandle kNoFile = -1;

// How a file is opened, in the sharing terms of DOS open modes 32 and 66.
enum class FileAccess {
  ReadDenyWrite,       // an existing file, read; others may read it but not write it
  ReadWriteShared,     // an existing file, read and written; others may read and write it
  CreateEmptyShared,   // a new or emptied file, read and written; others may read and write it
};

// Opens the named file if it is a regular file; kNoFile when it is missing, is a directory
// or a device, or the system refuses the access or the sharing.
FileHandle OpenRegularFile(const char* name, FileAccess access);

// The same for a path in UTF-8 whatever the system's code page (on POSIX the same call): for a
// process that has its paths from vok rather than from its command line.
FileHandle OpenRegularFileByUtf8Path(const char* path, FileAccess access);

// Closes the handle; false when the system reports a failure.
bool CloseFileHandle(FileHandle file);

// Reads up to `count` bytes at the file's position, as many as the file still holds;
// the count read (0 at the end), or -1 after a failure.
int64_t ReadFromFile(FileHandle file, void* buffer, int64_t count);

// The system's own code for why the last ReadFromFile on this thread failed: errno on POSIX,
// GetLastError's value on Windows.
int LastReadFailure();

// True when a read failed with `systemCode` (as LastReadFailure gives it) because the medium
// could not give the data back, a bad sector or a device error, which reading the places
// around it may get past; false for reasons no other read of the file would change.
bool IsMediaReadError(int systemCode);

// Writes all `count` bytes at the file's position; false after a failure, a write that
// takes nothing included.
bool WriteToFile(FileHandle file, const void* buffer, int64_t count);

// Sets the position from the start of the file; false on failure.
bool SeekFileHandle(FileHandle file, int64_t position);

// The file's size in bytes; -1 on failure.
int64_t SizeOfFile(FileHandle file);

// Cuts or extends the file to `length` bytes; false on failure.
bool SetFileLength(FileHandle file, int64_t length);

// The file's last-write time in local time under the daylight-saving rule of its own date,
// as PackDosTime gives it; 0 when it cannot be obtained.
uint32_t LastWriteDosTime(FileHandle file);

// Deletes the named file; false on failure.
bool DeleteNamedFile(const char* name);

// Creates a new, empty regular file for reading and writing in the folder of `finalName`,
// under a name that no other file has and that ends in kPartialFileSuffix, and remembers it
// as the partial output that an ending signal removes; kNoFile when it cannot be created.
// Where `finalName` is a symbolic link, the partial file goes beside the file it leads to;
// where a file exists under the final name, the partial file takes its permissions.
FileHandle CreatePartialFile(const char* finalName);

// Writes what the system still holds of the file's data to the disk; false on failure.
bool FlushFileToDisk(FileHandle file);

// Lets the system start writing the file's data to the disk without waiting for it, so
// that the final flush finds little left to do; nothing where the system has no such call.
void StartWritingToDisk(FileHandle file);

// Puts the closed partial file under the final name that CreatePartialFile was given, in
// one step, replacing what was there, forgets it and flushes the folder where the system
// allows; false, with the partial file left as it was, when the system refuses.
bool CommitPartialFile();

// Deletes the closed partial file, if there is one, and forgets it.
void DiscardPartialFile();

// Deletes the partial file, if there is one; safe in a signal handler or a console control
// handler, where nothing else of the run may be touched.
void RemovePartialFileOnSignal();

// What every partial file's name ends in, so that a leftover one says what it is.
inline constexpr char kPartialFileSuffix[] = ".vok-partial";

// The system's reason, as an errno value, for the last failure to create, write, flush or put
// in place an output file since ForgetOutputFailure; 0 when none failed. A caller that runs
// the tool tells by it a full or read-only disk under the output from an input it could not read.
int LastOutputFailure();

// Forgets the failure that LastOutputFailure reports.
void ForgetOutputFailure();

// The identity of an open file; false when the system cannot tell it.
bool IdentityOfOpenFile(FileHandle file, FileIdentity& identity);

// The identity of the file a name leads to, without opening it for reading or writing;
// false when there is no such file.
bool IdentityOfNamedFile(const char* name, FileIdentity& identity);

// Packs a local time as MS-DOS time (low 16 bits) and date (high 16 bits); 0 outside the
// years 1980 to 2107 that the packed form holds.
uint32_t PackDosTime(int year, int month, int day, int hour, int minute, int second);
