#pragma once
// How a range of a file (a whole file, or one segment of a large one) is cut for its
// Reed-Solomon parity: pieces of 4 KiB, the disk's sector, dealt round-robin into stripes of
// at most 255 pieces (data and parity together, the limit of GF(2^8)). Piece i lies in stripe
// i mod S at position i / S, so a run of consecutive pieces spreads over every stripe, and a
// contiguous burst costs each stripe no more than its share.

#include <cstdint>
#include <optional>

namespace parity {

// The size of a piece: the sector of today's disks, so that an unreadable sector is one piece.
inline constexpr uint32_t kPieceSize = 4096;

// The most pieces a stripe holds, data and parity together.
inline constexpr uint32_t kWidestStripe = 255;

// The smallest range that gets parity: below it, the Vok file alone repairs any burst of the
// range's redundancy share.
inline constexpr int64_t kSmallestCoveredRange = 64 * int64_t{kPieceSize};

// The highest redundancy, in hundredths of a percent.
inline constexpr uint32_t kHighestRedundancy = 5000;

// The cut of one range.
struct Layout {
  int64_t rangeLength = 0;        // bytes covered
  uint32_t pieceSize = kPieceSize;
  uint32_t stripes = 0;           // S
  uint32_t dataPerStripe = 0;     // k: the widest stripe's data pieces; narrower ones end in zeros
  uint32_t parityPerStripe = 0;   // m
  uint32_t redundancy = 0;        // what was asked, in hundredths of a percent

  // The number of data pieces; the last may end inside the range's last bytes.
  int64_t DataPieces() const { return (rangeLength + pieceSize - 1) / pieceSize; }
  int64_t ParityPieces() const { return int64_t{stripes} * parityPerStripe; }
  uint32_t StripeOf(int64_t piece) const { return static_cast<uint32_t>(piece % stripes); }
  uint32_t PositionOf(int64_t piece) const { return static_cast<uint32_t>(piece / stripes); }
  // The data piece at `position` of `stripe`; -1 where the stripe is shorter than the widest.
  int64_t PieceAt(uint32_t stripe, uint32_t position) const {
    const int64_t piece = int64_t{position} * stripes + stripe;
    return piece < DataPieces() ? piece : -1;
  }
  // The longest contiguous burst, at any offset, that every stripe survives: it touches at
  // most stripes x parityPerStripe consecutive pieces.
  int64_t GuaranteedBurst() const { return (ParityPieces() - 1) * pieceSize + 1; }
};

// The layout of a range of `rangeLength` bytes at `redundancy` hundredths of a percent: the
// fewest stripes whose parity still repairs any burst of that share of the range. None when
// the redundancy is 0 or the range is too small to need parity.
std::optional<Layout> PlanLayout(int64_t rangeLength, uint32_t redundancy);

}  // namespace parity
