#include "common/trimmed_array.h"

#include <bit>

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

void WriteCount(FileSlot& slot, uint32_t count) {
  uint8_t bytes[2];
  Put16(bytes, count);
  TransferBlock(slot, bytes, 2, TransferDirection::Write);
}

uint32_t ReadCount(FileSlot& slot, uint32_t capacity) {
  uint8_t bytes[2];
  TransferBlock(slot, bytes, 2, TransferDirection::Read);
  const uint32_t count = Get16(bytes);
  // A count beyond the array's capacity can only come from a damaged or forged file.
  if (count > capacity) FatalBufferError();
  return count;
}

}  // namespace

void WriteTrimmedBytes(FileSlot& slot, uint8_t* bytes, uint32_t capacity) {
  const uint32_t count = TrimmedByteCount(bytes, capacity);
  WriteCount(slot, count);
  TransferBlock(slot, bytes, static_cast<uint16_t>(count), TransferDirection::Write);
}

void WriteTrimmedChecksums(FileSlot& slot, uint16_t* elements, uint32_t capacity) {
  const uint32_t count = TrimmedChecksumCount(elements, capacity);
  WriteCount(slot, count);
  TransferBlock(slot, elements, static_cast<uint16_t>(2 * count), TransferDirection::Write);
}

void ReadTrimmedBytes(FileSlot& slot, uint8_t* bytes, uint32_t capacity) {
  const uint32_t count = ReadCount(slot, capacity);
  TransferBlock(slot, bytes, static_cast<uint16_t>(count), TransferDirection::Read);
}

void ReadTrimmedChecksums(FileSlot& slot, uint16_t* elements, uint32_t capacity) {
  const uint32_t count = ReadCount(slot, capacity);
  TransferBlock(slot, elements, static_cast<uint16_t>(2 * count), TransferDirection::Read);
}
