#include "engine/core/trimmed_array.h"

#include <bit>
#include <cstring>

#include "engine/core/little_endian.h"

namespace engine {

// Checksum arrays move between memory and file unconverted.
static_assert(std::endian::native == std::endian::little, "the Vok file layout assumes a little-endian host");

uint32_t TrimmedByteCount(const uint8_t* bytes, uint32_t count) {
  while (count > 0 && bytes[count - 1] == 0) --count;
  return count;
}

uint32_t TrimmedChecksumCount(const uint16_t* elements, uint32_t count) {
  while (count > 0 && elements[count - 1] == 0) --count;
  return count;
}

namespace {

void Gather(RunContext& run, const void* bytes, uint32_t count) {
  if (count > kGatherCapacity - run.gatheredSize) FatalBufferError(run, ErrorKind::Internal);
  std::memcpy(run.gathered + run.gatheredSize, bytes, count);
  run.gatheredSize += count;
}

// Takes the next `count` bytes of the slot, from the read-ahead where it serves this slot.
void TakeBytes(RunContext& run, FileSlot& slot, void* out, uint32_t count) {
  if (run.aheadSlot != &slot) {
    TransferBlock(run, slot, out, static_cast<uint16_t>(count), TransferDirection::Read);
    return;
  }
  // A transfer of nothing still reports an error left pending by an earlier step, as a
  // read straight from the file would.
  TransferBlock(run, slot, out, 0, TransferDirection::Read);
  while (run.aheadEnd - run.aheadStart < count) {
    std::memmove(run.readAhead, run.readAhead + run.aheadStart, run.aheadEnd - run.aheadStart);
    run.aheadEnd -= run.aheadStart;
    run.aheadStart = 0;
    const int32_t got = ReadCounted(run, slot, run.readAhead + run.aheadEnd, static_cast<int32_t>(sizeof run.readAhead - run.aheadEnd));
    // The file ended or failed inside the record.
    if (got <= 0) FatalBufferError(run, ErrorKind::VokFileUnusable);
    run.aheadEnd += static_cast<uint32_t>(got);
  }
  std::memcpy(out, run.readAhead + run.aheadStart, count);
  run.aheadStart += count;
}

uint32_t ReadCount(RunContext& run, FileSlot& slot, uint32_t capacity) {
  uint8_t bytes[2];
  TakeBytes(run, slot, bytes, 2);
  const uint32_t count = Get16(bytes);
  // A count beyond the array's capacity can only come from a damaged or forged file.
  if (count > capacity) FatalBufferError(run, ErrorKind::VokFileUnusable);
  return count;
}

void GatherCount(RunContext& run, uint32_t count) {
  uint8_t bytes[2];
  Put16(bytes, count);
  Gather(run, bytes, 2);
}

}  // namespace

void AppendTrimmedBytes(RunContext& run, const uint8_t* bytes, uint32_t capacity) {
  const uint32_t count = TrimmedByteCount(bytes, capacity);
  GatherCount(run, count);
  Gather(run, bytes, count);
}

void AppendTrimmedChecksums(RunContext& run, const uint16_t* elements, uint32_t capacity) {
  const uint32_t count = TrimmedChecksumCount(elements, capacity);
  GatherCount(run, count);
  Gather(run, elements, 2 * count);
}

void WriteGatheredRecord(RunContext& run, FileSlot& slot) {
  const uint32_t size = run.gatheredSize;
  run.gatheredSize = 0;
  if (WriteCounted(run, slot, run.gathered, static_cast<int32_t>(size)) != static_cast<int32_t>(size)) {
    FatalBufferError(run, ErrorKind::OutputFailed);
  }
}

void StartRecordReads(RunContext& run, FileSlot& slot) {
  run.aheadSlot = &slot;
  run.aheadStart = 0;
  run.aheadEnd = 0;
}

void ReadTrimmedBytes(RunContext& run, FileSlot& slot, uint8_t* bytes, uint32_t capacity) {
  const uint32_t count = ReadCount(run, slot, capacity);
  TakeBytes(run, slot, bytes, count);
}

void ReadTrimmedChecksums(RunContext& run, FileSlot& slot, uint16_t* elements, uint32_t capacity) {
  const uint32_t count = ReadCount(run, slot, capacity);
  TakeBytes(run, slot, elements, 2 * count);
}

}  // namespace engine
