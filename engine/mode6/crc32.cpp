#include "engine/mode6/crc32.h"

#include "platform/cpu_features.h"
#include "engine/mode6/crc32_variants.h"

#include <bit>
#include <cstring>

namespace {

// Slice k, entry b: the register after byte b followed by k zero bytes, from register 0.
constexpr const uint32_t (&Crc32Slices)[8][256] = kCrc32Tables.slices;

// Chosen once at start: whether the machine folds with carry-less multiplication.
bool UseFolding = false;
// Chosen once at start: whether it folds 512 bits per multiplication.
bool UseFolding512 = false;

inline uint32_t Load32(const uint8_t* bytes) {
  uint32_t word;
  std::memcpy(&word, bytes, 4);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap32(word);
  return word;
}

}  // namespace

void InitCrc32Table() {
  UseFolding = HasCarrylessMultiply();
  UseFolding512 = HasCarrylessMultiply512();
}

uint32_t Crc32UpdatePortable(uint32_t crc, const uint8_t* bytes, size_t count) {
  // Eight bytes per round through independent lookups.
  for (; count >= 8; count -= 8, bytes += 8) {
    const uint32_t low = Load32(bytes) ^ crc;
    const uint32_t high = Load32(bytes + 4);
    crc = Crc32Slices[7][low & 0xFF] ^ Crc32Slices[6][(low >> 8) & 0xFF] ^ Crc32Slices[5][(low >> 16) & 0xFF] ^
          Crc32Slices[4][low >> 24] ^ Crc32Slices[3][high & 0xFF] ^ Crc32Slices[2][(high >> 8) & 0xFF] ^
          Crc32Slices[1][(high >> 16) & 0xFF] ^ Crc32Slices[0][high >> 24];
  }
  for (; count > 0; --count) crc = (crc >> 8) ^ Crc32Table[(crc ^ *bytes++) & 0xFF];
  return crc;
}

void Crc32Update(uint32_t& crcRegister, const uint8_t* bytes, int32_t count) {
  if (count <= 0) return;
  size_t remaining = static_cast<size_t>(count);
  uint32_t crc = crcRegister;
  if (UseFolding512 && remaining >= 256) {
    const size_t folded = remaining & ~size_t{15};
    crc = Crc32UpdateFolded512(crc, bytes, folded);
    bytes += folded;
    remaining -= folded;
  } else if (UseFolding && remaining >= 64) {
    const size_t folded = remaining & ~size_t{15};
    crc = Crc32UpdateFolded(crc, bytes, folded);
    bytes += folded;
    remaining -= folded;
  }
  crcRegister = Crc32UpdatePortable(crc, bytes, remaining);
}
