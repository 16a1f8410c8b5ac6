// The Vok file's own CRC32 covers exactly the bytes before its last 4, however the file's
// size falls against the pieces it is read in.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "common/files.h"
#include "mode6/container6.h"
#include "mode6/crc32.h"
#include "mode6/weftgrid6.h"
#include "tool_runner.h"

namespace {

std::string WithCrc(std::string body) {
  uint32_t crc = 0;
  Crc32Update(crc, reinterpret_cast<const uint8_t*>(body.data()), static_cast<int32_t>(body.size()));
  for (int i = 0; i < 4; ++i) body += static_cast<char>(crc >> (8 * i));
  return body;
}

TEST(VokCrc6, CoversTheBytesBeforeTheLastFourForEverySize) {
  InitCrc32Table();
  ScratchDirectory dir;
  std::mt19937 random(4);
  struct Case {
    const char* boundary;
    size_t size;
  };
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
    WriteWholeFile(dir / "v", intact);
    OpenForReading(ReadFile, (dir / "v").c_str());
    EXPECT_TRUE(HasIntactVokCrc(ReadFile)) << c.boundary;
    // The slot shares the file for reading only: it lets go before the file is rewritten.
    CloseReadFile();
    for (size_t flip : {size_t{0}, c.size - 5, c.size - 1}) {
      std::string damaged = intact;
      damaged[flip] ^= 0x10;
      WriteWholeFile(dir / "v", damaged);
      OpenForReading(ReadFile, (dir / "v").c_str());
      EXPECT_FALSE(HasIntactVokCrc(ReadFile)) << c.boundary << ", byte " << flip;
      CloseReadFile();
    }
  }
  for (const char* tooShort : {"V", "Vo", "Vok"}) {
    WriteWholeFile(dir / "v", tooShort);
    OpenForReading(ReadFile, (dir / "v").c_str());
    EXPECT_FALSE(HasIntactVokCrc(ReadFile)) << tooShort;
    CloseReadFile();
  }
}

}  // namespace
