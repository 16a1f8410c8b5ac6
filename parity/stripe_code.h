#pragma once
// The Reed-Solomon code of one stripe shape: k data pieces and m parity pieces over GF(2^8),
// from a Cauchy matrix (any k of the k + m pieces determine the rest), computed with ISA-L.

#include <cstdint>
#include <vector>

namespace parity {

// How to rebuild the erased data pieces of one stripe from k of its surviving pieces.
struct RebuildPlan {
  // The k pieces read, by position in the stripe: data 0..k-1, then parity k..k+m-1.
  std::vector<uint32_t> survivors;
  // The data positions rebuilt, in order; the i-th comes out in output i.
  std::vector<uint32_t> rebuilt;
  // ISA-L's expanded tables of the rebuild rows (32 bytes per coefficient).
  std::vector<uint8_t> tables;
};

class StripeCode {
 public:
  // The code of stripes with `data` data pieces and `parity` parity pieces (data + parity <= 255).
  StripeCode(uint32_t data, uint32_t parity);

  uint32_t data() const { return data_; }
  uint32_t parity() const { return parity_; }

  // Adds the data piece at `position` (of `length` bytes) to the stripe's `parity` pieces, which
  // start as zeros: after every data piece is added they hold the stripe's parity.
  void AddToParity(uint32_t position, const uint8_t* piece, int length, uint8_t** parityPieces) const;

  // Sets the stripe's `parity` pieces to the share of the data piece at position 0 (of `length`
  // bytes; past it the pieces are left as they are): a start that spares clearing them first.
  void StartParity(const uint8_t* piece, int length, uint8_t** parityPieces) const;

  // The plan that rebuilds the data positions in `erased` (data and parity positions mixed,
  // each once); false when more than m positions are erased.
  bool PlanRebuild(const std::vector<uint32_t>& erased, RebuildPlan& plan) const;

  // Adds survivor number `index` of `plan` (of `length` bytes) to the rebuilt pieces `outputs`,
  // which start as zeros: after every survivor is added they hold the erased data.
  static void AddToRebuild(const RebuildPlan& plan, uint32_t index, const uint8_t* piece, int length,
                           uint8_t** outputs);

 private:
  uint32_t data_;
  uint32_t parity_;
  std::vector<uint8_t> matrix_;        // (k + m) x k: the identity over the Cauchy rows
  std::vector<uint8_t> encodeTables_;  // the Cauchy rows expanded for ISA-L
  std::vector<uint8_t> firstColumnTables_;  // the same for the first data position alone
};

}  // namespace parity
