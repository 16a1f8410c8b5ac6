// The Vok file's own CRC32 covers exactly the bytes before its last 4, however the file's
// size falls against the pieces it is read in.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "engine/core/files.h"
#include "engine/memory_files.h"
#include "engine/mode6/container6.h"
#include "engine/mode6/crc32.h"
#include "engine/mode6/weftgrid6.h"
#include "engine_run.h"

namespace {

// Appends the CRC32 of the body, so the result is four bytes longer than the body.
std::string WithCrc(std::string body) {
  uint32_t crc = 0;
  Crc32Update(crc, reinterpret_cast<const uint8_t*>(body.data()), static_cast<int32_t>(body.size()));
  // Lowest byte first, the cast keeping eight bits a turn: 0x11223344 is stored as 44 33 22 11.
  for (int i = 0; i < 4; ++i) body += static_cast<char>(crc >> (8 * i));
  return body;
}

// Whether the Vok file of these bytes passes its own check.
bool IsIntact(const std::string& vokFile) {
  const std::vector<uint8_t> bytes(vokFile.begin(), vokFile.end());
  engine::MemorySource source("v", bytes);
  TestRun<engine::Run6> test;
  engine::OpenForReading(*test.run, test.run->readFile, source, engine::ErrorKind::VokFileUnusable);
  return engine::HasIntactVokCrc(*test.run, test.run->readFile);
}

TEST(VokCrc6, CoversTheBytesBeforeTheLastFourForEverySize) {
  InitCrc32Table();
  std::mt19937 random(4);
  struct Case {
    const char* boundary;
    size_t size;
  };
  // Sizes include the four stored bytes: at kChunkSize6 + 1, three of them end the first piece and
  // one opens the second.
  const Case cases[] = {
      {"smallest", 5},
      {"stored value ends one piece", kChunkSize6},
      {"stored value straddles the piece end by 1", kChunkSize6 + 1},
      {"by 3", kChunkSize6 + 3},
      {"stored value alone in the second piece", kChunkSize6 + 4},
      {"two pieces exactly", 2 * kChunkSize6},
  };
  for (const Case& c : cases) {
    std::string body(c.size - 4, '\0');
    for (auto& byte : body) byte = static_cast<char>(random());
    const std::string intact = WithCrc(body);
    EXPECT_TRUE(IsIntact(intact)) << c.boundary;
    // The first and last covered bytes, then the last stored one. At size 5 the first two are the
    // same byte.
    for (size_t flip : {size_t{0}, c.size - 5, c.size - 1}) {
      std::string damaged = intact;
      // Flips a single bit, which a CRC32 is certain to detect.
      damaged[flip] ^= 0x10;
      EXPECT_FALSE(IsIntact(damaged)) << c.boundary << ", byte " << flip;
    }
  }
  // Under four bytes there is no room for a stored value, so the check must fail.
  for (const char* tooShort : {"V", "Vo", "Vok"}) {
    EXPECT_FALSE(IsIntact(tooShort)) << tooShort;
  }
}

}  // namespace
