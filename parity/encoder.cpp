#include "parity/encoder.h"

#include <algorithm>
#include <cstring>

#include "engine/core/little_endian.h"
#include "parity/parity_file.h"

namespace parity {

ParityEncoder::ParityEncoder(const Layout& layout)
    : layout_(layout),
      code_(layout.dataPerStripe, layout.parityPerStripe),
      parity_(new uint8_t[static_cast<size_t>(layout.ParityPieces()) * layout.pieceSize]) {
  sums_.reserve(static_cast<size_t>(layout.DataPieces()));
  partial_.reserve(layout.pieceSize);
}

void ParityEncoder::AddPiece(const uint8_t* piece, size_t length) {
  const uint32_t stripe = layout_.StripeOf(nextPiece_);
  uint8_t* outputs[kWidestStripe];
  for (uint32_t i = 0; i < layout_.parityPerStripe; ++i) {
    outputs[i] = parity_.get() + (size_t{stripe} * layout_.parityPerStripe + i) * layout_.pieceSize;
  }
  // The bytes past the end of the last piece count as zeros, which add nothing to the parity.
  const uint32_t position = layout_.PositionOf(nextPiece_);
  if (position == 0) {
    code_.StartParity(piece, static_cast<int>(length), outputs);
    for (uint32_t i = 0; i < layout_.parityPerStripe; ++i) std::memset(outputs[i] + length, 0, layout_.pieceSize - length);
  } else {
    code_.AddToParity(position, piece, static_cast<int>(length), outputs);
  }
  sums_.push_back(PieceChecksum(piece, length, layout_.pieceSize));
  ++nextPiece_;
}

void ParityEncoder::Feed(const uint8_t* bytes, size_t count) {
  count = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(count), layout_.rangeLength - fed_));
  fed_ += static_cast<int64_t>(count);
  if (!partial_.empty()) {
    const size_t take = std::min(count, layout_.pieceSize - partial_.size());
    partial_.insert(partial_.end(), bytes, bytes + take);
    bytes += take;
    count -= take;
    if (partial_.size() == layout_.pieceSize) {
      AddPiece(partial_.data(), partial_.size());
      partial_.clear();
    }
  }
  while (count >= layout_.pieceSize) {
    AddPiece(bytes, layout_.pieceSize);
    bytes += layout_.pieceSize;
    count -= layout_.pieceSize;
  }
  partial_.insert(partial_.end(), bytes, bytes + count);
  if (Complete() && !partial_.empty()) {
    AddPiece(partial_.data(), partial_.size());
    partial_.clear();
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
