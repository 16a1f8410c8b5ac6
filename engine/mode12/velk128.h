#pragma once
// VELK128: the 128-bit digest that fingerprints the HostFile and the Vok file of Mode 12.
// 64-byte blocks, a chaining state of four 32-bit words, zero padding to the block
// boundary, then a length block and a zero block.

#include <cstdint>

// One digest in progress.
struct Velk128Context {
  uint32_t State[4];
  uint64_t ByteCount;
  uint8_t BlockBuffer[64];
  int32_t BufferFill;
};

// Clears the context and loads the initial state.
void Velk128Init(Velk128Context& context);

// Absorbs `count` bytes; the digest depends only on the concatenation of all calls.
void Velk128Update(Velk128Context& context, const uint8_t* data, int32_t count);

// Closes the digest, writes its 16 bytes to `digest` and clears the context.
void Velk128Final(Velk128Context& context, uint8_t digest[16]);

// The compression function: folds one 64-byte block into the state.
void Velk128Compress(uint32_t state[4], const uint8_t block[64]);
