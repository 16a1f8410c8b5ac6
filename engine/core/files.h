#pragma once
// The file layer of a run: its slots opened on the sources and sinks it was given,
// whole-chunk and exact-record transfers, and the fixed messages of every file failure. A
// failing transfer leaves one pending error that the next check reports; the checks end the
// run, nothing here returns an error code.

#include <cstdint>

#include "engine/core/run.h"

namespace engine {

// Which way TransferBlock moves bytes.
enum class TransferDirection { Write, Read };

// Opens the source in the slot for reading from its start; a source that cannot be opened
// ends the run with "ReadFile not found".
void OpenForReading(RunContext& run, FileSlot& slot, ByteSource& source, ErrorKind kind);

// Opens the Vok file in readFile; an empty one ends the run with "<name> is ZeroFile!".
void OpenReadFile(RunContext& run, ByteSource& source, ErrorKind kind);

// Closes the slot's source or sink; a failure stays pending for the next check.
void CloseSlot(RunContext& run, FileSlot& slot);

// Creates the output in writeFile; a sink that refuses ends the run with its message.
void CreateWriteFile(RunContext& run, ByteSink& sink);

// Completes the output; a sink that cannot ends the run with its message.
void CloseWriteFile(RunContext& run);

// Moves exactly `count` bytes between the buffer and the slot's position; a short
// transfer or any pending error ends the run with "Buffer R/W error!".
void TransferBlock(RunContext& run, FileSlot& slot, void* buffer, uint16_t count, TransferDirection direction);

// Reads up to `chunkSize` bytes into the buffer and sets bytesRead (0 at the end or after
// a failure, whose error stays pending).
void ReadChunk(RunContext& run, FileSlot& slot, uint8_t* buffer, uint32_t chunkSize);

// Ends the run with "Buffer R/W error!" when an error is pending.
void CheckTransfers(RunContext& run);

// Writes `count` bytes at the slot's position and returns how many were written; no check follows.
int32_t WriteCounted(RunContext& run, FileSlot& slot, const void* buffer, int32_t count);

// Reads up to `count` bytes and returns how many were read, fewer only at the end; 0 after
// a failure, whose error stays pending.
int32_t ReadCounted(RunContext& run, FileSlot& slot, void* buffer, int32_t count);

// Sets the slot's position from the start of the file.
void Seek(RunContext& run, FileSlot& slot, int64_t position);

// The file's size in bytes; 0 with an error pending when it cannot be determined.
int64_t FileSize(RunContext& run, FileSlot& slot);

// The file's last-write time as PackDosTime packs it; 0 when unknown.
uint32_t FileDosTime(FileSlot& slot);

// Sizes and positions in a Vok file are signed 32-bit: files from this size on do not fit.
inline constexpr int64_t kFirstUnsupportedFileSize = int64_t{1} << 31;

}  // namespace engine
