/*
 * Moves bytes between a run's file slots and the sources or sinks behind them, keeping the
 * position in the slot and passing it with each ReadAt or WriteAt. A failed transfer sets the
 * run's single pending error, which TransferBlock and CheckTransfers turn into the end of the run.
 * An output goes through CreateWriteFile, its transfers and then CloseWriteFile, and counts as
 * incomplete until its commit has been tried.
 */
#include "engine/core/files.h"

#include <algorithm>

namespace engine {

namespace {

void RecordError(RunContext& run, ErrorKind kind) {
  if (!run.errorPending) run.pendingKind = kind;
  run.errorPending = true;
}

// Reads and clears the pending error.
bool TakePendingError(RunContext& run) {
  const bool pending = run.errorPending;
  // Only the flag is cleared: callers still read pendingKind right after this returns true.
  run.errorPending = false;
  return pending;
}

// A closed or never opened slot has kind None, so its failures count as Internal.
ErrorKind KindOf(const RunContext&, const FileSlot& slot) {
  return slot.kind != ErrorKind::None ? slot.kind : ErrorKind::Internal;
}

// Reads from the slot's position; -1 on failure.
int64_t ReadSlot(FileSlot& slot, void* buffer, int64_t count) {
  if (!slot.open) return -1;
  const int64_t moved = slot.source != nullptr ? slot.source->ReadAt(slot.position, buffer, count)
                                               : slot.sink->ReadAt(slot.position, buffer, count);
  // A short read advances by what arrived: 100 bytes asked and 40 delivered move the position by
  // 40. At the end or on failure it stays.
  if (moved > 0) slot.position += moved;
  return moved;
}

}  // namespace

void OpenForReading(RunContext& run, FileSlot& slot, ByteSource& source, ErrorKind kind) {
  CloseSlot(run, slot);
  slot.source = &source;
  slot.kind = kind;
  std::string whyNot;
  if (source.Open(whyNot)) {
    slot.open = true;
    return;
  }
  Fatal(run, kind, whyNot.empty() ? "ReadFile not found" : whyNot.c_str());
}

void OpenReadFile(RunContext& run, ByteSource& source, ErrorKind kind) {
  OpenForReading(run, run.readFile, source, kind);
  if (FileSize(run, run.readFile) == 0) {
    Str255 message(source.Name());
    message.Append(" is ZeroFile!");
    Fatal(run, kind, message.c_str());
  }
}

void CloseSlot(RunContext& run, FileSlot& slot) {
  // A failed close is reported by the next check, as any failed transfer.
  if (slot.open && slot.source != nullptr && !slot.source->Close()) RecordError(run, slot.kind);
  // The read-ahead is tied to the slot's address, so a file opened later in this slot could
  // otherwise be served the old file's buffered bytes.
  if (run.aheadSlot == &slot) run.aheadSlot = nullptr;
  // The reset comes last because it wipes the source and kind used above. A sink is only forgotten
  // here, not completed.
  slot = FileSlot();
}

void CreateWriteFile(RunContext& run, ByteSink& sink) {
  CloseSlot(run, run.writeFile);
  const SinkStatus status = sink.Create();
  if (!status.ok) {
    // EndRun does not return, so a refusal without a message ends the run with no line printed.
    if (status.message.empty()) EndRun(run, 1, ErrorKind::OutputFailed);
    Fatal(run, ErrorKind::OutputFailed, status.message.c_str());
  }
  run.writeFile.sink = &sink;
  run.writeFile.open = true;
  run.writeFile.kind = ErrorKind::OutputFailed;
  run.outputIncomplete = true;
}

void CloseWriteFile(RunContext& run) {
  // Taken before CloseSlot resets the slot. It is null when no output was created, and nothing is
  // committed then.
  ByteSink* sink = run.writeFile.sink;
  CloseSlot(run, run.writeFile);
  if (sink == nullptr) return;
  const SinkStatus status = sink->Commit();
  // Cleared on either result: a failed commit is discarded right below, and the RunStop handler
  // would otherwise discard it again.
  run.outputIncomplete = false;
  if (!status.ok) {
    sink->Discard();
    Fatal(run, ErrorKind::OutputFailed, status.message.c_str());
  }
}

void TransferBlock(RunContext& run, FileSlot& slot, void* buffer, uint16_t count, TransferDirection direction) {
  if (count > 0) {
    if (!slot.open) {
      RecordError(run, KindOf(run, slot));
    } else if (direction == TransferDirection::Read) {
      if (ReadSlot(slot, buffer, count) != count) RecordError(run, KindOf(run, slot));
    } else if (slot.sink == nullptr || !slot.sink->WriteAt(slot.position, buffer, count)) {
      RecordError(run, ErrorKind::OutputFailed);
    } else {
      slot.position += count;
    }
  }
  // Reached for a count of 0 too, so an empty transfer still reports an error left by an earlier
  // step.
  if (TakePendingError(run)) FatalBufferError(run, run.pendingKind);
}

void ReadChunk(RunContext& run, FileSlot& slot, uint8_t* buffer, uint32_t chunkSize) {
  // Reset first, so that a failed read does not leave the previous chunk's count behind.
  run.bytesRead = 0;
  const int64_t moved = ReadSlot(slot, buffer, chunkSize);
  // A failed read delivers nothing, exactly like the end of the file.
  if (moved < 0) {
    RecordError(run, KindOf(run, slot));
    return;
  }
  run.bytesRead = static_cast<int32_t>(moved);
}

void CheckTransfers(RunContext& run) {
  if (TakePendingError(run)) FatalBufferError(run, run.pendingKind);
}

int32_t WriteCounted(RunContext& run, FileSlot& slot, const void* buffer, int32_t count) {
  if (!slot.open || slot.sink == nullptr || !slot.sink->WriteAt(slot.position, buffer, count)) {
    RecordError(run, ErrorKind::OutputFailed);
    return 0;
  }
  slot.position += count;
  return count;
}

int32_t ReadCounted(RunContext& run, FileSlot& slot, void* buffer, int32_t count) {
  const int64_t moved = ReadSlot(slot, buffer, count);
  if (moved < 0) {
    RecordError(run, KindOf(run, slot));
    return 0;
  }
  return static_cast<int32_t>(moved);
}

void Seek(RunContext& run, FileSlot& slot, int64_t position) {
  if (!slot.open || position < 0) {
    RecordError(run, KindOf(run, slot));
    return;
  }
  // Nothing is moved in the file itself; the next transfer passes this position along.
  slot.position = position;
}

int64_t FileSize(RunContext& run, FileSlot& slot) {
  const int64_t size = !slot.open ? -1 : slot.source != nullptr ? slot.source->Size() : slot.sink->Size();
  if (size < 0) {
    RecordError(run, KindOf(run, slot));
    return 0;
  }
  return size;
}

uint32_t FileDosTime(FileSlot& slot) { return slot.open && slot.source != nullptr ? slot.source->DosTime() : 0; }

}  // namespace engine
