/*
 * Runs VELK128 behind an opaque byte buffer: the constructor builds the context inside it, and the
 * other methods reach it through ContextOf.
 */
#include "engine/content_digest.h"

#include <algorithm>
#include <new>

#include "engine/mode12/velk128.h"

namespace engine {
namespace {

// A context that outgrows the buffer stops compilation instead of overrunning it.
static_assert(sizeof(Velk128Context) <= sizeof(ContentDigest), "the opaque state holds a VELK128 context");
static_assert(alignof(Velk128Context) <= 8, "the opaque state is aligned for a VELK128 context");

Velk128Context& ContextOf(unsigned char* state) { return *std::launder(reinterpret_cast<Velk128Context*>(state)); }

}  // namespace

ContentDigest::ContentDigest() {
  // Must precede Reset, since ContextOf needs a live object in the buffer.
  new (state_) Velk128Context{};
  Reset();
}

void ContentDigest::Reset() { Velk128Init(ContextOf(state_)); }

void ContentDigest::Update(const void* bytes, size_t count) {
  const auto* at = static_cast<const uint8_t*>(bytes);
  // VELK128 takes a 32-bit count at a time.
  constexpr size_t kMostAtOnce = size_t{1} << 30;
  while (count > 0) {
    // 2.5 GiB passes as 1, 1 and 0.5 GiB, each fitting int32_t; zero bytes make no call.
    const size_t piece = std::min(count, kMostAtOnce);
    Velk128Update(ContextOf(state_), at, static_cast<int32_t>(piece));
    at += piece;
    count -= piece;
  }
}

void ContentDigest::Final(uint8_t digest[kContentDigestSize]) { Velk128Final(ContextOf(state_), digest); }

}  // namespace engine
