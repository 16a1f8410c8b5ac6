/*
 * Finds the damaged pieces of a range by their checksums and rebuilds them in place. LoadParity
 * yields the expected checksums and the state of each parity record, and ChecksumsOfRange the
 * checksums as they are now. ScheduleRebuild compares the two and makes a plan per damaged stripe,
 * which RebuildPieces carries out. The schedule holds only for the parity and range it was made
 * from, so neither may change before RebuildPieces runs. Rebuilt pieces are gathered in memory and
 * written after all reading is done.
 */
#include "parity/range_repair.h"

#include <algorithm>
#include <map>

#include "engine/core/little_endian.h"

namespace parity {

namespace {

// Reads exactly `count` bytes at `offset`; false on a failure or a short file.
bool ReadExactly(Readable& file, int64_t offset, uint8_t* buffer, int64_t count) {
  while (count > 0) {
    const int64_t got = file.ReadAt(offset, buffer, count);
    // Zero means the file ended early. It must fail like -1, or the loop would never finish.
    if (got <= 0) return false;
    offset += got;
    buffer += got;
    count -= got;
  }
  return true;
}

// The range is read in runs of this many pieces.
constexpr int64_t kPiecesPerRead = 256;

// The buffer a pass over the range reads into: no larger than the range.
size_t ReadBufferSize(const Layout& layout) {
  // A whole number of pieces, so each read starts on a piece boundary and only the range's last
  // piece can be short. At 4096 bytes a piece, the most is 256 * 4096 bytes, 1 MiB.
  return static_cast<size_t>(std::min<int64_t>(kPiecesPerRead, layout.DataPieces()) * layout.pieceSize);
}

}  // namespace

bool LoadParity(Readable& file, int64_t rangeLength, LoadedParity& parity, std::string& error) {
  // Clears the damage counters too, which would otherwise add up when the same object is loaded
  // again.
  parity = LoadedParity();
  uint8_t head[kHeaderSize];
  if (!ReadExactly(file, 0, head, kHeaderSize) || !DecodeHeader(head, kHeaderSize, parity.header)) {
    error = "its header is damaged";
    return false;
  }
  const Layout& layout = parity.header.layout;
  // A header can pass all its own checks and still belong to a range of another length.
  if (layout.rangeLength != rangeLength) {
    error = "it was made for " + std::to_string(layout.rangeLength) + " bytes";
    return false;
  }
  std::vector<uint8_t> table(static_cast<size_t>(ChecksumTableBytes(layout.DataPieces())));
  if (!ReadExactly(file, kHeaderSize, table.data(), static_cast<int64_t>(table.size()))) {
    error = "it is cut short";
    return false;
  }
  DecodeChecksumTable(table.data(), layout.DataPieces(), parity.sums, parity.sumKnown);
  // All entries of a group share one verdict, so its first entry stands for the whole group.
  for (size_t group = 0; group < parity.sumKnown.size(); group += kChecksumGroup) {
    if (!parity.sumKnown[group]) ++parity.damagedSumGroups;
  }
  const int64_t recordSize = ParityRecordSize(layout);
  const int64_t records = layout.ParityPieces();
  parity.recordSound.assign(static_cast<size_t>(records), false);
  std::vector<uint8_t> batch(static_cast<size_t>(recordSize * 64));
  for (int64_t first = 0; first < records; first += 64) {
    const int64_t count = std::min<int64_t>(64, records - first);
    if (!ReadExactly(file, ParityRecordsOffset(layout) + first * recordSize, batch.data(), count * recordSize)) {
      error = "it is cut short";
      return false;
    }
    for (int64_t i = 0; i < count; ++i) {
      const uint8_t* record = batch.data() + i * recordSize;
      // A damaged record, like a damaged checksum group, does not fail the load: it is marked and
      // counted, and ScheduleRebuild leaves it out of the survivors.
      const bool sound = Get32(record + layout.pieceSize) == Crc32c(record, layout.pieceSize);
      parity.recordSound[static_cast<size_t>(first + i)] = sound;
      if (!sound) ++parity.damagedRecords;
    }
  }
  return true;
}

bool ChecksumsOfRange(Readable& range, const Layout& layout, std::vector<uint32_t>& sums) {
  sums.clear();
  sums.reserve(static_cast<size_t>(layout.DataPieces()));
  std::vector<uint8_t> buffer(ReadBufferSize(layout));
  for (int64_t at = 0; at < layout.rangeLength;) {
    const int64_t want = std::min<int64_t>(static_cast<int64_t>(buffer.size()), layout.rangeLength - at);
    if (!ReadExactly(range, at, buffer.data(), want)) return false;
    for (int64_t piece = 0; piece < want; piece += layout.pieceSize) {
      const auto length = static_cast<size_t>(std::min<int64_t>(layout.pieceSize, want - piece));
      sums.push_back(PieceChecksum(buffer.data() + piece, length, layout.pieceSize));
    }
    at += want;
  }
  return true;
}

RebuildSchedule ScheduleRebuild(const LoadedParity& parity, const StripeCode& code,
                                const std::vector<uint32_t>& current) {
  const Layout& layout = parity.header.layout;
  RebuildSchedule schedule;
  std::vector<std::vector<uint32_t>> erased(layout.stripes);
  for (int64_t piece = 0; piece < layout.DataPieces(); ++piece) {
    const auto at = static_cast<size_t>(piece);
    // A piece whose checksum was lost with its group cannot be judged here: it counts as
    // sound, and the digest of the result is what proves the repair.
    if (at < current.size() && parity.sumKnown[at] && current[at] != parity.sums[at]) {
      schedule.erasedPieces.push_back(piece);
      // Pieces are visited in rising order, so the positions of each stripe come out sorted. Equal
      // damage therefore gives equal lists, which the lookup in `planned` relies on.
      erased[layout.StripeOf(piece)].push_back(layout.PositionOf(piece));
    }
  }
  schedule.plans.resize(layout.stripes);
  std::map<std::vector<uint32_t>, std::shared_ptr<const RebuildPlan>> planned;
  for (uint32_t stripe = 0; stripe < layout.stripes; ++stripe) {
    // A stripe whose only damage is in its parity records is skipped too, since no data piece of
    // it needs rebuilding.
    if (erased[stripe].empty()) continue;
    for (uint32_t i = 0; i < layout.parityPerStripe; ++i) {
      // Parity positions follow the k data positions: with k = 100, parity piece 2 is position
      // 102. Listing a bad record as erased keeps the plan from using it.
      if (!parity.recordSound[size_t{stripe} * layout.parityPerStripe + i]) erased[stripe].push_back(layout.dataPerStripe + i);
    }
    auto found = planned.find(erased[stripe]);
    if (found == planned.end()) {
      auto plan = std::make_shared<RebuildPlan>();
      const bool rebuildable = code.PlanRebuild(erased[stripe], *plan);
      // A failed pattern is stored as null, so other stripes with the same damage do not try it
      // again.
      found = planned.emplace(erased[stripe], rebuildable ? std::move(plan) : nullptr).first;
    }
    if (found->second == nullptr) {
      // The stripe keeps its null plan and the rest are still scheduled, so a partial repair is
      // possible.
      ++schedule.stripesBeyond;
      continue;
    }
    schedule.plans[stripe] = found->second;
    schedule.piecesRebuildable += static_cast<int64_t>(found->second->rebuilt.size());
  }
  return schedule;
}

int64_t RebuildPieces(const LoadedParity& parity, const RebuildSchedule& schedule, Readable& parityFile,
                      Rewritable& range, std::string& error) {
  const Layout& layout = parity.header.layout;
  const size_t pieceSize = layout.pieceSize;
  // Each stripe being rebuilt: where each of its positions sits among the survivors, and the
  // rebuilt pieces, which start as zeros.
  constexpr uint8_t kNotRead = 0xFF;
  std::vector<std::vector<uint8_t>> survivorIndex(layout.stripes);
  std::vector<std::vector<uint8_t>> outputs(layout.stripes);
  for (uint32_t stripe = 0; stripe < layout.stripes; ++stripe) {
    // A stripe skipped here keeps an empty survivorIndex, which the loops below take as the sign
    // that it is not being rebuilt.
    if (!schedule.plans[stripe] || schedule.plans[stripe]->rebuilt.empty()) continue;
    const RebuildPlan& plan = *schedule.plans[stripe];
    // A stripe has at most 255 pieces, so an index among its survivors is at most 254 and cannot
    // be mistaken for 0xFF.
    survivorIndex[stripe].assign(layout.dataPerStripe + layout.parityPerStripe, kNotRead);
    // Turns the plan's list around, from index to position into position to index: survivors 0, 2,
    // 3 give position 2 the index 1.
    for (size_t i = 0; i < plan.survivors.size(); ++i) survivorIndex[stripe][plan.survivors[i]] = static_cast<uint8_t>(i);
    outputs[stripe].assign(plan.rebuilt.size() * pieceSize, 0);
  }
  const auto feed = [&](uint32_t stripe, uint32_t position, const uint8_t* piece, size_t length) {
    const uint8_t index = survivorIndex[stripe].empty() ? kNotRead : survivorIndex[stripe][position];
    // Drops pieces of stripes without a plan, erased pieces and those the plan does not use, so
    // callers may pass every piece they read.
    if (index == kNotRead) return;
    uint8_t* out[kWidestStripe];
    const RebuildPlan& plan = *schedule.plans[stripe];
    for (size_t i = 0; i < plan.rebuilt.size(); ++i) out[i] = outputs[stripe].data() + i * pieceSize;
    // Contributions add up in `outputs`, so survivors may come in any order, but each must come
    // exactly once: in GF(2^8) a second addition cancels the first.
    StripeCode::AddToRebuild(plan, index, piece, static_cast<int>(length), out);
  };

  // The parity records of the stripes being rebuilt.
  std::vector<uint8_t> record(static_cast<size_t>(ParityRecordSize(layout)));
  for (uint32_t stripe = 0; stripe < layout.stripes; ++stripe) {
    if (survivorIndex[stripe].empty()) continue;
    for (uint32_t i = 0; i < layout.parityPerStripe; ++i) {
      if (survivorIndex[stripe][layout.dataPerStripe + i] == kNotRead) continue;
      // Records lie stripe after stripe: with m = 4, parity piece 2 of stripe 3 is record 3 * 4 +
      // 2 = 14.
      const int64_t number = int64_t{stripe} * layout.parityPerStripe + i;
      if (!ReadExactly(parityFile, ParityRecordsOffset(layout) + number * ParityRecordSize(layout), record.data(),
                       static_cast<int64_t>(record.size()))) {
        error = "cannot read the parity";
        return -1;
      }
      // Passes pieceSize bytes only, which leaves out the CRC at the record's end.
      feed(stripe, layout.dataPerStripe + i, record.data(), pieceSize);
    }
  }
  // The surviving data pieces, in one pass over the range.
  std::vector<uint8_t> buffer(ReadBufferSize(layout));
  for (int64_t at = 0; at < layout.rangeLength;) {
    const int64_t want = std::min<int64_t>(static_cast<int64_t>(buffer.size()), layout.rangeLength - at);
    if (!ReadExactly(range, at, buffer.data(), want)) {
      error = "cannot read the range being repaired";
      return -1;
    }
    for (int64_t offset = 0; offset < want; offset += layout.pieceSize) {
      const int64_t piece = (at + offset) / layout.pieceSize;
      const auto length = static_cast<size_t>(std::min<int64_t>(layout.pieceSize, want - offset));
      // A short last piece is fed at its real length, and positions a narrower stripe lacks are
      // not fed at all. Both count as zeros in the parity and would add nothing.
      feed(layout.StripeOf(piece), layout.PositionOf(piece), buffer.data() + offset, length);
    }
    at += want;
  }
  // Writing starts only now, so a failed read above leaves the range unchanged. A failed write
  // below returns -1 with the earlier pieces already in place.
  int64_t written = 0;
  for (uint32_t stripe = 0; stripe < layout.stripes; ++stripe) {
    if (survivorIndex[stripe].empty()) continue;
    const RebuildPlan& plan = *schedule.plans[stripe];
    for (size_t i = 0; i < plan.rebuilt.size(); ++i) {
      const int64_t piece = layout.PieceAt(stripe, plan.rebuilt[i]);
      const int64_t offset = piece * layout.pieceSize;
      // Cuts the padding off the last piece, so the range does not grow. In a range of 262244
      // bytes, piece 64 starts at 262144 and gets 100 bytes.
      const int64_t length = std::min<int64_t>(layout.pieceSize, layout.rangeLength - offset);
      if (!range.WriteAt(offset, outputs[stripe].data() + i * pieceSize, length)) {
        error = "cannot write the range being repaired";
        return -1;
      }
      ++written;
    }
  }
  // On success this equals the schedule's piecesRebuildable; stripes beyond repair are not
  // counted.
  return written;
}

}  // namespace parity
