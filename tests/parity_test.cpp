// The Reed-Solomon parity of a range: its cut, its file, and the rebuild of erased pieces at
// the edges of what it guarantees.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "parity/encoder.h"
#include "parity/layout.h"
#include "parity/parity_file.h"
#include "parity/range_repair.h"

namespace {

using parity::Layout;

class MemoryRange final : public parity::Rewritable {
 public:
  explicit MemoryRange(std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  int64_t ReadAt(int64_t offset, void* buffer, int64_t count) override {
    if (offset >= static_cast<int64_t>(bytes_.size())) return 0;
    count = std::min<int64_t>(count, static_cast<int64_t>(bytes_.size()) - offset);
    std::memcpy(buffer, bytes_.data() + offset, static_cast<size_t>(count));
    return count;
  }
  bool WriteAt(int64_t offset, const void* bytes, int64_t count) override {
    if (offset + count > static_cast<int64_t>(bytes_.size())) return false;
    std::memcpy(bytes_.data() + offset, bytes, static_cast<size_t>(count));
    return true;
  }

 private:
  std::vector<uint8_t>& bytes_;
};

std::vector<uint8_t> RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(size);
  for (auto& byte : bytes) byte = static_cast<uint8_t>(random());
  return bytes;
}

std::vector<uint8_t> ParityFileOf(const std::vector<uint8_t>& range, uint32_t redundancy) {
  const auto layout = parity::PlanLayout(static_cast<int64_t>(range.size()), redundancy);
  EXPECT_TRUE(layout.has_value());
  parity::ParityEncoder encoder(*layout);
  // Fed in uneven steps: the pieces must not depend on how the reads fell.
  for (size_t at = 0; at < range.size();) {
    const size_t step = std::min<size_t>(range.size() - at, 1000 + at % 7777);
    encoder.Feed(range.data() + at, step);
    at += step;
  }
  EXPECT_TRUE(encoder.Complete());
  std::vector<uint8_t> file;
  const uint8_t digest[16] = {1, 2, 3};
  EXPECT_TRUE(encoder.WriteFile(digest, [&](const uint8_t* bytes, size_t count) {
    file.insert(file.end(), bytes, bytes + count);
    return true;
  }));
  EXPECT_EQ(static_cast<int64_t>(file.size()), parity::ParityFileSize(*layout));
  return file;
}

// What a rebuild of `damaged` against `parityFile` came to.
struct Rebuilt {
  bool loaded = false;
  uint32_t stripesBeyond = 0;
  int64_t written = 0;
};

Rebuilt Rebuild(std::vector<uint8_t>& damaged, std::vector<uint8_t>& parityFile) {
  Rebuilt result;
  MemoryRange range(damaged);
  MemoryRange file(parityFile);
  parity::LoadedParity loaded;
  std::string error;
  result.loaded = parity::LoadParity(file, static_cast<int64_t>(damaged.size()), loaded, error);
  if (!result.loaded) return result;
  const Layout& layout = loaded.header.layout;
  const parity::StripeCode code(layout.dataPerStripe, layout.parityPerStripe);
  std::vector<uint32_t> sums;
  EXPECT_TRUE(parity::ChecksumsOfRange(range, layout, sums));
  const parity::RebuildSchedule schedule = parity::ScheduleRebuild(loaded, code, sums);
  result.stripesBeyond = schedule.stripesBeyond;
  result.written = parity::RebuildPieces(loaded, schedule, file, range, error);
  EXPECT_GE(result.written, 0) << error;
  return result;
}

TEST(ParityLayout, EveryCutFitsItsStripesAndKeepsItsBurstGuarantee) {
  for (const int64_t length : {int64_t{256} << 10, (int64_t{1} << 20) + 1, int64_t{16} << 20, int64_t{1} << 30,
                               (int64_t{1} << 31) - 1}) {
    for (const uint32_t redundancy : {1u, 100u, 300u, 1000u, 5000u}) {
      SCOPED_TRACE(std::to_string(length) + " bytes at " + std::to_string(redundancy));
      const auto layout = parity::PlanLayout(length, redundancy);
      ASSERT_TRUE(layout.has_value());
      EXPECT_LE(layout->dataPerStripe + layout->parityPerStripe, parity::kWidestStripe);
      EXPECT_GE(int64_t{layout->stripes} * layout->dataPerStripe, layout->DataPieces());
      EXPECT_GE(layout->GuaranteedBurst(), (length * redundancy + 9999) / 10000);
      // No more parity than the guarantee needs, but for rounding to whole pieces and stripes.
      EXPECT_LE(layout->ParityPieces(), (length * redundancy / 10000) / parity::kPieceSize + 2 + layout->stripes);
    }
  }
  EXPECT_FALSE(parity::PlanLayout(int64_t{1} << 30, 0).has_value());
  EXPECT_FALSE(parity::PlanLayout(parity::kSmallestCoveredRange - 1, 300).has_value());
}

// The encoder holds a window of pieces and encodes it stripe by stripe; its parity must be the
// one that adding every piece in the range's order gives, across windows and with a last piece
// that ends inside the range.
TEST(ParityEncoder, WindowedParityEqualsParityAddedInTheRangesOrder) {
  const size_t length = (size_t{16} << 20) + 5 * parity::kPieceSize + 123;
  const std::vector<uint8_t> range = RandomBytes(length, 7);
  const std::vector<uint8_t> file = ParityFileOf(range, 300);
  const Layout layout = *parity::PlanLayout(static_cast<int64_t>(length), 300);
  ASSERT_GT(static_cast<int64_t>(length), int64_t{16} << 20) << "the range must span two windows";

  const parity::StripeCode code(layout.dataPerStripe, layout.parityPerStripe);
  std::vector<uint8_t> expected(static_cast<size_t>(layout.ParityPieces()) * layout.pieceSize, 0);
  std::vector<uint8_t> piece(layout.pieceSize);
  for (int64_t index = 0; index < layout.DataPieces(); ++index) {
    const size_t at = static_cast<size_t>(index) * layout.pieceSize;
    std::fill(piece.begin(), piece.end(), 0);
    std::copy(range.begin() + at, range.begin() + std::min(length, at + layout.pieceSize), piece.begin());
    uint8_t* outputs[parity::kWidestStripe];
    for (uint32_t row = 0; row < layout.parityPerStripe; ++row) {
      outputs[row] = expected.data() +
                     (size_t{layout.StripeOf(index)} * layout.parityPerStripe + row) * layout.pieceSize;
    }
    code.AddToParity(layout.PositionOf(index), piece.data(), static_cast<int>(piece.size()), outputs);
  }

  const size_t records = parity::kHeaderSize + static_cast<size_t>(parity::ChecksumTableBytes(layout.DataPieces()));
  for (int64_t record = 0; record < layout.ParityPieces(); ++record) {
    const uint8_t* written = file.data() + records + static_cast<size_t>(record) * (layout.pieceSize + 4);
    ASSERT_TRUE(std::equal(written, written + layout.pieceSize,
                           expected.data() + static_cast<size_t>(record) * layout.pieceSize))
        << "parity record " << record;
  }
}

TEST(ParityFile, HeaderAndChecksumsRejectWhatTheyDoNotDescribe) {
  const std::vector<uint8_t> range = RandomBytes(300000, 1);
  std::vector<uint8_t> file = ParityFileOf(range, 300);
  parity::ParityHeader header;
  ASSERT_TRUE(parity::DecodeHeader(file.data(), file.size(), header));
  EXPECT_EQ(header.layout.rangeLength, 300000);
  for (const size_t at : {size_t{0}, size_t{9}, size_t{17}, size_t{25}, size_t{45}, size_t{62}}) {
    std::vector<uint8_t> damaged = file;
    damaged[at] ^= 0x10;
    EXPECT_FALSE(parity::DecodeHeader(damaged.data(), damaged.size(), header)) << "byte " << at;
  }
  // A damaged group of the checksum table leaves the range readable, only those pieces unjudged.
  std::vector<uint8_t> damaged = file;
  damaged[parity::kHeaderSize + 8] ^= 1;
  MemoryRange source(damaged);
  parity::LoadedParity loaded;
  std::string error;
  ASSERT_TRUE(parity::LoadParity(source, 300000, loaded, error));
  EXPECT_EQ(loaded.damagedSumGroups, 1);
  EXPECT_FALSE(loaded.sumKnown[0]);
  EXPECT_FALSE(parity::LoadParity(source, 300001, loaded, error));
}

// Bursts at the edge of the guarantee, at the worst offset (one byte into a piece) and the
// best, with a parity record damaged beside them, over ranges that do and do not end on a
// piece.
TEST(ParityRebuild, RepairsEveryBurstUpToItsGuaranteeAndNoLongerAlignedOne) {
  struct Case {
    const char* what;
    size_t length;
    uint32_t redundancy;
  };
  for (const Case& test : {Case{"small range, one stripe", 300001, 300}, Case{"several stripes", 3 * 1048576 + 77, 300},
                           Case{"high redundancy", 2 * 1048576, 2000}}) {
    SCOPED_TRACE(test.what);
    const std::vector<uint8_t> original = RandomBytes(test.length, 7);
    const auto layout = *parity::PlanLayout(static_cast<int64_t>(test.length), test.redundancy);
    const int64_t burst = layout.GuaranteedBurst();
    for (const int64_t start : {int64_t{1}, int64_t{layout.pieceSize} * 5 + 1,
                                static_cast<int64_t>(test.length) - burst}) {
      std::vector<uint8_t> file = ParityFileOf(original, test.redundancy);
      std::vector<uint8_t> damaged = original;
      for (int64_t at = start; at < start + burst; ++at) damaged[static_cast<size_t>(at)] ^= 0xA5;
      const Rebuilt rebuilt = Rebuild(damaged, file);
      ASSERT_TRUE(rebuilt.loaded);
      EXPECT_EQ(rebuilt.stripesBeyond, 0u) << "burst at " << start;
      EXPECT_TRUE(damaged == original) << "burst at " << start;
    }
    // One piece more than the parity, aligned: some stripe has one erasure too many.
    std::vector<uint8_t> file = ParityFileOf(original, test.redundancy);
    std::vector<uint8_t> damaged = original;
    const int64_t longer = (layout.ParityPieces() + 1) * layout.pieceSize;
    for (int64_t at = 0; at < longer && at < static_cast<int64_t>(damaged.size()); ++at) damaged[static_cast<size_t>(at)] ^= 1;
    EXPECT_GT(Rebuild(damaged, file).stripesBeyond, 0u);
  }
}

TEST(ParityRebuild, DamagedParityRecordsCountAsErasures) {
  const std::vector<uint8_t> original = RandomBytes(2 * 1048576, 3);
  const auto layout = *parity::PlanLayout(2 * 1048576, 300);
  ASSERT_GE(layout.parityPerStripe, 2u);
  std::vector<uint8_t> file = ParityFileOf(original, 300);
  // Stripe 0 loses one parity record and one data piece fewer than it has parity: still whole.
  file[static_cast<size_t>(parity::ParityRecordsOffset(layout)) + 10] ^= 1;
  std::vector<uint8_t> damaged = original;
  for (uint32_t position = 0; position + 1 < layout.parityPerStripe; ++position) {
    damaged[static_cast<size_t>(layout.PieceAt(0, position) * layout.pieceSize + 100)] ^= 1;
  }
  EXPECT_EQ(Rebuild(damaged, file).stripesBeyond, 0u);
  EXPECT_TRUE(damaged == original);
  // One data piece more, and the stripe is beyond the parity: nothing of it is written.
  damaged = original;
  for (uint32_t position = 0; position < layout.parityPerStripe; ++position) {
    damaged[static_cast<size_t>(layout.PieceAt(0, position) * layout.pieceSize + 100)] ^= 1;
  }
  const std::vector<uint8_t> before = damaged;
  const Rebuilt rebuilt = Rebuild(damaged, file);
  EXPECT_EQ(rebuilt.stripesBeyond, 1u);
  EXPECT_EQ(rebuilt.written, 0);
  EXPECT_TRUE(damaged == before);
}

}  // namespace
