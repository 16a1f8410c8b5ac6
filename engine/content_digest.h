#pragma once
// The content digest that Mode 12 records of a HostFile (VELK128), fed in pieces: for callers
// that fingerprint files as the engine does without a run of it.

#include <cstddef>
#include <cstdint>

namespace engine {

// The bytes of a content digest.
inline constexpr size_t kContentDigestSize = 16;

// One content digest in progress; a fresh one has absorbed nothing.
class ContentDigest {
 public:
  ContentDigest();

  // Starts over: nothing absorbed.
  void Reset();

  // Absorbs `count` bytes; the digest depends only on the concatenation of all calls.
  void Update(const void* bytes, size_t count);

  // Closes the digest and writes its bytes to `digest`; Reset before it is fed again.
  void Final(uint8_t digest[kContentDigestSize]);

 private:
  // The digest's state, kept opaque so that callers see the interface only.
  alignas(8) unsigned char state_[96];
};

}  // namespace engine
