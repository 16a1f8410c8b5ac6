// The Mode-6 CRC32: table, published vectors, leading zeros, and the sliced update
// checked against the one-byte rule over every length and split.

#include "engine/mode6/crc32.h"

#include "platform/cpu_features.h"
#include "engine/mode6/crc32_variants.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

// Holds the CRC32 to fixed values and to the one-byte table rule, across lengths, splits, start
// registers and kernels. The table is filled once before the first test, and ReferenceCrc reads
// that same table, so TableEntries and KnownChecksums are what tie the results to fixed numbers.
// Crc32Update carries the register in its first argument, which lets a message be fed in pieces.
// Crc wraps it for a whole message that starts from zero.
class Crc32Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitCrc32Table(); }

  static uint32_t Crc(const std::vector<uint8_t>& bytes) {
    uint32_t crc = 0;
    Crc32Update(crc, bytes.data(), static_cast<int32_t>(bytes.size()));
    return crc;
  }

  static uint32_t ReferenceCrc(uint32_t crc, const uint8_t* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) crc = (crc >> 8) ^ Crc32Table[(crc ^ bytes[i]) & 0xFF];
    return crc;
  }
};

// Entry 128 is the reflected polynomial, and a wrong table would mislead the reference and the
// kernels alike.
TEST_F(Crc32Test, TableEntries) {
  EXPECT_EQ(Crc32Table[1], 0x77073096u);
  EXPECT_EQ(Crc32Table[128], 0xEDB88320u);
  EXPECT_EQ(Crc32Table[255], 0x2D02EF8Du);
}

TEST_F(Crc32Test, KnownChecksums) {
  std::vector<uint8_t> counting(256);
  for (size_t i = 0; i < 256; ++i) counting[i] = static_cast<uint8_t>(i);
  const std::string digits = "123456789";
  struct Case {
    const char* boundary;
    std::vector<uint8_t> bytes;
    uint32_t crc;
  };
  // The register starts at 0 and is not inverted, so leading zero bytes look up entry 0 and leave
  // it at 0: {0, 0, 'a', 'b', 'c'} equals "abc". A single byte gives its table entry, as 0x80
  // gives 0xEDB88320.
  const Case cases[] = {
      {"no bytes", {}, 0x00000000},
      {"check string", {digits.begin(), digits.end()}, 0x2DFD2D88},
      {"abc, shorter than one slice", {'a', 'b', 'c'}, 0xCA6598D0},
      {"leading zeros change nothing", {0, 0, 'a', 'b', 'c'}, 0xCA6598D0},
      {"lowest bit", {0x01}, 0x77073096},
      {"highest bit", {0x80}, 0xEDB88320},
      {"a Mode-6 block of ones, ragged tail", std::vector<uint8_t>(77, 0xFF), 0x40A53509},
      {"every byte value", counting, 0x2493092B},
      {"zeros only", std::vector<uint8_t>(1000, 0), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(Crc(c.bytes), c.crc) << c.boundary;
  // The common CRC-32 (register from all ones, result inverted) is a different checksum.
  EXPECT_NE(Crc({digits.begin(), digits.end()}), 0xCBF43926u);
}

TEST_F(Crc32Test, SlicedUpdateMatchesTheByteRuleInAnySplit) {
  std::mt19937 random(32);
  std::vector<uint8_t> data(700);
  for (auto& byte : data) byte = static_cast<uint8_t>(random());
  // Lengths 0 to 700 each get a new random start register, so the update is also checked as the
  // continuation of an earlier one.
  for (size_t length = 0; length <= data.size(); ++length) {
    const uint32_t start = static_cast<uint32_t>(random());
    uint32_t crc = start;
    Crc32Update(crc, data.data(), static_cast<int32_t>(length));
    ASSERT_EQ(crc, ReferenceCrc(start, data.data(), length)) << "length " << length;
  }
  const uint32_t oneShot = Crc(data);
  for (int trial = 0; trial < 50; ++trial) {
    uint32_t crc = 0;
    for (size_t used = 0; used < data.size();) {
      // Pieces are 0 to 89 bytes, cut to what is left: with 20 bytes remaining, a draw of 57 takes
      // 20. An empty piece moves nothing and the loop draws again.
      const size_t piece = std::min<size_t>(random() % 90, data.size() - used);
      Crc32Update(crc, data.data() + used, static_cast<int32_t>(piece));
      used += piece;
    }
    ASSERT_EQ(crc, oneShot) << "random split " << trial;
  }
  // The count is signed, and zero or a negative count must leave the register as it was.
  uint32_t unchanged = 0x1234;
  Crc32Update(unchanged, data.data(), 0);
  Crc32Update(unchanged, data.data(), -5);
  EXPECT_EQ(unchanged, 0x1234u);
}

// Every kernel the machine can run, against the one-byte rule, over all lengths and start
// registers that reach its tails.
TEST_F(Crc32Test, EveryVariantMatchesTheByteRule) {
  struct Variant {
    const char* name;
    bool available;
    uint32_t (*update)(uint32_t, const uint8_t*, size_t);
    // The lengths a kernel is tried with start at minimum and grow by multiple: the folded one
    // gets 64, 80, 96 and so on up to 4096. Its row must keep to what the kernel accepts, since it
    // is called directly, without the dispatcher.
    size_t minimum, multiple;
  };
  const Variant variants[] = {
      {"portable", true, Crc32UpdatePortable, 0, 1},
      {"carry-less folding", HasCarrylessMultiply(), Crc32UpdateFolded, 64, 16},
      {"512-bit carry-less folding", HasCarrylessMultiply512(), Crc32UpdateFolded512, 256, 16},
      {"dispatch", true,
       [](uint32_t crc, const uint8_t* bytes, size_t count) {
         // Crc32Update changes its argument in place; the lambda works on its own copy and returns
         // it to fit the kernels' signature.
         Crc32Update(crc, bytes, static_cast<int32_t>(count));
         return crc;
       },
       0, 1},
  };
  std::mt19937 random(320);
  // The 3 extra bytes keep a read of 4096 bytes from offset 3 inside the buffer.
  std::vector<uint8_t> data(4096 + 3);
  for (auto& byte : data) byte = static_cast<uint8_t>(random());
  for (const Variant& variant : variants) {
    if (!variant.available) {
      std::printf("skipping %s: not supported by this machine\n", variant.name);
      continue;
    }
    for (size_t length = variant.minimum; length <= 4096; length += variant.multiple) {
      // Two starts 3 bytes apart cannot both lie on a 16-byte boundary, so unaligned input is
      // always among the cases.
      for (size_t misalign : {0, 3}) {
        // Lengths divisible by 3 start from a zero register and the others from a random one: 96
        // gets zero, 64 and 80 do not.
        const uint32_t start = length % 3 == 0 ? 0 : static_cast<uint32_t>(random());
        ASSERT_EQ(variant.update(start, data.data() + misalign, length),
                  ReferenceCrc(start, data.data() + misalign, length))
            << variant.name << ", length " << length << ", offset " << misalign;
      }
    }
  }
}

}  // namespace
