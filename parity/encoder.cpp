#include "parity/encoder.h"

#include <algorithm>
#include <cstring>

#include "engine/core/little_endian.h"
#include "parity/parity_file.h"

namespace parity {

namespace {

// The most bytes the window holds. Each stripe's parity (m pieces) is updated by every piece
// of that stripe in the window in a row while it stays in the core's cache: encoding piece by
// piece in the file's order instead touches another stripe's parity at every piece, and the
// whole parity (3% of a range) falls out of cache.
constexpr int64_t kWindowBytes = int64_t{16} << 20;

}  // namespace

ParityEncoder::ParityEncoder(const Layout& layout)
    : layout_(layout),
      code_(layout.dataPerStripe, layout.parityPerStripe),
      parity_(AllocateLargeBuffer(static_cast<size_t>(layout.ParityPieces()) * layout.pieceSize)),
      windowPieces_(std::min(layout.DataPieces(), kWindowBytes / layout.pieceSize)),
      window_(AllocateLargeBuffer(static_cast<size_t>(windowPieces_) * layout.pieceSize)) {
  sums_.reserve(static_cast<size_t>(layout.DataPieces()));
}

void ParityEncoder::AddPiece(int64_t piece, const uint8_t* bytes) {
  const uint32_t stripe = layout_.StripeOf(piece);
  uint8_t* outputs[kWidestStripe];
  for (uint32_t i = 0; i < layout_.parityPerStripe; ++i) {
    outputs[i] = parity_.get() + (size_t{stripe} * layout_.parityPerStripe + i) * layout_.pieceSize;
  }
  const int length = static_cast<int>(layout_.pieceSize);
  const uint32_t position = layout_.PositionOf(piece);
  if (position == 0) {
    code_.StartParity(bytes, length, outputs);
  } else {
    code_.AddToParity(position, bytes, length, outputs);
  }
}

void ParityEncoder::EncodeWindow() {
  const size_t pieceSize = layout_.pieceSize;
  const int64_t pieces = static_cast<int64_t>((windowFill_ + pieceSize - 1) / pieceSize);
  // The bytes past the end of the last piece count as zeros, which add nothing to the parity.
  std::memset(window_.get() + windowFill_, 0, static_cast<size_t>(pieces) * pieceSize - windowFill_);
  // Stripe after stripe: the pieces of one stripe lie `stripes` apart in the window.
  const int64_t stripes = layout_.stripes;
  for (int64_t first = 0; first < std::min(stripes, pieces); ++first) {
    for (int64_t at = first; at < pieces; at += stripes) {
      AddPiece(windowFirst_ + at, window_.get() + static_cast<size_t>(at) * pieceSize);
    }
  }
  windowFirst_ += pieces;
  windowFill_ = 0;
}

void ParityEncoder::Feed(const uint8_t* bytes, size_t count) {
  count = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(count), layout_.rangeLength - fed_));
  fed_ += static_cast<int64_t>(count);
  const size_t pieceSize = layout_.pieceSize;
  const size_t windowBytes = static_cast<size_t>(windowPieces_) * pieceSize;
  while (count > 0) {
    const size_t take = std::min(count, windowBytes - windowFill_);
    std::memcpy(window_.get() + windowFill_, bytes, take);
    // Each piece's checksum is taken as it completes, while its bytes are still in cache.
    const size_t firstPiece = windowFill_ / pieceSize;
    windowFill_ += take;
    bytes += take;
    count -= take;
    for (size_t piece = firstPiece; piece < windowFill_ / pieceSize; ++piece) {
      sums_.push_back(PieceChecksum(window_.get() + piece * pieceSize, pieceSize, layout_.pieceSize));
    }
    if (windowFill_ == windowBytes) EncodeWindow();
  }
  if (Complete() && windowFill_ > 0) {
    const size_t tail = windowFill_ % pieceSize;
    if (tail != 0) {
      const uint8_t* last = window_.get() + windowFill_ - tail;
      sums_.push_back(PieceChecksum(last, tail, layout_.pieceSize));
    }
    EncodeWindow();
  }
}

bool ParityEncoder::WriteFile(const uint8_t contentDigest[16],
                              const std::function<bool(const uint8_t*, size_t)>& write) {
  if (!Complete()) return false;
  ParityHeader header;
  header.layout = layout_;
  std::memcpy(header.contentDigest, contentDigest, 16);
  const std::vector<uint8_t> head = EncodeHeader(header);
  if (!write(head.data(), head.size())) return false;
  const std::vector<uint8_t> table = EncodeChecksumTable(sums_);
  if (!write(table.data(), table.size())) return false;
  // Records go out in batches, which keeps the writes few without a second copy of the parity.
  std::vector<uint8_t> batch;
  batch.reserve(64 * (size_t{layout_.pieceSize} + 4));
  for (int64_t record = 0; record < layout_.ParityPieces(); ++record) {
    const uint8_t* piece = parity_.get() + static_cast<size_t>(record) * layout_.pieceSize;
    batch.insert(batch.end(), piece, piece + layout_.pieceSize);
    uint8_t sum[4];
    Put32(sum, Crc32c(piece, layout_.pieceSize));
    batch.insert(batch.end(), sum, sum + 4);
    if (batch.size() + layout_.pieceSize + 4 > batch.capacity()) {
      if (!write(batch.data(), batch.size())) return false;
      batch.clear();
    }
  }
  return batch.empty() || write(batch.data(), batch.size());
}

}  // namespace parity
