// Vok32wo as a user runs it: command lines, scripted answers, the exact console text, the
// exit code and the files left behind; and the two tools refusing each other's Vok files.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "engine/core/sequence_steps.h"
#include "engine/mode6/crc32.h"
#include "tool_runner.h"
#include "verify_runs.h"

namespace {

// Sets the file's access and modification times to a local date and time, the daylight
// rule of that date applied; false when the file system refuses.
bool SetLocalModificationTime(const std::string& path, int year, int month, int day, int hour, int minute,
                              int second) {
  // struct tm counts years from 1900 and months from 0, so October 2016 goes in as 116 and 9. The
  // remaining fields are zero from the initializer.
  struct tm local = {};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  // A negative tm_isdst makes mktime work out itself whether daylight time applies on that date.
  // Zero would force standard time and shift summer dates by an hour.
  local.tm_isdst = -1;
  // mktime reads the fields in this process's current time zone, so a test that changes TZ must
  // call tzset before it comes here.
  const time_t when = mktime(&local);
  const timeval times[2] = {{when, 0}, {when, 0}};
  return utimes(path.c_str(), times) == 0;
}

// Exact-output checks compare from the first byte, so they prepend this banner. Line ends are CR
// LF here and in the other expected texts.
const std::string kBanner =
    "\r\nTessark-32wo, by Brannic [03 Oct 2016]\r\n A tool to generate Error-Correcting Code from a file\r\n  & later "
    "to repair the file with it\r\n Uses Weftgrid Mode 6: 77x77x77 bytes\r\n\r\n";
const std::string kUsage =
    "Usage : Vok32wo\r\n B(uild)  [HostFile] (ECCFile)\r\n R(epair) [HostFile] [ECCFile] (FixedFile)\r\n\r\nDefault : "
    "ECCFile = Tessark.Vok, FixedFile = VokDone.Fix\r\n";
// Whole text after the banner for a build that asks nothing. When the output file already exists,
// the overwrite question falls between "Go build" and "Processing...", so this constant no longer
// matches as one piece.
const std::string kBuildDone = "Go build\r\n Processing...\r\n Add CRC32 to Vok\r\nOK\r\n";
// Holds the echoed "Yes" as well, so it fits only runs whose first answer is y.
const std::string kRepairOpening =
    "Make sure the Vok File specified matches\r\nthe given HostFile before it was damaged\r\n  Continue anyway? (Y/N) "
    "Yes\r\nGo repair\r\n";
// One character answers one question, so a single string serves runs with differing numbers of
// questions. Answers left over do no harm.
const std::string kManyYes(40, 'y');

// 77 * 77 * 77 bytes: 77 rows of 5929 bytes, each row 77 blocks of 77 bytes. A 600000-byte
// HostFile therefore gives two chunks, the second with 143467 bytes: 24 full rows, 15 full blocks
// and a last block of 16 bytes, 1864 blocks in all.
constexpr size_t kChunk = 456533;

// Computes the expected checksum with the engine's own CRC32 code, starting from 0. The table is
// set up on each call, so tests need no preparation. The length is passed as int32_t, so `bytes`
// must stay below 2 GiB.
uint32_t Crc(const std::string& bytes) {
  InitCrc32Table();
  uint32_t crc = 0;
  Crc32Update(crc, reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int32_t>(bytes.size()));
  return crc;
}

// Reads four bytes, lowest first, by starting at the highest and shifting: C0 27 09 00 becomes
// 0x000927C0, which is 600000. The cast to uint8_t keeps bytes from 0x80 up from being
// sign-extended into the higher bits. offset + 3 must lie inside `bytes`.
uint32_t Le32(const std::string& bytes, size_t offset) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<uint8_t>(bytes[offset + i]);
  return value;
}

// `bytes` with one byte flipped in Block[r, c] of chunk k of each {k, r, c}.
std::string WithDamagedBlocks(std::string bytes, const std::vector<std::array<size_t, 3>>& blocks) {
  // Chunk, row and column count from 1, and the changed byte is the tenth of its block. {2, 25,
  // 16} gives 456533 + 24 * 5929 + 15 * 77 + 9 = 599993, still inside the 16 bytes the last block
  // of a 600000-byte file has. XOR is sure to change the byte, but naming a block twice would
  // change it back.
  for (auto [k, r, c] : blocks) bytes[(k - 1) * kChunk + (r - 1) * 5929 + (c - 1) * 77 + 9] ^= 0x40;
  return bytes;
}

// `vok` with its last 4 bytes set to the CRC32 of the bytes before them.
std::string WithVokCrc(std::string vok) {
  // `vok` must hold at least 4 bytes, or the unsigned subtraction wraps around. The old checksum
  // is left out of the sum.
  const uint32_t crc = Crc(vok.substr(0, vok.size() - 4));
  // Lowest byte first, the order Le32 reads.
  for (size_t i = 0; i < 4; ++i) vok[vok.size() - 4 + i] = static_cast<char>(crc >> (8 * i));
  return vok;
}

// Fixture for running the tool on files in a scratch directory. googletest creates a new object
// for each test, so host_ and vok_ are empty until BuildSample or the test itself fills them.
class Vok32woTest : public ::testing::Test {
 protected:
  // The scratch directory is passed along with the arguments, so tests give the tool bare names
  // such as "DATA.BIN" and reach the same files through Path. With no input given, the tool finds
  // no answer to any question it asks.
  ToolRun Run(const std::vector<std::string>& arguments, const std::string& input = "") {
    return RunTool(VOK32WO_PATH, arguments, dir_.path(), input);
  }
  std::string Path(const std::string& name) const { return dir_ / name; }

  // Leaves DATA.BIN and its Vok file on disk and copies of both in host_ and vok_, from which
  // tests make damaged variants. The seed is fixed, so the content is the same in each run.
  // ASSERT_EQ returns only from this helper, not from the calling test.
  void BuildSample() {
    host_ = RandomBytes(600000, 11);
    WriteWholeFile(Path("DATA.BIN"), host_);
    ASSERT_EQ(Run({"B", "DATA.BIN"}).exitCode, 0);
    vok_ = ReadWholeFile(Path("Tessark.Vok"));
  }

  ScratchDirectory dir_;
  // Undamaged HostFile content; repaired files are compared with it.
  std::string host_;
  // The Vok file as BuildSample built it, under the default name Tessark.Vok.
  std::string vok_;
};

// Runs that need a POSIX system: closed standard streams.
class Vok32woPosixTest : public Vok32woTest {};

// A wrong option still prints the closing OK and returns 0, so the exit code does not tell it from
// a successful run.
TEST_F(Vok32woTest, UsageAndWrongOption) {
  ToolRun run = Run({});
  EXPECT_EQ(run.output, kBanner + kUsage);
  EXPECT_EQ(run.exitCode, 0);
  run = Run({"x", "DATA.BIN"});
  EXPECT_EQ(run.output, kBanner + "Wrong option\r\nOK\r\n");
  EXPECT_EQ(run.exitCode, 0);
}

TEST_F(Vok32woTest, BuildWritesTheDocumentedLayout) {
  host_ = RandomBytes(600000, 3);
  WriteWholeFile(Path("DATA.BIN"), host_);
  // The Vok file stores the HostFile's modification time, so it must be fixed before the build.
  ASSERT_TRUE(SetLocalModificationTime(Path("DATA.BIN"), 2016, 10, 3, 14, 25, 36));

  const ToolRun run = Run({"b", "DATA.BIN"});
  ASSERT_EQ(run.output, kBanner + kBuildDone);
  const std::string vok = ReadWholeFile(Path("Tessark.Vok"));
  // Header 42 bytes. Record 1 is 2 + 5929 * 2 checksum bytes, 2 + 5929 of HECC and 2 + 5929 of
  // VECC, which ends it at 23764. Record 2 has 2 + 1864 * 2, 2 + 25 * 77 and 2 + 5929, ending at
  // 35352, and the CRC32 adds 4.
  ASSERT_EQ(vok.size(), 35356u);
  // The name field is 12 bytes after its length byte, padded with zeros, and the last four bytes
  // are the size, 600000. The explicit length 24 keeps the embedded zeros, and the literal is
  // split after \x08 because D and A would otherwise be read as further hex digits.
  EXPECT_EQ(vok.substr(0, 24), std::string("Vok \x08" "DATA.BIN\0\0\0\0\x06\0\0\xC0\x27\x09\x00", 24));
  // The year counts from 1980, so 2016 is 36, and seconds are kept in steps of two, so 36 becomes
  // 18. The date fills the upper 16 bits, which in little-endian order puts the time first in the
  // file.
  EXPECT_EQ(Le32(vok, 24), (36u << 9 | 10u << 5 | 3u) << 16 | (14u << 11 | 25u << 5 | 18u)) << "time, then date";
  EXPECT_EQ(Le32(vok, 28), Crc(host_)) << "HostFileCrc";
  // Chunk size 0x0006F755 = 456533, then 77 twice, then the number of chunks, 2. These ten bytes
  // end the 42-byte header.
  EXPECT_EQ(vok.substr(32, 10), std::string("\x55\xF7\x06\x00\x4D\x00\x4D\x00\x02\x00", 10));
  EXPECT_EQ(Le32(vok, 35352), Crc(vok.substr(0, 35352))) << "VokCrc";
  // Record 2 at 23764: 1864 checksums, 25 rows of HECC, all of VECC.
  EXPECT_EQ(vok.substr(23764, 2), std::string("\x48\x07", 2));
  // Each length field counts the bytes behind it: 0x0785 = 1925 = 25 * 77, since only 25 rows of
  // chunk 2 hold data.
  EXPECT_EQ(vok.substr(23764 + 2 + 3728, 2), std::string("\x85\x07", 2));
  // 0x1729 = 5929: VECC keeps its full size even for a partly filled chunk.
  EXPECT_EQ(vok.substr(23764 + 2 + 3728 + 2 + 1925, 2), std::string("\x29\x17", 2));
}

// The name field has room for 12 characters, so "DESCRIPTIONS.TXT" is cut to "DESCRIPTIONS" with
// length byte 0x0C, and the extension is lost.
TEST_F(Vok32woTest, StoredNameAndTimeAtTheirLimits) {
  WriteWholeFile(Path("DESCRIPTIONS.TXT"), RandomBytes(600000, 4));
  // Zero seconds is 1 January 1970 UTC. In zones west of Greenwich it is still 1969 locally, which
  // is also before 1980, so the expected value does not depend on the zone.
  const timeval epoch[2] = {{0, 0}, {0, 0}};
  ASSERT_EQ(utimes(Path("DESCRIPTIONS.TXT").c_str(), epoch), 0);
  ASSERT_EQ(Run({"B", "DESCRIPTIONS.TXT", "d.vok"}).exitCode, 0);
  const std::string vok = ReadWholeFile(Path("d.vok"));
  EXPECT_EQ(vok.substr(4, 13), "\x0C" "DESCRIPTIONS");
  EXPECT_EQ(Le32(vok, 24), 0u) << "1970 lies before the years the packed form holds";
}

// Whatever the season of the run, one of the two dates lies in the other one: the stored
// time must follow the daylight-saving rule of the file's own date, not today's.
TEST_F(Vok32woTest, FileTimeFollowsTheDaylightRuleOfItsOwnDate) {
  const char* const savedZone = std::getenv("TZ");
  // Copied because setenv may invalidate the string getenv returned. Afterwards savedZone is only
  // tested for null, not read.
  const std::string zoneBefore = savedZone != nullptr ? savedZone : "";
  // One hour ahead of UTC, with daylight time from the last Sunday of March to the last Sunday of
  // October. POSIX writes zones east of Greenwich with a minus sign.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  // Makes this process use the new zone too, so that SetLocalModificationTime and the tool agree
  // on local time.
  tzset();
  WriteWholeFile(Path("DATA.BIN"), RandomBytes(600000, 6));
  for (int month : {1, 7}) {
    // Winter time in January, summer time in July.
    ASSERT_TRUE(SetLocalModificationTime(Path("DATA.BIN"), 2016, month, 15, 12, 34, 56));
    // The second round would otherwise meet the file of the first and ask about overwriting, with
    // no answer in the input.
    unlink(Path("Tessark.Vok").c_str());
    ASSERT_EQ(Run({"B", "DATA.BIN"}).exitCode, 0);
    const uint32_t month32 = static_cast<uint32_t>(month);
    // 12:34:56 must come back in both months; 56 seconds are stored as 28. Applying the wrong
    // season's rule would show up as hour 11 or 13.
    EXPECT_EQ(Le32(ReadWholeFile(Path("Tessark.Vok")), 24), (36u << 9 | month32 << 5 | 15u) << 16 | (12u << 11 | 34u << 5 | 28u))
        << "month " << month;
  }
  // An unset TZ and an empty one mean different things, so an unset variable is removed again
  // rather than set to "".
  if (savedZone != nullptr) {
    setenv("TZ", zoneBefore.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// 6299 bytes make 82 blocks in 2 rows: 42 + (2 + 164) + (2 + 154) + (2 + 5929) = 6295, or 6299
// with the CRC32, which is not smaller than the HostFile. At 6300 bytes there are still 82 blocks,
// so the Vok file is one byte smaller and is built.
TEST_F(Vok32woTest, SizeRuleCountsTheCrcStillToCome) {
  struct Case {
    size_t hostSize;
    bool built;
  };
  // A HostFile of 6299 bytes gives a Vok file of 6295 bytes before its CRC32: exactly as large.
  for (const Case& c : {Case{0, false}, Case{6299, false}, Case{6300, true}}) {
    WriteWholeFile(Path("h.bin"), RandomBytes(c.hostSize, 21));
    // Keeps a file from an earlier case out of the way, both for the overwrite question and for
    // the check that a refused build leaves nothing.
    unlink(Path("Tessark.Vok").c_str());
    const ToolRun run = Run({"B", "h.bin"});
    if (c.built) {
      EXPECT_EQ(run.output, kBanner + kBuildDone) << c.hostSize;
      EXPECT_EQ(ReadWholeFile(Path("Tessark.Vok")).size(), 6299u);
    } else {
      EXPECT_EQ(run.output, kBanner + "Go build\r\n Processing...\r\nVok FileSize >= HostFileSize! Make backup instead!\r\n")
          << c.hostSize;
      EXPECT_EQ(run.exitCode, 1);
      EXPECT_FALSE(FileExists(Path("Tessark.Vok")));
    }
  }
}

TEST_F(Vok32woTest, RepairOfDamagedAndUndamagedFiles) {
  BuildSample();
  // An undamaged file needs a second Yes before the tool goes through its chunks. No FixedFile is
  // named, so the result goes to VokDone.Fix.
  ToolRun run = Run({"R", "DATA.BIN", "Tessark.Vok"}, kManyYes);
  EXPECT_EQ(run.output, kBanner + kRepairOpening +
                            " Check Vok File...OK\r\n Check HostFileBody...OK\r\n  HostFileBody isn't apparently "
                            "damaged\r\n  Continue anyway? (Y/N) Yes\r\n  Pretending the check is Failed\r\n Check "
                            "HostFileSize...OK\r\n  Chunk 1\r\n  Chunk 2\r\n Restore HostFileStuff\r\n  The "
                            "OriginalHostFileName is \"DATA.BIN\"\r\n HostFile:\r\n  is FULLY corrected or\r\n  NEVER "
                            "damaged\r\nOK\r\n");
  EXPECT_EQ(ReadWholeFile(Path("VokDone.Fix")), host_);

  std::string damaged = host_;
  // Offset 599984, the first of the 16 bytes in that short block, so this also covers the repair
  // of a block that is not full.
  damaged[kChunk + 24 * 5929 + 15 * 77] ^= 1;  // Block[25, 16] of chunk 2, the last with data
  WriteWholeFile(Path("DATA.BIN"), damaged);
  run = Run({"r", "DATA.BIN", "Tessark.Vok", "fixed.bin"}, kManyYes);
  EXPECT_NE(run.output.find(" Check HostFileBody...Failed\r\n Check HostFileSize...OK\r\n  Chunk 1\r\n  Chunk 2\r\n   "
                            "Block[ 25, 16] is bad: Try HECC...OK\r\n"),
            std::string::npos)
      << run.output;
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(ReadWholeFile(Path("fixed.bin")), host_);
  // The repair writes to the FixedFile and leaves the damaged HostFile as it was.
  EXPECT_EQ(ReadWholeFile(Path("DATA.BIN")), damaged);
}

TEST_F(Vok32woTest, DamagedOrForgedVokFiles) {
  BuildSample();
  struct Case {
    const char* what;
    std::string vok;
    std::string expectedInOutput;
    int exitCode;
  };
  // Includes the answer Yes, after which the tool goes on in spite of the failed check.
  const std::string damagedNotice =
      " Check Vok File...Failed\r\n  This Vok File is damaged!\r\n  You shouldn't use it for recovery!\r\n  Continue "
      "anyway? (Y/N) Yes\r\n";
  // The CRC32 is not recomputed here, so the later cases rely on the Yes answers to get to the
  // check they aim at. Length 0xFF is limited to the 12 characters of the field. \x56 makes the
  // chunk size 456534. Byte 30000 lies in record 2, which spans 23764 to 35352. The count 0x172A
  // is 5930, one above the 5929 blocks of a chunk, and 0xFFFF claims 65535 chunks where two
  // records exist.
  const Case cases[] = {
      {"one byte of a record changed", Patched(vok_, 1000, std::string(1, static_cast<char>(vok_[1000] ^ 4))), damagedNotice, 0},
      // Flipped, not set: the stored value depends on the HostFile's time and may hold any byte.
      {"stored CRC32 changed", Patched(vok_, vok_.size() - 1, std::string(1, static_cast<char>(vok_.back() ^ 0x80))),
       damagedNotice, 0},
      {"three bytes cannot hold a CRC32", "Vok", damagedNotice + " Check HostFileBody...Buffer R/W error!\r\n", 1},
      {"name length above the field", Patched(vok_, 4, "\xFF" "ABCDEFGHIJKL"), "  The OriginalHostFileName is \"ABCDEFGHIJKL\"\r\n",
       0},
      {"wrong identifier is still used", Patched(vok_, 0, "VOK"), " This Vok File has invalid ID! (not a Vok File?)\r\n", 0},
      {"other chunk size", Patched(vok_, 32, "\x56"), " Unsupported mode. This Vok File can't be used\r\n", 1},
      {"truncated inside a record", vok_.substr(0, 30000), "Buffer R/W error!\r\n", 1},
      {"count above capacity", Patched(vok_, 42, std::string("\x2A\x17", 2)), "Buffer R/W error!\r\n", 1},
      {"chunk count beyond the records", Patched(vok_, 40, "\xFF\xFF"), "Buffer R/W error!\r\n", 1},
  };
  for (const Case& c : cases) {
    WriteWholeFile(Path("Tessark.Vok"), c.vok);
    // Removes the previous case's result, so the comparison below can't succeed on an old file.
    unlink(Path("VokDone.Fix").c_str());
    const ToolRun run = Run({"R", "DATA.BIN", "Tessark.Vok"}, kManyYes);
    EXPECT_NE(run.output.find(c.expectedInOutput), std::string::npos) << c.what << "\n" << run.output;
    EXPECT_EQ(run.exitCode, c.exitCode) << c.what;
    // The HostFile is undamaged in these cases, so even a doubtful Vok file must lead to an exact
    // copy.
    if (c.exitCode == 0) {
      EXPECT_EQ(ReadWholeFile(Path("VokDone.Fix")), host_) << c.what;
    }
  }
}

TEST_F(Vok32woTest, EachToolRefusesTheOthersVokFile) {
  BuildSample();
  ASSERT_EQ(RunTool(VOK32W_PATH, {"B", "DATA.BIN", "twelve.vok"}, dir_.path(), "").exitCode, 0);
  // Two checks in a row: Yes gets past the wrong identifier, but the unsupported mode can't be
  // overridden.
  const std::string refusal =
      " This Vok File has invalid ID! (not a Vok File?)\r\n  Continue anyway? (Y/N) Yes\r\n Unsupported mode. This "
      "Vok File can't be used\r\n";
  ToolRun run = Run({"R", "DATA.BIN", "twelve.vok"}, kManyYes);
  EXPECT_TRUE(run.output.ends_with(refusal)) << run.output;
  EXPECT_EQ(run.exitCode, 1);
  // The refusal leaves no FixedFile behind.
  EXPECT_FALSE(FileExists(Path("VokDone.Fix")));

  // The same in the other direction; this tool words its question (Yes/No) instead of (Y/N).
  run = RunTool(VOK32W_PATH, {"R", "DATA.BIN", "Tessark.Vok"}, dir_.path(), kManyYes);
  EXPECT_TRUE(run.output.ends_with(" This Vok File has invalid ID! (not a Vok File?)\r\n  Continue anyway? (Yes/No) "
                                   "Yes\r\n Unsupported mode. This Vok File can't be used\r\n"))
      << run.output;
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_FALSE(FileExists(Path("Fixed.DAT")));
}

// Vok files cut short or with random bytes overwritten: whatever they claim, both tools end
// with exit code 0 or 1 (V: 1, 2 or 3) and a message, never a crash or a sanitizer report.
TEST_F(Vok32woTest, RandomlyDamagedVokFilesEndInAnOrderlyWay) {
  BuildSample();
  ASSERT_EQ(RunTool(VOK32W_PATH, {"B", "DATA.BIN", "twelve.vok"}, dir_.path(), "").exitCode, 0);
  const std::string twelve = ReadWholeFile(Path("twelve.vok"));
  // One byte of the first block of every chunk either tool cuts.
  std::string damaged = host_;
  // Byte 0 is in the first chunk of both tools, kChunk starts Vok32wo's second and 524288 starts
  // Vok32w's second.
  for (size_t offset : {size_t{0}, kChunk, size_t{524288}}) damaged[offset] ^= 1;
  WriteWholeFile(Path("damaged.bin"), damaged);
  // With a fixed seed the trial number in a failure message identifies the same forged file on the
  // next run. Adding or removing a draw changes all trials after it.
  std::mt19937 random(2026);
  for (int trial = 0; trial < 60; ++trial) {
    const bool modeTwelve = trial % 2 == 0;
    std::string vok = modeTwelve ? twelve : vok_;
    // About a third of the files are cut, to anything from 0 bytes to one less than the full size.
    if (random() % 3 == 0) vok.resize(random() % vok.size());
    const int changes = 1 + static_cast<int>(random() % 16);
    // The check for empty matters: with no bytes, span would be 0 and random() % span a division
    // by zero.
    for (int change = 0; change < changes && !vok.empty(); ++change) {
      // Mostly the header and the first records, where the counts are.
      const size_t span = random() % 2 == 0 ? std::min<size_t>(vok.size(), 128) : vok.size();
      vok[random() % span] = static_cast<char>(random());
    }
    WriteWholeFile(Path("forged.vok"), vok);
    // Keeps trials independent: a leftover FixedFile would bring in the overwrite question.
    unlink(Path("out.fix").c_str());
    const ToolRun run = RunTool(modeTwelve ? VOK32W_PATH : VOK32WO_PATH, {"R", "DATA.BIN", "forged.vok", "out.fix"},
                                dir_.path(), kManyYes);
    EXPECT_TRUE(run.exitCode == 0 || run.exitCode == 1) << "trial " << trial << "\n" << run.output;
    // The exit code is not enough, because the undefined-behavior sanitizer by default reports a
    // "runtime error" and lets the program go on.
    EXPECT_EQ(run.output.find("Sanitizer"), std::string::npos) << "trial " << trial << "\n" << run.output;
    EXPECT_EQ(run.output.find("runtime error"), std::string::npos) << "trial " << trial << "\n" << run.output;
    // V against a damaged HostFile walks the forged records all the way through its verdict.
    const ToolRun verify =
        RunTool(modeTwelve ? VOK32W_PATH : VOK32WO_PATH, {"V", "damaged.bin", "forged.vok"}, dir_.path(), "");
    // Code 0, intact, is left out on purpose: damaged.bin differs from the original, and no forged
    // Vok file may make it pass as intact.
    EXPECT_TRUE(verify.exitCode == 1 || verify.exitCode == 2 || verify.exitCode == 3)
        << "trial " << trial << "\n" << verify.output;
    EXPECT_EQ(verify.output.find("Sanitizer"), std::string::npos) << "trial " << trial << "\n" << verify.output;
    EXPECT_EQ(verify.output.find("runtime error"), std::string::npos) << "trial " << trial << "\n" << verify.output;
  }
  EXPECT_EQ(ReadWholeFile(Path("DATA.BIN")), host_);
}

// V on every kind of HostFile and Vok file: its exact output, with the chunk and block lines
// that R prints for the same files, its exit code, and a folder left exactly as it was.
TEST_F(Vok32woTest, VerifyReportsWithoutWritingOrAsking) {
  BuildSample();
  ASSERT_EQ(RunTool(VOK32W_PATH, {"B", "DATA.BIN", "twelve.vok"}, dir_.path(), "").exitCode, 0);
  const std::string twelve = ReadWholeFile(Path("twelve.vok"));
  // Only its bytes are needed, written under the name Tessark.Vok by the case that uses them.
  unlink(Path("twelve.vok").c_str());
  // The same notice R prints, but without the question, since V does not ask.
  const std::string vokDamaged =
      " Check Vok File...Failed\r\n  This Vok File is damaged!\r\n  You shouldn't use it for recovery!\r\n";
  const std::string sizeDiffers =
      " Check HostFileSize...Failed\r\n   FileSize isn't correct!\r\n   Probably unable to recover such error\r\n";
  // HECC line 5 of chunk 1, which rebuilds Block[5, 17], changed under a CRC32 that still
  // holds: the block is "rebuilt" into wrong bytes.
  const std::string forgedParity = WithVokCrc(Patched(vok_, 42 + 2 + 11858 + 2 + 4 * 77, "\x55"));
  // One stored block checksum changed (Block[1, 15] of chunk 1), CRC32 left as built.
  const std::string damagedChecksum = Patched(vok_, 72, std::string(1, static_cast<char>(vok_[72] ^ 1)));
  // Block[1, 1] shares its row with [1, 2] and its column with [2, 1], so it can be rebuilt only
  // after them. With [2, 2] bad too, each of the four has a bad neighbor in its row and its column
  // and none can be rebuilt, leaving 1 of 5. An intact HostFile with a damaged Vok file still gets
  // the verdict "intact", and only the exit code tells of the Vok file. In the case with both
  // damaged, the changed checksum makes the good Block[1, 15] count as a second bad one.
  const VerifyCase cases[] = {
      {"intact", host_, vok_, {"V", "DATA.BIN", "Tessark.Vok"}, kExitIntact,
       "Go verify\r\n Check Vok File...OK\r\n Check HostFileBody...OK\r\n Check HostFileSize...OK\r\n", false,
       " Verify: 0 bad blocks, 0 would be rebuilt: intact\r\nOK\r\n"},
      // Block[1, 1] of chunk 1 needs a second trial; Block[25, 16] of chunk 2 is its last with data.
      {"repairable", WithDamagedBlocks(host_, {{1, 1, 1}, {1, 1, 2}, {1, 2, 1}, {2, 25, 16}}), vok_,
       {"v", "DATA.BIN", "Tessark.Vok", "ignored"}, kExitRepairable,
       "Go verify\r\n Check Vok File...OK\r\n Check HostFileBody...Failed\r\n Check HostFileSize...OK\r\n", true,
       " Check repaired HostFileBody...OK\r\n Verify: 4 bad blocks, 4 would be rebuilt: repairable\r\nOK\r\n"},
      {"blocks left bad", WithDamagedBlocks(host_, {{1, 1, 1}, {1, 1, 2}, {1, 2, 1}, {1, 2, 2}, {2, 25, 16}}), vok_,
       {"V", "DATA.BIN", "Tessark.Vok"}, kExitBeyondRepair,
       "Go verify\r\n Check Vok File...OK\r\n Check HostFileBody...Failed\r\n Check HostFileSize...OK\r\n", true,
       " Check repaired HostFileBody...Failed\r\n Verify: 5 bad blocks, 1 would be rebuilt: beyond repair\r\nOK\r\n"},
      {"rebuilt into the wrong bytes", WithDamagedBlocks(host_, {{1, 5, 17}}), forgedParity,
       {"V", "DATA.BIN", "Tessark.Vok"}, kExitBeyondRepair,
       "Go verify\r\n Check Vok File...OK\r\n Check HostFileBody...Failed\r\n Check HostFileSize...OK\r\n", true,
       " Check repaired HostFileBody...Failed\r\n Verify: 1 bad block, 1 would be rebuilt: beyond repair\r\nOK\r\n"},
      {"size differs", host_ + std::string(1000, '\0'), vok_, {"V", "DATA.BIN", "Tessark.Vok"}, kExitBeyondRepair,
       "Go verify\r\n Check Vok File...OK\r\n Check HostFileBody...Failed\r\n" + sizeDiffers, true,
       " Check repaired HostFileBody...Failed\r\n Verify: 0 bad blocks, 0 would be rebuilt: beyond repair\r\nOK\r\n"},
      {"damaged Vok file, intact HostFile", host_, damagedChecksum, {"V", "DATA.BIN", "Tessark.Vok"},
       kExitVokFileDamaged, "Go verify\r\n" + vokDamaged + " Check HostFileBody...OK\r\n Check HostFileSize...OK\r\n",
       false, " Verify: 0 bad blocks, 0 would be rebuilt: intact\r\nOK\r\n"},
      // R would stop at "Buffer R/W error!" in its records; the protection is gone.
      {"truncated Vok file, intact HostFile", host_, vok_.substr(0, vok_.size() - 1000),
       {"V", "DATA.BIN", "Tessark.Vok"}, kExitVokFileDamaged,
       "Go verify\r\n" + vokDamaged + " Check HostFileBody...OK\r\n Check HostFileSize...OK\r\n", false,
       " Verify: 0 bad blocks, 0 would be rebuilt: intact\r\nOK\r\n"},
      // The repaired bytes even match, but a damaged Vok file proves nothing.
      {"damaged Vok file, damaged HostFile", WithDamagedBlocks(host_, {{1, 5, 17}}), damagedChecksum,
       {"V", "DATA.BIN", "Tessark.Vok"}, kExitBeyondRepair,
       "Go verify\r\n" + vokDamaged + " Check HostFileBody...Failed\r\n Check HostFileSize...OK\r\n", true,
       " Check repaired HostFileBody...OK\r\n Verify: 2 bad blocks, 2 would be rebuilt: beyond repair\r\nOK\r\n"},
      {"missing HostFile", host_, vok_, {"V", "missing.bin", "Tessark.Vok"}, 1,
       "Go verify\r\n Check Vok File...OK\r\n Check HostFileBody...ReadFile not found\r\n", false, ""},
      {"no Vok file named", host_, vok_, {"V", "DATA.BIN"}, 1, "Go verify\r\n Check Vok File...ReadFile not found\r\n",
       false, ""},
      {"Vok file of the other tool", host_, twelve, {"V", "DATA.BIN", "Tessark.Vok"}, 1,
       "Go verify\r\n" + vokDamaged +
           " Check HostFileBody...Failed\r\n This Vok File has invalid ID! (not a Vok File?)\r\n Unsupported mode. This "
           "Vok File can't be used\r\n",
       false, ""},
      {"chunk count beyond the records", WithDamagedBlocks(host_, {{1, 5, 17}}), Patched(vok_, 40, "\xFF\xFF"),
       {"V", "DATA.BIN", "Tessark.Vok"}, 1,
       "Go verify\r\n" + vokDamaged + " Check HostFileBody...Failed\r\n Check HostFileSize...OK\r\n", true,
       "Buffer R/W error!\r\n"},
  };
  // Vok32wo knows no default Vok file: R after a V that names none is given an empty name.
  ExpectVerifyReadOnlyAndAsRepairSees({VOK32WO_PATH, dir_.path(), "DATA.BIN", "Tessark.Vok", "", kBanner, kManyYes},
                                      cases);
}

// The runs Vok32wo(1) shows: a three-chunk photo.jpg damaged as in its example, repaired with
// every question answered Yes, and verified with each verdict the page lists. The check of
// the pages (man_pages_test.cpp) finds the page's lines in these runs.
TEST_F(Vok32woTest, TheManualPageExamples) {
  // 1013066 bytes: two full chunks and a third of 100000 bytes, long enough for the damaged blocks
  // in its row 7.
  const std::string photo = RandomBytes(2 * kChunk + 100000, 6);
  WriteWholeFile(Path("photo.jpg"), photo);
  ASSERT_EQ(Run({"B", "photo.jpg", "photo.vok"}).exitCode, 0);
  // Chunk 1 needs a second pass; the four corners of a rectangle in chunk 3 stay bad.
  const std::vector<std::array<size_t, 3>> example = {{1, 1, 1}, {1, 1, 2}, {1, 2, 1}, {2, 3, 10}, {2, 3, 40},
                                                      {3, 1, 1}, {3, 1, 5}, {3, 7, 1}, {3, 7, 5}};
  WriteWholeFile(Path("photo.jpg"), WithDamagedBlocks(photo, example));
  // In chunk 2 both bad blocks are in row 3, but each is alone in its column, so VECC can rebuild
  // them. The rectangle in chunk 3 is what leaves errors in the result.
  const ToolRun repair = Run({"R", "photo.jpg", "photo.vok", "fixed.jpg"}, kManyYes);
  EXPECT_TRUE(repair.output.ends_with(" Restore HostFileStuff\r\n  The OriginalHostFileName is \"photo.jpg\"\r\n"
                                      " HostFile:\r\n  still has ERROR(s)!\r\nOK\r\n"))
      << repair.output;
  // R returns 0 even when errors remain; the text tells the outcome. V is the command whose exit
  // code does.
  EXPECT_EQ(repair.exitCode, 0);

  struct Case {
    const char* what;
    std::vector<std::array<size_t, 3>> damage;
    std::string verdict;
    int exitCode;
  };
  // The counts add up by chunk: 3 + 2 + 1 = 6, all rebuilt, and 3 + 1 + 4 = 8, of which the four
  // corners stay bad.
  const Case cases[] = {
      {"intact", {}, " Verify: 0 bad blocks, 0 would be rebuilt: intact\r\n", kExitIntact},
      {"chunks 1 and 2 of the example, one block in chunk 3",
       {{1, 1, 1}, {1, 1, 2}, {1, 2, 1}, {2, 3, 10}, {2, 3, 40}, {3, 1, 1}},
       " Verify: 6 bad blocks, 6 would be rebuilt: repairable\r\n", kExitRepairable},
      {"chunk 1 of the example, a block of chunk 2, the corners in chunk 3",
       {{1, 1, 1}, {1, 1, 2}, {1, 2, 1}, {2, 3, 10}, {3, 1, 1}, {3, 1, 5}, {3, 7, 1}, {3, 7, 5}},
       " Verify: 8 bad blocks, 4 would be rebuilt: beyond repair\r\n", kExitBeyondRepair},
  };
  for (const Case& c : cases) {
    // Damage is applied to the undamaged photo each time, so it does not pile up from case to
    // case.
    WriteWholeFile(Path("photo.jpg"), WithDamagedBlocks(photo, c.damage));
    const ToolRun verify = Run({"V", "photo.jpg", "photo.vok"});
    EXPECT_TRUE(verify.output.ends_with(c.verdict + "OK\r\n")) << c.what << "\n" << verify.output;
    EXPECT_EQ(verify.exitCode, c.exitCode) << c.what;
  }
}

// The refusals Vok32wo(1) lists: each ends the run with exit code 1, and nothing is written.
TEST_F(Vok32woTest, RefusalsEndTheRunAndWriteNothing) {
  BuildSample();
  WriteWholeFile(Path("empty.bin"), "");
  WriteWholeFile(Path("empty.vok"), "");
  // One character above the limit of 255.
  const std::string overlong(256, 'h');
  struct Case {
    std::vector<std::string> arguments;
    std::string tail;
  };
  // Arguments are numbered with the option letter as 1, so the HostFile is argument 2 and the Vok
  // file argument 3.
  const Case cases[] = {
      {{"B", overlong, "x.vok"}, "Go build\r\nArgument 2 is longer than 255 characters!\r\n"},
      {{"V", "DATA.BIN", overlong}, "Argument 3 is longer than 255 characters!\r\n"},
      {{"R", "DATA.BIN"}, " Check Vok File...ReadFile not found\r\n"},
      {{"R", "empty.bin", "Tessark.Vok", "x.fix"}, "empty.bin is ZeroFile!\r\n"},
      {{"V", "DATA.BIN", "empty.vok"}, " Check Vok File...empty.vok is ZeroFile!\r\n"},
  };
  for (const Case& c : cases) {
    const ToolRun run = Run(c.arguments, kManyYes);
    EXPECT_TRUE(run.output.ends_with(c.tail)) << run.output;
    EXPECT_EQ(run.exitCode, 1) << run.output;
    // The names a build or repair in these cases could have created, VokDone.Fix being the default
    // when R is given no FixedFile.
    EXPECT_FALSE(FileExists(Path("x.vok")));
    EXPECT_FALSE(FileExists(Path("x.fix")));
    EXPECT_FALSE(FileExists(Path("VokDone.Fix")));
  }
}

TEST_F(Vok32woTest, FilesFromTwoGibibytesOnAreRefused) {
  BuildSample();
  // Exactly 2147483648 bytes, the smallest size refused and one more than int32_t can hold.
  // truncate extends the file without writing data, so on file systems with sparse files this
  // costs little space or time.
  ASSERT_EQ(truncate(Path("DATA.BIN").c_str(), int64_t{1} << 31), 0);
  struct Case {
    std::vector<std::string> arguments;
    std::string tail;
  };
  // Each command has its own wording for the refusal, and B reports it right after "Go build",
  // before any processing.
  const Case cases[] = {
      {{"B", "DATA.BIN", "new.vok"}, "Go build\r\nHostFileSize >= 2 GiB! Such a file can't be protected\r\n"},
      {{"R", "DATA.BIN", "Tessark.Vok", "x.fix"}, "HostFileSize >= 2 GiB! Such a file can't be repaired\r\n"},
      {{"V", "DATA.BIN", "Tessark.Vok"}, "HostFileSize >= 2 GiB! Such a file can't be verified\r\n"},
  };
  for (const Case& c : cases) {
    const ToolRun run = Run(c.arguments, kManyYes);
    EXPECT_TRUE(run.output.ends_with(c.tail)) << run.output;
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_FALSE(FileExists(Path("new.vok")));
    EXPECT_FALSE(FileExists(Path("x.fix")));
  }
}

TEST_F(Vok32woTest, OverwriteQuestionTakesAnotherName) {
  BuildSample();
  WriteWholeFile(Path("Tessark.Vok"), "old");
  // The first n answers the question with No and the rest of the line is the new name, so the file
  // becomes other.vok.
  const ToolRun run = Run({"B", "DATA.BIN"}, "nother.vok\n");
  EXPECT_EQ(run.output, kBanner + "Go build\r\nFile Tessark.Vok already exists. Overwrite? (Yes/No/Quit) No\r\n"
                                  "Type another name:\r\n Processing...\r\n Add CRC32 to Vok\r\nOK\r\n");
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(ReadWholeFile(Path("Tessark.Vok")), "old");
  // DATA.BIN and its modification time are unchanged since BuildSample, so the second build must
  // give identical bytes.
  EXPECT_EQ(ReadWholeFile(Path("other.vok")), vok_);
}

TEST_F(Vok32woPosixTest, VerifyNeedsNoStandardStreams) {
  BuildSample();
  WriteWholeFile(Path("DATA.BIN"), WithDamagedBlocks(host_, {{1, 5, 17}}));
  // The shell closes standard input, output and error before starting the tool. Files it opens may
  // then get descriptors 0 to 2, and the exit code is all that is left to report the verdict.
  const std::string command = "cd '" + dir_.path() + "' && '" VOK32WO_PATH "' V DATA.BIN Tessark.Vok <&- >&- 2>&-";
  const int status = std::system(command.c_str());
  // std::system returns a wait status, not the exit code, so it has to be taken apart first. The
  // shell passes on the code of its last command.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kExitRepairable);
}

TEST_F(Vok32woTest, FileNames) {
  BuildSample();
  const std::string longName(100, 'v');
  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    std::string input;
    std::string tail;
    int exitCode;
  };
  // ./Tessark.Vok is a different spelling of the Vok file's name, so comparing the names as text
  // would not catch it. In both refused repairs an input would otherwise be overwritten. The
  // 100-character name is cut to 79 and the build succeeds under the shorter one.
  const Case cases[] = {
      {"the repair has no default Vok file", {"R", "DATA.BIN"}, kManyYes, " Check Vok File...ReadFile not found\r\n", 1},
      {"same name for HostFile and FixedFile", {"R", "DATA.BIN", "Tessark.Vok", "DATA.BIN"}, kManyYes,
       "Can't create file DATA.BIN\r\n", 1},
      {"FixedFile is the Vok file", {"R", "DATA.BIN", "Tessark.Vok", "./Tessark.Vok"}, kManyYes,
       "Can't create file ./Tessark.Vok\r\n", 1},
      {"names to create keep 79 characters", {"B", "DATA.BIN", longName}, "", kBuildDone, 0},
      {"Quit is shown before the file is closed", {"B", "DATA.BIN"}, "q",
       "File Tessark.Vok already exists. Overwrite? (Yes/No/Quit) Quit\r\n", 1},
  };
  for (const Case& c : cases) {
    const ToolRun run = Run(c.arguments, c.input);
    EXPECT_TRUE(run.output.ends_with(c.tail)) << c.what << "\n" << run.output;
    EXPECT_EQ(run.exitCode, c.exitCode) << c.what;
    // Both inputs must come through each case unchanged, since the later cases depend on them.
    EXPECT_EQ(ReadWholeFile(Path("DATA.BIN")), host_) << c.what;
    EXPECT_EQ(ReadWholeFile(Path("Tessark.Vok")), vok_) << c.what;
  }
  EXPECT_TRUE(FileExists(Path(longName.substr(0, 79))));
  // Confirms that the file exists under the cut name alone.
  EXPECT_FALSE(FileExists(Path(longName)));
}

}  // namespace
