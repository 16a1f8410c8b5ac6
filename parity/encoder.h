#pragma once
// Computes the parity file of a range from its bytes, given once, in order: the checksum of
// every piece and each stripe's parity, built up piece by piece, so that the range is read once
// and only its parity and a window of the latest pieces are held.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "parity/layout.h"
#include "parity/stripe_code.h"
#include "platform/large_buffer.h"

namespace parity {

class ParityEncoder {
 public:
  explicit ParityEncoder(const Layout& layout);

  // Adds the next `count` bytes of the range.
  void Feed(const uint8_t* bytes, size_t count);

  // True when every byte of the range was fed, and no more.
  bool Complete() const { return fed_ == layout_.rangeLength; }

  // Writes the whole parity file through `write` (false from it stops and is returned), with
  // `contentDigest` (the VELK128 of the range) in its header. Only once Complete.
  bool WriteFile(const uint8_t contentDigest[16], const std::function<bool(const uint8_t*, size_t)>& write);

 private:
  void AddPiece(int64_t piece, const uint8_t* bytes);
  void EncodeWindow();

  Layout layout_;
  StripeCode code_;
  // Stripe after stripe, m pieces each; not cleared: each stripe's first piece sets its parity.
  LargeBuffer parity_;
  std::vector<uint32_t> sums_;
  int64_t windowPieces_ = 0;  // what the window holds when full
  // The latest pieces, encoded stripe by stripe once the window is full or the range ends.
  LargeBuffer window_;
  int64_t windowFirst_ = 0;   // the range's piece at the window's start
  size_t windowFill_ = 0;     // bytes in the window
  int64_t fed_ = 0;
};

}  // namespace parity
