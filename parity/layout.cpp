#include "parity/layout.h"

namespace parity {

std::optional<Layout> PlanLayout(int64_t rangeLength, uint32_t redundancy) {
  if (redundancy == 0 || rangeLength < kSmallestCoveredRange) return std::nullopt;
  if (redundancy > kHighestRedundancy) redundancy = kHighestRedundancy;
  Layout layout;
  layout.rangeLength = rangeLength;
  layout.redundancy = redundancy;
  const int64_t pieces = layout.DataPieces();
  // The burst to survive, and the pieces it may touch at the worst offset.
  const int64_t burst = (rangeLength * redundancy + 9999) / 10000;
  const int64_t touched = (burst - 1 + kPieceSize - 1) / kPieceSize + 1;
  // More stripes mean fewer pieces in each, so a wide enough count always fits.
  for (int64_t stripes = (pieces + kWidestStripe - 2) / (kWidestStripe - 1); stripes <= pieces; ++stripes) {
    const int64_t data = (pieces + stripes - 1) / stripes;
    const int64_t parity = (touched + stripes - 1) / stripes;
    if (data + parity <= kWidestStripe) {
      layout.stripes = static_cast<uint32_t>(stripes);
      layout.dataPerStripe = static_cast<uint32_t>(data);
      layout.parityPerStripe = static_cast<uint32_t>(parity);
      return layout;
    }
  }
  return std::nullopt;
}

}  // namespace parity
