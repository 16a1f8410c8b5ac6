/*
 * Turns a byte stream, cut into calls at any point, into a 16-byte digest. Bytes that do not fill
 * a 64-byte block wait in the context's buffer, while whole blocks are folded straight from the
 * caller's data. A context must pass through Velk128Init before its first update, and Velk128Final
 * wipes it, so the next digest needs Velk128Init again.
 */
#include "engine/mode12/velk128.h"

#include "engine/mode12/velk128_blocks.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

constexpr uint32_t kInitialState[4] = {0x243F6A88, 0x85A308D3, 0x13198A2E, 0x03707344};

// Writes the low byte first on either byte order, so 0x243F6A88 is stored as 88 6A 3F 24.
inline void StoreWord(uint8_t* bytes, uint32_t word) {
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap32(word);
  std::memcpy(bytes, &word, 4);
}

// Folds `blockCount` consecutive 64-byte blocks into the state, which stays in registers
// from the first block to the last.
void CompressBlocks(uint32_t state[4], const uint8_t* data, size_t blockCount) {
  VelkState registers = VelkState::Load(state);
  for (; blockCount > 0; --blockCount, data += 64) registers.Compress(data);
  registers.Store(state);
}

}  // namespace

void Velk128Compress(uint32_t state[4], const uint8_t block[64]) { CompressBlocks(state, block, 1); }

void Velk128Init(Velk128Context& context) {
  std::memset(&context, 0, sizeof context);
  std::memcpy(context.State, kInitialState, sizeof kInitialState);
}

void Velk128Update(Velk128Context& context, const uint8_t* data, int32_t count) {
  if (count <= 0) return;
  context.ByteCount += static_cast<uint32_t>(count);
  size_t remaining = static_cast<size_t>(count);
  // Complete a partly filled block first; whole blocks then go straight from the data.
  if (context.BufferFill > 0) {
    // With 50 bytes waiting and 100 arriving, take is 14; of the other 86, one block is folded
    // directly and 22 go to the buffer.
    const size_t take = std::min<size_t>(remaining, static_cast<size_t>(64 - context.BufferFill));
    std::memcpy(context.BlockBuffer + context.BufferFill, data, take);
    context.BufferFill += static_cast<int32_t>(take);
    data += take;
    remaining -= take;
    // Without this return, the tail copy below would set BufferFill to 0 and lose the waiting
    // bytes.
    if (context.BufferFill < 64) return;
    context.BufferFill = 0;
    Velk128Compress(context.State, context.BlockBuffer);
  }
  const size_t wholeBlocks = remaining / 64;
  CompressBlocks(context.State, data, wholeBlocks);
  data += 64 * wholeBlocks;
  remaining -= 64 * wholeBlocks;
  std::memcpy(context.BlockBuffer, data, remaining);
  context.BufferFill = static_cast<int32_t>(remaining);
}

void Velk128Final(Velk128Context& context, uint8_t digest[16]) {
  if (context.BufferFill > 0) {
    std::memset(context.BlockBuffer + context.BufferFill, 0, static_cast<size_t>(64 - context.BufferFill));
    Velk128Compress(context.State, context.BlockBuffer);
  }
  uint8_t block[64] = {};
  // The length separates messages that zero padding makes equal, such as one byte and the same
  // byte followed by a zero.
  uint64_t length = context.ByteCount;
  for (int i = 0; i < 8; ++i, length >>= 8) block[i] = static_cast<uint8_t>(length);
  Velk128Compress(context.State, block);
  std::memset(block, 0, 8);
  Velk128Compress(context.State, block);
  for (int i = 0; i < 4; ++i) StoreWord(digest + 4 * i, context.State[i]);
  std::memset(&context, 0, sizeof context);
}
