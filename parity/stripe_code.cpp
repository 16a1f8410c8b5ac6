/*
 * Computes a stripe's parity and rebuilds lost data pieces by matrix arithmetic in GF(2^8). The
 * constructor expands the parity rows once, and the other methods only read them. Parity builds up
 * one data piece at a time in the caller's buffers, and StartParity can stand in for AddToParity
 * at position 0. Rebuilding has two stages: PlanRebuild turns the survivors' rows into tables,
 * then AddToRebuild takes each survivor once, in any order, since addition here is XOR.
 */
#include "parity/stripe_code.h"

#include <isa-l/erasure_code.h>

#include <algorithm>

namespace parity {

StripeCode::StripeCode(uint32_t data, uint32_t parity)
    : data_(data), parity_(parity), matrix_(size_t{data + parity} * data), encodeTables_(size_t{32} * data * parity) {
  gf_gen_cauchy1_matrix(matrix_.data(), static_cast<int>(data + parity), static_cast<int>(data));
  // With 4 data and 2 parity pieces the matrix is 6 rows of 4 bytes. The first 16 bytes are the
  // identity, so only the 8 after them are expanded, into 256 bytes of tables.
  ec_init_tables(static_cast<int>(data), static_cast<int>(parity), matrix_.data() + size_t{data} * data,
                 encodeTables_.data());
  // ISA-L lays the tables out row by row, 32 bytes per column.
  firstColumnTables_.resize(size_t{32} * parity);
  for (size_t row = 0; row < parity; ++row) {
    // With 4 data pieces, row 1 starts at byte 128 of the full tables and lands at byte 32 here.
    std::copy_n(encodeTables_.data() + row * data * 32, 32, firstColumnTables_.data() + row * 32);
  }
}

void StripeCode::StartParity(const uint8_t* piece, int length, uint8_t** parityPieces) const {
  uint8_t* source = const_cast<uint8_t*>(piece);
  // Encoding from a single source overwrites the outputs instead of adding to them, so this must
  // come before any AddToParity on the same pieces.
  ec_encode_data(length, 1, static_cast<int>(parity_), const_cast<uint8_t*>(firstColumnTables_.data()), &source,
                 parityPieces);
}

void StripeCode::AddToParity(uint32_t position, const uint8_t* piece, int length, uint8_t** parityPieces) const {
  // ISA-L reads its tables and the piece but takes them as writable pointers.
  ec_encode_data_update(length, static_cast<int>(data_), static_cast<int>(parity_), static_cast<int>(position),
                        const_cast<uint8_t*>(encodeTables_.data()), const_cast<uint8_t*>(piece), parityPieces);
}

bool StripeCode::PlanRebuild(const std::vector<uint32_t>& erased, RebuildPlan& plan) const {
  plan = RebuildPlan();
  if (erased.size() > parity_) return false;
  const uint32_t width = data_ + parity_;
  std::vector<bool> gone(width, false);
  for (const uint32_t position : erased) gone[position] = true;
  // Lowest positions go first, so data is preferred to parity: with 4 + 2 pieces and 1 and 4
  // erased, the survivors are 0, 2, 3, 5 and only 1 is rebuilt.
  for (uint32_t position = 0; position < width && plan.survivors.size() < data_; ++position) {
    if (!gone[position]) plan.survivors.push_back(position);
  }
  for (uint32_t position = 0; position < data_; ++position) {
    if (gone[position]) plan.rebuilt.push_back(position);
  }
  // Erased parity alone leaves the plan without tables, and AddToRebuild then returns at once.
  if (plan.rebuilt.empty()) return true;
  // The rows of the survivors form an invertible k x k matrix (any k rows of a Cauchy code
  // do); row d of its inverse gives data piece d from the survivors.
  std::vector<uint8_t> chosen(size_t{data_} * data_);
  for (size_t row = 0; row < data_; ++row) {
    std::copy_n(matrix_.data() + size_t{plan.survivors[row]} * data_, data_, chosen.data() + row * data_);
  }
  std::vector<uint8_t> inverse(chosen.size());
  if (gf_invert_matrix(chosen.data(), inverse.data(), static_cast<int>(data_)) != 0) return false;
  std::vector<uint8_t> rows(plan.rebuilt.size() * data_);
  for (size_t i = 0; i < plan.rebuilt.size(); ++i) {
    std::copy_n(inverse.data() + size_t{plan.rebuilt[i]} * data_, data_, rows.data() + i * data_);
  }
  plan.tables.resize(size_t{32} * data_ * plan.rebuilt.size());
  ec_init_tables(static_cast<int>(data_), static_cast<int>(plan.rebuilt.size()), rows.data(), plan.tables.data());
  return true;
}

void StripeCode::AddToRebuild(const RebuildPlan& plan, uint32_t index, const uint8_t* piece, int length,
                              uint8_t** outputs) {
  if (plan.rebuilt.empty()) return;
  ec_encode_data_update(length, static_cast<int>(plan.survivors.size()), static_cast<int>(plan.rebuilt.size()),
                        static_cast<int>(index), const_cast<uint8_t*>(plan.tables.data()), const_cast<uint8_t*>(piece),
                        outputs);
}

}  // namespace parity
