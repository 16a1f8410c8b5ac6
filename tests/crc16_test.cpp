// Block checksum: the table, the published vectors, and the sliced chunk pass checked
// against the one-byte step over every length and tail.

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "engine/core/crc16.h"
#include "platform/cpu_features.h"
#include "engine/core/crc16_variants.h"

namespace {

// Holds the block checksum to fixed values and every runnable kernel to the one-byte step. The
// table is filled once before the first test. ReferenceFold applies Crc16Step byte by byte and is
// the yardstick for the variant test, while the fixed values in the other tests tie the table and
// BlockChecksum to known results. A kernel is run only where the processor has the instructions it
// needs.
class Crc16Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitCrc16Table(); }

  // The checksum as the one-byte step defines it.
  static uint16_t ReferenceFold(uint16_t crc, const uint8_t* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) crc = Crc16Step(bytes[i], crc);
    return crc;
  }
};

// Entry 128 is the reflected polynomial itself: the single one bit of 0x80 reaches the low end
// only at the last of eight shifts.
TEST_F(Crc16Test, TableEntries) {
  EXPECT_EQ(Crc16Table[0], 0x0000);
  EXPECT_EQ(Crc16Table[1], 0x1189);
  EXPECT_EQ(Crc16Table[128], 0x8408);
  EXPECT_EQ(Crc16Table[255], 0x0F78);
}

// The cast would wrap after 255, but the lengths used here, 128 and 77, stay below that.
std::vector<uint8_t> Counting(size_t count) {
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(i);
  return bytes;
}

TEST_F(Crc16Test, KnownChecksums) {
  struct Case {
    const char* boundary;
    std::vector<uint8_t> bytes;
    uint16_t checksum;
  };
  const std::string digits = "123456789";
  // A single byte folded into a zero register gives its table entry, so 0x01 and 0x80 repeat the
  // values of TableEntries. Zero bytes leave a zero register at zero, whatever their number.
  const Case cases[] = {
      {"no bytes", {}, 0x0000},
      {"check string", {digits.begin(), digits.end()}, 0x2189},
      {"abc, shorter than one slice", {'a', 'b', 'c'}, 0x58E9},
      {"lowest bit", {0x01}, 0x1189},
      {"highest bit", {0x80}, 0x8408},
      {"zero Mode-12 block", std::vector<uint8_t>(128, 0), 0x0000},
      {"counting Mode-12 block", Counting(128), 0x5E49},
      {"all-ones Mode-12 block", std::vector<uint8_t>(128, 0xFF), 0x95B7},
      {"counting Mode-6 block, ragged tail", Counting(77), 0xEF11},
      {"all-ones Mode-6 block", std::vector<uint8_t>(77, 0xFF), 0x11D1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BlockChecksum(c.bytes.data(), c.bytes.size()), c.checksum) << c.boundary;
  }
}

// Every kernel the machine can run, and the dispatching pass, against the one-byte step
// over every block size, block counts off the interleaving, and zero and other registers.
TEST_F(Crc16Test, EveryVariantMatchesTheStep) {
  struct Variant {
    const char* name;
    bool available;
    void (*pass)(const uint8_t*, uint32_t, uint32_t, uint16_t*);
    // The smallest block size the kernel is tried with; the 16 keeps shorter blocks away from the
    // folded pass.
    uint32_t minimumBlockSize;
  };
  const Variant variants[] = {
      {"dispatch", true, ComputeChunkChecksums, 0},
      {"portable", true, ComputeChunkChecksumsPortable, 0},
      {"carry-less folding", HasCarrylessMultiply(), ComputeChunkChecksumsFolded, 16},
      {"512-bit carry-less folding", HasCarrylessMultiply512(), ComputeChunkChecksumsFolded512, 0},
  };
  // The fixed seed gives the same bytes in each run, so a failure can be repeated.
  std::mt19937 random(16);
  // Room for the largest case, 77 blocks of 300 bytes, which is 23100 bytes.
  std::vector<uint8_t> data(77 * 300);
  for (auto& byte : data) byte = static_cast<uint8_t>(random());
  for (const Variant& variant : variants) {
    // The check must come before the call, as a kernel would stop the process on an instruction
    // the processor lacks.
    if (!variant.available) {
      std::printf("skipping %s: not supported by this machine\n", variant.name);
      continue;
    }
    for (uint32_t blockSize = variant.minimumBlockSize; blockSize <= 300; ++blockSize) {
      for (uint32_t blockCount : {1u, 2u, 5u, 9u, 17u, 77u}) {
        // Registers start at 0 in the tools; the other start values take a separate path.
        for (bool zeroRegisters : {true, false}) {
          std::vector<uint16_t> registers(blockCount);
          std::vector<uint16_t> expected(blockCount);
          for (uint32_t b = 0; b < blockCount; ++b) {
            // In the mixed case even blocks start at 0 and odd ones at a random value, so one call
            // meets both kinds side by side.
            registers[b] = zeroRegisters || b % 2 == 0 ? 0 : static_cast<uint16_t>(random());
            // The expected value is taken from the start register before the pass overwrites it.
            // Block b begins at b * blockSize: with size 300, block 2 covers bytes 600 to 899.
            expected[b] = ReferenceFold(registers[b], data.data() + b * blockSize, blockSize);
          }
          variant.pass(data.data(), blockSize, blockCount, registers.data());
          ASSERT_EQ(registers, expected) << variant.name << ", block size " << blockSize << ", blocks " << blockCount
                                         << (zeroRegisters ? ", zero registers" : ", mixed registers");
        }
      }
    }
  }
}

TEST_F(Crc16Test, BlockChecksumIgnoresPosition) {
  std::vector<uint8_t> chunk(4 * 128);
  // Blocks 0 and 3 get the same bytes, and blocks 1 and 2 stay zero. Equal results at both ends
  // show that neither the position nor a neighbour leaks into a register.
  for (size_t i = 0; i < 128; ++i) chunk[i] = chunk[3 * 128 + i] = static_cast<uint8_t>(i * 7 + 1);
  uint16_t registers[4] = {};
  ComputeChunkChecksums(chunk.data(), 128, 4, registers);
  EXPECT_EQ(registers[0], registers[3]);
  EXPECT_EQ(registers[1], 0);
  EXPECT_EQ(registers[0], BlockChecksum(chunk.data(), 128));
}

}  // namespace
