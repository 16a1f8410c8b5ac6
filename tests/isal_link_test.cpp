// ISA-L as this build links it (Debian's shared library on Linux, the static one built from
// Debian's sources for Windows): its Reed-Solomon codes with a Cauchy matrix rebuild erased
// pieces, and its CRC-32C gives the known check value.
#include <isa-l/crc.h>
#include <isa-l/erasure_code.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kDataPieces = 10;
constexpr int kParityPieces = 4;
constexpr int kPieces = kDataPieces + kParityPieces;

using Piece = std::vector<unsigned char>;

// Random data pieces of `length` bytes each, the same for every call with the same seed.
std::vector<Piece> MakeDataPieces(int length, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<Piece> pieces(kDataPieces, Piece(static_cast<size_t>(length)));
  for (Piece& piece : pieces) {
    std::generate(piece.begin(), piece.end(), [&] { return static_cast<unsigned char>(random()); });
  }
  return pieces;
}

// Pointers to the pieces' bytes, as ISA-L's calls take them.
std::vector<unsigned char*> Pointers(std::vector<Piece>& pieces) {
  std::vector<unsigned char*> pointers;
  for (Piece& piece : pieces) pointers.push_back(piece.data());
  return pointers;
}

// The encoding matrix: kPieces rows of kDataPieces, the identity over a Cauchy matrix.
std::vector<unsigned char> CauchyMatrix() {
  std::vector<unsigned char> matrix(kPieces * kDataPieces);
  gf_gen_cauchy1_matrix(matrix.data(), kPieces, kDataPieces);
  return matrix;
}

// The parity pieces of `data` under `matrix`, by ec_encode_data.
std::vector<Piece> EncodeParity(std::vector<Piece>& data, const std::vector<unsigned char>& matrix, int length) {
  std::vector<unsigned char> tables(kDataPieces * kParityPieces * 32);
  ec_init_tables(kDataPieces, kParityPieces, const_cast<unsigned char*>(&matrix[kDataPieces * kDataPieces]),
                 tables.data());
  std::vector<Piece> parity(kParityPieces, Piece(static_cast<size_t>(length)));
  std::vector<unsigned char*> data_pointers = Pointers(data);
  std::vector<unsigned char*> parity_pointers = Pointers(parity);
  ec_encode_data(length, kDataPieces, kParityPieces, tables.data(), data_pointers.data(), parity_pointers.data());
  return parity;
}

struct ErasureCase {
  const char* name;
  int length;
  std::vector<int> erased;  // indices into data then parity, ascending
};

// Names a case in CTest's list by its name, not its bytes.
void PrintTo(const ErasureCase& test_case, std::ostream* out) { *out << test_case.name; }

class IsalErasure : public testing::TestWithParam<ErasureCase> {};

// Each case erases up to kParityPieces pieces and rebuilds them from the first kDataPieces
// survivors, as a repair would: the rows of the survivors inverted give the data, and a
// parity row times that inverse gives a parity piece.
TEST_P(IsalErasure, RebuildsErasedPiecesFromSurvivors) {
  const ErasureCase& test_case = GetParam();
  const int length = test_case.length;
  const std::vector<unsigned char> matrix = CauchyMatrix();
  std::vector<Piece> pieces = MakeDataPieces(length, 7);
  std::vector<Piece> parity = EncodeParity(pieces, matrix, length);
  pieces.insert(pieces.end(), parity.begin(), parity.end());
  const std::vector<Piece> original = pieces;

  const std::vector<int>& erased = test_case.erased;
  for (int index : erased) std::fill(pieces[index].begin(), pieces[index].end(), 0);
  std::vector<int> survivors;
  for (int index = 0; index < kPieces && static_cast<int>(survivors.size()) < kDataPieces; ++index) {
    if (std::find(erased.begin(), erased.end(), index) == erased.end()) survivors.push_back(index);
  }
  ASSERT_EQ(static_cast<int>(survivors.size()), kDataPieces);

  std::vector<unsigned char> survivor_rows(kDataPieces * kDataPieces);
  for (int row = 0; row < kDataPieces; ++row) {
    std::copy_n(&matrix[survivors[row] * kDataPieces], kDataPieces, &survivor_rows[row * kDataPieces]);
  }
  std::vector<unsigned char> inverse(kDataPieces * kDataPieces);
  ASSERT_EQ(gf_invert_matrix(survivor_rows.data(), inverse.data(), kDataPieces), 0);

  const int rebuilt_count = static_cast<int>(erased.size());
  std::vector<unsigned char> rebuild_rows(kDataPieces * rebuilt_count);
  for (int row = 0; row < rebuilt_count; ++row) {
    unsigned char* out = &rebuild_rows[row * kDataPieces];
    if (erased[row] < kDataPieces) {
      std::copy_n(&inverse[erased[row] * kDataPieces], kDataPieces, out);
      continue;
    }
    for (int column = 0; column < kDataPieces; ++column) {
      unsigned char sum = 0;
      for (int i = 0; i < kDataPieces; ++i) {
        sum ^= gf_mul(matrix[erased[row] * kDataPieces + i], inverse[i * kDataPieces + column]);
      }
      out[column] = sum;
    }
  }
  std::vector<unsigned char> tables(kDataPieces * rebuilt_count * 32);
  ec_init_tables(kDataPieces, rebuilt_count, rebuild_rows.data(), tables.data());
  std::vector<unsigned char*> sources;
  for (int index : survivors) sources.push_back(pieces[index].data());
  std::vector<unsigned char*> targets;
  for (int index : erased) targets.push_back(pieces[index].data());
  ec_encode_data(length, kDataPieces, rebuilt_count, tables.data(), sources.data(), targets.data());

  // Compared whole, not printed: a mismatch of pieces this long says nothing more byte by byte.
  for (int index : erased) EXPECT_TRUE(pieces[index] == original[index]) << "piece " << index;
}

// Lengths off the vector widths reach the kernels' tails; short ones the plain code.
INSTANTIATE_TEST_SUITE_P(
    Patterns, IsalErasure,
    testing::Values(ErasureCase{"one_data_piece", 4099, {3}}, ErasureCase{"data_and_parity", 4099, {9, 10}},
                    ErasureCase{"four_data_pieces", 4099, {0, 1, 2, 3}},
                    ErasureCase{"all_parity", 4099, {10, 11, 12, 13}},
                    ErasureCase{"mixed_four", 65536 + 33, {2, 5, 11, 13}},
                    ErasureCase{"short_pieces", 15, {1, 4, 7, 12}}),
    [](const testing::TestParamInfo<ErasureCase>& param_info) { return std::string(param_info.param.name); });

// Parity built one data piece at a time, as the pieces arrive, equals that built at once.
TEST(Isal, EncodeUpdateMatchesWholeEncode) {
  constexpr int kLength = 1000;
  const std::vector<unsigned char> matrix = CauchyMatrix();
  std::vector<Piece> data = MakeDataPieces(kLength, 11);
  const std::vector<Piece> whole = EncodeParity(data, matrix, kLength);

  std::vector<unsigned char> tables(kDataPieces * kParityPieces * 32);
  ec_init_tables(kDataPieces, kParityPieces, const_cast<unsigned char*>(&matrix[kDataPieces * kDataPieces]),
                 tables.data());
  std::vector<Piece> updated(kParityPieces, Piece(kLength, 0));
  std::vector<unsigned char*> updated_pointers = Pointers(updated);
  for (int piece = 0; piece < kDataPieces; ++piece) {
    ec_encode_data_update(kLength, kDataPieces, kParityPieces, piece, tables.data(), data[piece].data(),
                          updated_pointers.data());
  }
  EXPECT_TRUE(updated == whole);
}

// Two equal rows leave no inverse: a repair must learn that it cannot rebuild.
TEST(Isal, SingularMatrixHasNoInverse) {
  std::vector<unsigned char> matrix = CauchyMatrix();
  std::copy_n(&matrix[kDataPieces * kDataPieces], kDataPieces, &matrix[0]);
  std::copy_n(&matrix[kDataPieces * kDataPieces], kDataPieces, &matrix[kDataPieces]);
  std::vector<unsigned char> inverse(kDataPieces * kDataPieces);
  EXPECT_NE(gf_invert_matrix(matrix.data(), inverse.data(), kDataPieces), 0);
}

// crc32_iscsi is CRC-32C (Castagnoli, reflected) without the conventional inversions: the
// caller passes the initial value and inverts the result. With ~0 in and the result
// inverted it gives the standard check value of "123456789"; a result passed back in as the
// initial value goes on over the next bytes.
TEST(Isal, Crc32cOfCheckString) {
  constexpr std::string_view kCheck = "123456789";
  std::vector<unsigned char> bytes(kCheck.begin(), kCheck.end());
  const uint32_t whole = crc32_iscsi(bytes.data(), static_cast<int>(bytes.size()), 0xFFFFFFFFu);
  EXPECT_EQ(whole ^ 0xFFFFFFFFu, 0xE3069283u);

  const uint32_t head = crc32_iscsi(bytes.data(), 4, 0xFFFFFFFFu);
  EXPECT_EQ(crc32_iscsi(bytes.data() + 4, static_cast<int>(bytes.size()) - 4, head), whole);

  // Long enough for the folding kernels, whose result must match the byte-wise one's.
  std::vector<unsigned char> long_buffer(100000);
  std::mt19937 random(3);
  std::generate(long_buffer.begin(), long_buffer.end(), [&] { return static_cast<unsigned char>(random()); });
  uint32_t bytewise = 0xFFFFFFFFu;
  for (unsigned char& byte : long_buffer) bytewise = crc32_iscsi(&byte, 1, bytewise);
  EXPECT_EQ(crc32_iscsi(long_buffer.data(), static_cast<int>(long_buffer.size()), 0xFFFFFFFFu), bytewise);
}

}  // namespace
