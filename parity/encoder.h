#pragma once
// Computes the parity file of a range from its bytes, given once, in order: the checksum of
// every piece and each stripe's parity, built up piece by piece, so that the range is read once
// and only its parity is held.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "parity/layout.h"
#include "parity/stripe_code.h"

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
  void AddPiece(const uint8_t* piece, size_t length);

  Layout layout_;
  StripeCode code_;
  // Stripe after stripe, m pieces each; not cleared: each stripe's first piece sets its parity.
  std::unique_ptr<uint8_t[]> parity_;
  std::vector<uint32_t> sums_;
  std::vector<uint8_t> partial_;  // the bytes of a piece not yet complete
  int64_t fed_ = 0;
  int64_t nextPiece_ = 0;
};

}  // namespace parity
