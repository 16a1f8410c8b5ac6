#include "common/trimmed_array.h"

#include <bit>
#include <cstring>

#include "common/console.h"
#include "common/little_endian.h"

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

// The largest record of either mode: 4096 checksums and three 8192-byte arrays, with counts.
constexpr uint32_t kGatherCapacity = 2 + 2 * 4096 + 3 * (2 + 8192);
uint8_t GatheredRecord[kGatherCapacity];
uint32_t GatheredSize = 0;

uint8_t ReadAhead[64 * 1024];
uint32_t AheadStart = 0;
uint32_t AheadEnd = 0;
const FileSlot* AheadSlot = nullptr;

void Gather(const void* bytes, uint32_t count) {
  if (count > kGatherCapacity - GatheredSize) FatalBufferError();
  std::memcpy(GatheredRecord + GatheredSize, bytes, count);
  GatheredSize += count;
}

// Takes the next `count` bytes of the slot, from the read-ahead where it serves this slot.
void TakeBytes(FileSlot& slot, void* out, uint32_t count) {
  if (AheadSlot != &slot) {
    TransferBlock(slot, out, static_cast<uint16_t>(count), TransferDirection::Read);
    return;
  }
  // A transfer of nothing still reports an error left pending by an earlier step, as a
  // read straight from the file would.
  TransferBlock(slot, out, 0, TransferDirection::Read);
  while (AheadEnd - AheadStart < count) {
    std::memmove(ReadAhead, ReadAhead + AheadStart, AheadEnd - AheadStart);
    AheadEnd -= AheadStart;
    AheadStart = 0;
    const int32_t got = ReadCounted(slot, ReadAhead + AheadEnd, static_cast<int32_t>(sizeof ReadAhead - AheadEnd));
    // The file ended or failed inside the record.
    if (got <= 0) FatalBufferError();
    AheadEnd += static_cast<uint32_t>(got);
  }
  std::memcpy(out, ReadAhead + AheadStart, count);
  AheadStart += count;
}

uint32_t ReadCount(FileSlot& slot, uint32_t capacity) {
  uint8_t bytes[2];
  TakeBytes(slot, bytes, 2);
  const uint32_t count = Get16(bytes);
  // A count beyond the array's capacity can only come from a damaged or forged file.
  if (count > capacity) FatalBufferError();
  return count;
}

void GatherCount(uint32_t count) {
  uint8_t bytes[2];
  Put16(bytes, count);
  Gather(bytes, 2);
}

}  // namespace

void AppendTrimmedBytes(const uint8_t* bytes, uint32_t capacity) {
  const uint32_t count = TrimmedByteCount(bytes, capacity);
  GatherCount(count);
  Gather(bytes, count);
}

void AppendTrimmedChecksums(const uint16_t* elements, uint32_t capacity) {
  const uint32_t count = TrimmedChecksumCount(elements, capacity);
  GatherCount(count);
  Gather(elements, 2 * count);
}

void WriteGatheredRecord(FileSlot& slot) {
  const uint32_t size = GatheredSize;
  GatheredSize = 0;
  if (WriteCounted(slot, GatheredRecord, static_cast<int32_t>(size)) != static_cast<int32_t>(size)) {
    FatalBufferError();
  }
}

void StartRecordReads(FileSlot& slot) {
  AheadSlot = &slot;
  AheadStart = 0;
  AheadEnd = 0;
}

void ReadTrimmedBytes(FileSlot& slot, uint8_t* bytes, uint32_t capacity) {
  const uint32_t count = ReadCount(slot, capacity);
  TakeBytes(slot, bytes, count);
}

void ReadTrimmedChecksums(FileSlot& slot, uint16_t* elements, uint32_t capacity) {
  const uint32_t count = ReadCount(slot, capacity);
  TakeBytes(slot, elements, 2 * count);
}
