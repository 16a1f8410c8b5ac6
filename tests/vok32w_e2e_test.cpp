// Vok32w as a user runs it: command lines, scripted answers, the exact console text, the
// exit code and the files left behind.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "engine/core/sequence_steps.h"
#include "engine/mode12/velk128.h"
#include "tool_runner.h"
#include "verify_runs.h"

namespace {

// Each expected output that is compared in full starts with this text, so it must match the tool's
// to the last space and "\r\n".
const std::string kBanner =
    "\r\nTessark-32w, by Brannic [14 Oct 2016]\r\n A tool to generate Error-Correcting Code from a file\r\n  & later "
    "to repair the file with it\r\n Uses Mode 12: Weftgrid 64x64x128 bytes, Dsw+Dse+Ver ECCs\r\n\r\n";
const std::string kUsage =
    "Usage : Vok32w\r\n B(uild)  [HostFile] (ECCFile)\r\n R(epair) [HostFile] [ECCFile] (FixedFile)\r\n\r\nDefault : "
    "ECCFile = ECC.Vok, FixedFile = Fixed.DAT\r\n";
const std::string kBuildDone = "Go BUILD\r\n Processing...\r\n Add VELK128 to Vok\r\nDone.\r\n";
// Holds the echoed answer as well as the question, so it fits only runs whose first key accepts.
const std::string kRepairOpening =
    "Make sure the Vok File specified matches\r\nthe given HostFile before it was damaged\r\n  Continue anyway? "
    "(Yes/No) Yes\r\nGo REPAIR\r\n";
// Appears only when the HostFile matches its stored digest. It contains a second question, so
// repairing an undamaged file takes one more answer than repairing a damaged one.
const std::string kBodyUndamaged =
    " Check HostFileBody...OK\r\n  HostFileBody isn't apparently damaged\r\n  Continue anyway? (Yes/No) Yes\r\n  "
    "Pretending the check is Failed\r\n";
const std::string kFullyCorrected = "  is FULLY corrected or\r\n  NEVER damaged\r\nDone.\r\n";
const std::string kStillErrors = "  still has ERROR(s)!\r\nDone.\r\n";
// More answers than any repair here asks for. Running short would matter, because the end of input
// counts as a refusal and would abort the run; answers left over do no harm.
const std::string kManyYes(40, 'y');

// A chunk is 64 rows of 8192 bytes, and a row is 64 blocks of 128 bytes, which makes 4096 blocks
// per chunk. The offsets in the damage helpers and in the Vok file checks rest on these three
// sizes.
constexpr size_t kChunk = 524288;
constexpr size_t kRow = 8192;
constexpr size_t kBlock = 128;

// Computes the digest independently of the tool's output, as 16 raw bytes that can be compared
// with a slice of a Vok file. The length is passed to the string because a digest may contain zero
// bytes. The input must be shorter than 2 GiB to fit the int32_t size.
std::string Velk(const std::string& bytes) {
  Velk128Context context;
  Velk128Init(context);
  Velk128Update(context, reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int32_t>(bytes.size()));
  uint8_t digest[16];
  Velk128Final(context, digest);
  return std::string(reinterpret_cast<char*>(digest), 16);
}

// The casts to uint8_t keep a byte of 0x80 or more from being sign-extended into the upper bits.
// The bytes 50 02, for example, give 0x0250 = 592.
uint32_t Le16(const std::string& bytes, size_t offset) {
  return static_cast<uint8_t>(bytes[offset]) | static_cast<uint8_t>(bytes[offset + 1]) << 8;
}

// The trial number counts the passes over one chunk: a chunk gets another pass when blocks rebuilt
// in the last one may make further blocks recoverable.
std::string ChunkLine(int chunk, int trial) {
  return "  Chunk " + std::to_string(chunk) + " (trial " + std::to_string(trial) + ")\r\n";
}

// `bytes` with one byte flipped in Block[r, c] of chunk k of each {k, r, c}.
std::string WithDamagedBlocks(std::string bytes, const std::vector<std::array<size_t, 3>>& blocks) {
  // Indices count from 1. {2, 9, 64} gives 524288 + 8 * 8192 + 63 * 128 + 9 = 597897, still inside
  // a 600000-byte file, whereas {2, 10, 17} would lie beyond its end. The flip is an XOR, so
  // naming the same block twice would undo the damage.
  for (auto [k, r, c] : blocks) bytes[(k - 1) * kChunk + (r - 1) * kRow + (c - 1) * kBlock + 9] ^= 0x40;
  return bytes;
}

// Each test gets its own scratch directory, in which the tool runs, so the relative names in the
// command lines and the paths built by Path() mean the same files. BuildSample must come before
// DamageBlock, which edits the DATA.BIN it wrote; host_ and vok_ keep the undamaged contents to
// compare with later.
class Vok32wTest : public ::testing::Test {
 protected:
  // Without scripted input the tool meets the end of input at its first question, which it takes
  // as a refusal. The file-size limit is for the test of writes that cannot complete.
  ToolRun Run(const std::vector<std::string>& arguments, const std::string& input = "", int64_t fileSizeLimit = -1) {
    return RunTool(VOK32W_PATH, arguments, dir_.path(), input, fileSizeLimit);
  }

  std::string Path(const std::string& name) const { return dir_ / name; }

  // A 600000-byte DATA.BIN (two chunks, the second partly filled) and its Vok file.
  void BuildSample() {
    // 600000 bytes are one full chunk of 524288 and 75712 more. Those fill 591 blocks and half of
    // another, so the second chunk has 592 checksums and ends in row 10, block 16.
    host_ = RandomBytes(600000, 7);
    WriteWholeFile(Path("DATA.BIN"), host_);
    const ToolRun build = Run({"B", "DATA.BIN"});
    // A failed ASSERT returns from this helper only, not from the test that called it.
    ASSERT_EQ(build.exitCode, 0) << build.output;
    vok_ = ReadWholeFile(Path("ECC.Vok"));
  }

  // Flips one byte of Block[r, c] of chunk k of the HostFile.
  void DamageBlock(int k, int r, int c) {
    // Reads the file back instead of starting from host_, so that several calls add up their
    // damage.
    std::string bytes = ReadWholeFile(Path("DATA.BIN"));
    bytes[(k - 1) * kChunk + (r - 1) * kRow + (c - 1) * kBlock + 9] ^= 0x40;
    WriteWholeFile(Path("DATA.BIN"), bytes);
  }

  ScratchDirectory dir_;
  std::string host_;
  std::string vok_;
};

// Runs that need a POSIX system: closed standard streams, a file-size limit, a backslash
// inside a file name.
class Vok32wPosixTest : public Vok32wTest {};

TEST_F(Vok32wTest, UsageWhenAnArgumentIsMissing) {
  // A job letter without a HostFile gets the same usage text as no arguments at all, and neither
  // counts as an error: the exit code is 0.
  for (const std::vector<std::string>& arguments : {std::vector<std::string>{}, std::vector<std::string>{"B"}}) {
    const ToolRun run = Run(arguments);
    EXPECT_EQ(run.output, kBanner + kUsage);
    EXPECT_EQ(run.exitCode, 0);
  }
}

TEST_F(Vok32wTest, FirstCharacterOfTheOptionSelectsTheJob) {
  struct Case {
    const char* option;
    std::string output;
    int exitCode;
  };
  // Reaching the missing file shows that the build was chosen: "Bogus" builds just as "b" does,
  // since case and the letters after the first do not count.
  const std::string buildOfMissing = kBanner + "Go BUILD\r\nReadFile not found\r\n";
  // Input ends at once, so the repair's first question is answered as Esc would.
  const std::string repairRefused = kBanner +
                                    "Make sure the Vok File specified matches\r\nthe given HostFile before it was "
                                    "damaged\r\n  Continue anyway? (Yes/No) No\r\nRecovery aborted\r\n";
  // An unknown option ends with exit code 0, unlike a job that starts and fails. The empty option
  // belongs here too: it is present, so the usage text is not shown.
  const std::string wrong = kBanner + "Wrong option\r\nDone.\r\n";
  const Case cases[] = {{"b", buildOfMissing, 1}, {"build", buildOfMissing, 1}, {"Bogus", buildOfMissing, 1},
                        {"r", repairRefused, 1},  {"rx", repairRefused, 1},     {"x", wrong, 0},
                        {"1", wrong, 0},          {"?", wrong, 0},              {"", wrong, 0}};
  for (const Case& c : cases) {
    const ToolRun run = Run({c.option, "missing.bin"});
    EXPECT_EQ(run.output, c.output) << "option '" << c.option << "'";
    EXPECT_EQ(run.exitCode, c.exitCode) << "option '" << c.option << "'";
  }
}

TEST_F(Vok32wTest, OverlongNamesAreRefusedRatherThanCut) {
  // 256 characters is the first length over the limit of 255. The message counts the option as
  // argument 1, which makes the HostFile argument 2.
  const ToolRun run = Run({"B", std::string(256, 'h'), "x.vok"});
  EXPECT_EQ(run.output, kBanner + "Go BUILD\r\nArgument 2 is longer than 255 characters!\r\n");
  EXPECT_EQ(run.exitCode, 1);
}

TEST_F(Vok32wPosixTest, ClosedStandardStreamsNeverReachTheFiles) {
  host_ = RandomBytes(600000, 8);
  WriteWholeFile(Path("DATA.BIN"), host_);
  // The existing Vok file makes the build ask whether to overwrite it. With standard input closed
  // that question must end in Quit, which leaves these three bytes in place.
  WriteWholeFile(Path("ECC.Vok"), "old");
  // Standard input and output closed: the HostFile would otherwise be opened as descriptor 0
  // and read as keys, and the Vok file as descriptor 1 and written with the console text.
  const std::string command = "cd '" + dir_.path() + "' && '" VOK32W_PATH "' B DATA.BIN <&- >&- 2>&-";
  // Goes through the shell because the streams have to be closed before the tool starts. The
  // result is a wait status, so the exit code must be taken out with WIFEXITED and WEXITSTATUS.
  const int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "end of input answers Quit";
  EXPECT_EQ(ReadWholeFile(Path("ECC.Vok")), "old");
  EXPECT_EQ(ReadWholeFile(Path("DATA.BIN")), host_);
}

TEST_F(Vok32wTest, BuildWritesTheDocumentedLayout) {
  host_ = RandomBytes(600000, 3);
  WriteWholeFile(Path("DATA.BIN"), host_);
  // The fourth argument has no meaning for a build and must change neither the output nor the
  // file.
  const ToolRun run = Run({"B", "DATA.BIN", "ECC.Vok", "ignored"});
  ASSERT_EQ(run.output, kBanner + kBuildDone);
  ASSERT_EQ(run.exitCode, 0);
  const std::string vok = ReadWholeFile(Path("ECC.Vok"));
  // The sum of 60 header bytes, 9 for the name with its length byte, 4 * 8194 = 32776 for chunk 1,
  // and 2 + 1184 + 3 * 8194 = 25768 for chunk 2.
  ASSERT_EQ(vok.size(), 58613u);
  // The explicit length 28 is needed because the literal contains zero bytes. All numbers are
  // little-endian: the mode 0x0C stands at offset 7, the block size 0x80 at 10, the chunk count 2
  // at 12, and C0 27 09 00 at 24 is the HostFile size, 0x927C0 = 600000.
  EXPECT_EQ(vok.substr(0, 28), std::string("Vok_01 \x0C\x40\x00\x80\x00\x02\x00\x00\x00\x03\x00\0\0\0\0\0\0\xC0\x27\x09\x00", 28));
  EXPECT_EQ(vok.substr(28, 16), Velk(host_)) << "HostFileDigest";
  // The digest covers the whole Vok file except its own 16 bytes at 44 to 59, so it can be stored
  // inside the file it protects. It takes in the HostFileDigest before it, which therefore has to
  // be in place first.
  EXPECT_EQ(vok.substr(44, 16), Velk(vok.substr(0, 44) + vok.substr(60))) << "VokDigest";
  // The literal is split after the length byte because a hex escape takes in all hex digits that
  // follow, and "D" and "A" would be read as part of it.
  EXPECT_EQ(vok.substr(60, 9), "\x08" "DATA.BIN");
  // Chunk record 1: four full arrays from offset 69.
  EXPECT_EQ(Le16(vok, 69), 4096u);
  // Each array is preceded by its 16-bit count. The first counts checksums of 2 bytes each, 4096 *
  // 2 = 8192; the parity arrays count bytes, 64 lines of 128. Every full array thus takes 8194
  // bytes with its count.
  EXPECT_EQ(Le16(vok, 69 + 2 + 8192), 8192u);
  EXPECT_EQ(Le16(vok, 69 + 2 * 8194), 8192u);
  // Chunk record 2 at 32845: 592 checksums, then three full parity arrays.
  EXPECT_EQ(Le16(vok, 32845), 592u);
  // The checksum array is cut to the blocks in use, 592 * 2 = 1184 bytes, but the parity arrays
  // stay full because 592 blocks reach all 64 lines of each.
  EXPECT_EQ(Le16(vok, 32845 + 2 + 1184), 8192u);
  EXPECT_EQ(ReadWholeFile(Path("DATA.BIN")), host_) << "the HostFile is only read";
}

TEST_F(Vok32wTest, BuildRefusesAVokFileThatIsNotSmaller) {
  struct Case {
    const char* what;
    size_t size;
  };
  // A few kilobytes fill only blocks of row 1, whose parity lines copy them.
  for (const Case& c : {Case{"empty HostFile", 0}, Case{"small HostFile", 4096}}) {
    WriteWholeFile(Path("small.bin"), RandomBytes(c.size, 1));
    const ToolRun run = Run({"B", "small.bin"});
    EXPECT_EQ(run.output, kBanner + "Go BUILD\r\n Processing...\r\nVok FileSize >= HostFileSize! Make backup instead!\r\n")
        << c.what;
    EXPECT_EQ(run.exitCode, 1) << c.what;
    // The size is judged before anything is left on disk, so a refused build leaves no Vok file
    // behind.
    EXPECT_FALSE(FileExists(Path("ECC.Vok"))) << c.what;
  }
}

TEST_F(Vok32wTest, RepairOfAnUndamagedFile) {
  BuildSample();
  const ToolRun run = Run({"R", "DATA.BIN", "ECC.Vok", "fixed.bin"}, kManyYes);
  // With no bad block, each chunk takes one trial and prints no block lines, although the user
  // chose to go on as if the check had failed.
  EXPECT_EQ(run.output, kBanner + kRepairOpening + " Check Vok File...OK\r\n" + kBodyUndamaged +
                            " Check HostFileSize...OK\r\n" + ChunkLine(1, 1) + ChunkLine(2, 1) +
                            " Restore HostFileStuff\r\n  The OriginalHostFileName is \"DATA.BIN\"\r\n HostFile:\r\n" +
                            kFullyCorrected);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(ReadWholeFile(Path("fixed.bin")), host_);
}

TEST_F(Vok32wTest, RepairRebuildsDamagedBlocksIntoTheFixedFile) {
  BuildSample();
  // The two blocks are in different chunks, so neither shares a parity line with another bad block
  // and the first method tried, DswECC, rebuilds both.
  DamageBlock(1, 5, 17);
  DamageBlock(2, 9, 64);
  const std::string damaged = ReadWholeFile(Path("DATA.BIN"));
  // Only the HostFile is named, so this run also covers the default names ECC.Vok and Fixed.DAT.
  const ToolRun run = Run({"r", "DATA.BIN"}, kManyYes);
  EXPECT_EQ(run.output, kBanner + kRepairOpening + " Check Vok File...OK\r\n Check HostFileBody...Failed\r\n" +
                            " Check HostFileSize...OK\r\n" + ChunkLine(1, 1) +
                            "   Block[  5, 17] is bad: Try DswECC..OK\r\n" + ChunkLine(2, 1) +
                            "   Block[  9, 64] is bad: Try DswECC..OK\r\n" +
                            " Restore HostFileStuff\r\n  The OriginalHostFileName is \"DATA.BIN\"\r\n HostFile:\r\n" +
                            kFullyCorrected);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(ReadWholeFile(Path("Fixed.DAT")), host_);
  EXPECT_EQ(ReadWholeFile(Path("DATA.BIN")), damaged) << "the HostFile is never written";
  EXPECT_EQ(ReadWholeFile(Path("ECC.Vok")), vok_) << "the Vok file is never written";
}

TEST_F(Vok32wTest, RepairReportsBlocksThatStayBroken) {
  BuildSample();
  for (auto [r, c] : {std::pair{1, 1}, {1, 33}, {33, 1}, {33, 33}}) DamageBlock(1, r, c);
  const std::string damaged = ReadWholeFile(Path("DATA.BIN"));
  const ToolRun run = Run({"R", "DATA.BIN"}, kManyYes);
  EXPECT_NE(run.output.find("   Block[ 33, 33] is bad: Try DswECC..DseECC..VerECC..Failed\r\n"), std::string::npos);
  EXPECT_TRUE(run.output.ends_with(" HostFile:\r\n" + kStillErrors)) << run.output;
  // A repair that runs to its end returns 0 even when errors remain; only the text tells the two
  // results apart.
  EXPECT_EQ(run.exitCode, 0);
  // Blocks that cannot be rebuilt are copied as they were read, so the FixedFile equals the
  // damaged HostFile.
  EXPECT_EQ(ReadWholeFile(Path("Fixed.DAT")), damaged);
}

TEST_F(Vok32wTest, DamagedOrForgedVokFiles) {
  BuildSample();
  struct Case {
    const char* what;
    std::string vok;
    std::string expectedInOutput;
    int exitCode;
  };
  // The question and its answer are part of the text: a Vok file whose digest fails is still used
  // if the user insists.
  const std::string damagedNotice =
      " Check Vok File...Failed\r\n  This Vok File is damaged!\r\n  You shouldn't use it for recovery!\r\n  Continue "
      "anyway? (Yes/No) Yes\r\n";
  // The offsets follow the layout that the build test checks. Byte 100 is in the checksums of
  // chunk 1 and byte 50 in the VokDigest. 40000 cuts into record 2, which starts at 32845, and 30
  // cuts into the 60-byte header. The forged counts are one above what fits: 01 10 is 4097
  // checksums and 01 20 is 8193 parity bytes. They must end in an error before the array is
  // filled.
  const Case cases[] = {
      {"one byte of a record changed", Patched(vok_, 100, std::string(1, static_cast<char>(vok_[100] ^ 1))), damagedNotice,
       0},
      {"one byte of the stored digest changed", Patched(vok_, 50, std::string(1, static_cast<char>(vok_[50] ^ 1))),
       damagedNotice, 0},
      {"wrong identifier is still used", Patched(vok_, 0, "VOK"),
       " This Vok File has invalid ID! (not a Vok File?)\r\n  Continue anyway? (Yes/No) Yes\r\n Check HostFileSize...OK",
       0},
      {"other mode", Patched(vok_, 7, "\x06"), " Unsupported mode. This Vok File can't be used\r\n", 1},
      {"other block size", Patched(vok_, 10, std::string("\x40\x00", 2)), " Unsupported mode. This Vok File can't be used\r\n",
       1},
      {"truncated inside a record", vok_.substr(0, 40000), "Buffer R/W error!\r\n", 1},
      {"shorter than the header", vok_.substr(0, 30), " Check Vok File...Buffer R/W error!\r\n", 1},
      {"checksum count above capacity", Patched(vok_, 69, std::string("\x01\x10", 2)), "Buffer R/W error!\r\n", 1},
      {"parity count above capacity", Patched(vok_, 69 + 8194, std::string("\x01\x20", 2)), "Buffer R/W error!\r\n", 1},
      {"chunk count far beyond the records", Patched(vok_, 12, "\xFF\xFF\xFF\xFF"), "Buffer R/W error!\r\n", 1},
  };
  for (const Case& c : cases) {
    WriteWholeFile(Path("ECC.Vok"), c.vok);
    // Without this, the FixedFile of the case before would raise the overwrite question and could
    // be mistaken for this run's result.
    unlink(Path("Fixed.DAT").c_str());
    const ToolRun run = Run({"R", "DATA.BIN"}, kManyYes);
    EXPECT_NE(run.output.find(c.expectedInOutput), std::string::npos) << c.what << "\n" << run.output;
    EXPECT_EQ(run.exitCode, c.exitCode) << c.what;
    if (c.exitCode == 0) {
      // The HostFile is intact in all cases, so even a block wrongly called bad for its changed
      // checksum must be rebuilt to the same bytes.
      EXPECT_EQ(ReadWholeFile(Path("Fixed.DAT")), host_) << c.what;
    }
    // An unsupported mode is found before the FixedFile is created. For read errors in the
    // records, which come up later, the test expects nothing about that file.
    if (c.expectedInOutput.starts_with(" Unsupported")) {
      EXPECT_FALSE(FileExists(Path("Fixed.DAT"))) << c.what;
    }
  }
}

TEST_F(Vok32wTest, RepairChecksItsArgumentsAndFiles) {
  BuildSample();
  WriteWholeFile(Path("empty.vok"), "");
  // A folder can be opened on some systems, so it gets its own case: it has to be reported like a
  // missing file.
  mkdir(Path("folder").c_str(), 0755);
  struct Case {
    std::vector<std::string> arguments;
    std::string tail;
  };
  // The order of the checks shows in the tails: the names are compared first, then the Vok file is
  // read, then the HostFile. An empty Vok argument is taken as a name and not replaced by the
  // default ECC.Vok.
  const Case cases[] = {
      {{"R", "DATA.BIN", "ECC.Vok", "DATA.BIN"}, "HostFile & FixedFile must be different!\r\n"},
      {{"R", "DATA.BIN", "missing.vok"}, " Check Vok File...ReadFile not found\r\n"},
      {{"R", "DATA.BIN", "empty.vok"}, " Check Vok File...empty.vok is ZeroFile!\r\n"},
      {{"R", "DATA.BIN", "folder"}, " Check Vok File...ReadFile not found\r\n"},
      // A device on Windows, a missing file elsewhere: not read either way.
      {{"R", "DATA.BIN", "NUL"}, " Check Vok File...ReadFile not found\r\n"},
      {{"R", "DATA.BIN", ""}, " Check Vok File...ReadFile not found\r\n"},
      {{"R", "missing.bin"}, " Check HostFileBody...ReadFile not found\r\n"},
  };
  for (const Case& c : cases) {
    const ToolRun run = Run(c.arguments, kManyYes);
    EXPECT_TRUE(run.output.ends_with(c.tail)) << run.output;
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_FALSE(FileExists(Path("Fixed.DAT")));
  }
}

TEST_F(Vok32wTest, ContinuePromptAnswers) {
  BuildSample();
  struct Case {
    const char* what;
    std::string input;
    std::string answer;
    int exitCode;
  };
  // An undamaged HostFile means two questions, so the accepting cases hold two accepting keys. In
  // "q\x01 Y\r" the first three keys are ignored, Y answers the first question and Enter the
  // second.
  const Case cases[] = {
      {"Enter accepts", "\r\r", "Yes\r\nGo REPAIR", 0},
      {"lower-case n refuses", "n", "No\r\nRecovery aborted\r\n", 1},
      {"Esc refuses", "\x1b", "No\r\nRecovery aborted\r\n", 1},
      {"Q and other keys are ignored", "q\x01 Y\r", "Yes\r\nGo REPAIR", 0},
      {"end of input refuses", "", "No\r\nRecovery aborted\r\n", 1},
  };
  for (const Case& c : cases) {
    const ToolRun run = Run({"R", "DATA.BIN", "ECC.Vok", "out.bin"}, c.input);
    EXPECT_NE(run.output.find("damaged\r\n  Continue anyway? (Yes/No) " + c.answer), std::string::npos)
        << c.what << "\n" << run.output;
    EXPECT_EQ(run.exitCode, c.exitCode) << c.what;
    // A FixedFile left by an accepting case would add an overwrite question to the next one.
    unlink(Path("out.bin").c_str());
  }
}

TEST_F(Vok32wTest, OverwriteQuestionOfTheBuild) {
  host_ = RandomBytes(600000, 5);
  WriteWholeFile(Path("DATA.BIN"), host_);
  // Unlike the repair's continue question, this one offers Quit, and Esc and the end of input are
  // echoed as "Quit" instead of "No".
  const std::string question = "Go BUILD\r\nFile ECC.Vok already exists. Overwrite? (Yes/No/Quit) ";
  struct Case {
    const char* what;
    std::string existing;
    std::string input;
    std::string output;
    int exitCode;
    bool existingKept;
    const char* builtFile;  // the Vok file the run leaves, if any
  };
  const std::string built = " Processing...\r\n Add VELK128 to Vok\r\nDone.\r\n";
  // The input is one stream for keys and typed names: in "nother.vok\n" the n answers the question
  // and "other.vok" is the name. A typed name goes through the same check as the first one, so
  // "nECC.Vok\ny" is asked about a second time. In "xq" the x is ignored.
  const Case cases[] = {
      {"Y replaces", "old", "y", question + "Yes\r\n" + built, 0, false, "ECC.Vok"},
      {"Q keeps the file", "old", "xq", question + "Quit\r\n", 1, true, nullptr},
      {"Esc keeps the file", "old", "\x1b", question + "Quit\r\n", 1, true, nullptr},
      {"end of input keeps the file", "old", "", question + "Quit\r\n", 1, true, nullptr},
      {"an empty file is kept on Quit", "", "q", question + "Quit\r\n", 1, true, nullptr},
      {"N asks for another name", "old", "nother.vok\n", question + "No\r\nType another name:\r\n" + built, 0, true,
       "other.vok"},
      {"N with an empty name", "old", "n\r\n", question + "No\r\nType another name:\r\nCan't create file \r\n", 1,
       true, nullptr},
      {"N with the same name asks again", "old", "nECC.Vok\ny",
       question + "No\r\nType another name:\r\nFile ECC.Vok already exists. Overwrite? (Yes/No/Quit) Yes\r\n" + built,
       0, false, "ECC.Vok"},
  };
  for (const Case& c : cases) {
    WriteWholeFile(Path("ECC.Vok"), c.existing);
    // Keeps the typed name free, so that choosing it raises no second question.
    unlink(Path("other.vok").c_str());
    const ToolRun run = Run({"B", "DATA.BIN"}, c.input);
    EXPECT_EQ(run.output, kBanner + c.output) << c.what;
    EXPECT_EQ(run.exitCode, c.exitCode) << c.what;
    if (c.existingKept) {
      EXPECT_EQ(ReadWholeFile(Path("ECC.Vok")), c.existing) << c.what;
    } else if (c.builtFile == nullptr) {
      EXPECT_FALSE(FileExists(Path("ECC.Vok"))) << c.what;
    }
    if (c.builtFile != nullptr) {
      // The full size shows that the old contents were replaced by a complete Vok file.
      EXPECT_EQ(ReadWholeFile(Path(c.builtFile)).size(), 58613u) << c.what;
    }
  }
}

TEST_F(Vok32wTest, FixedFileQuestionOffersNoNo) {
  BuildSample();
  WriteWholeFile(Path("Fixed.DAT"), "keep");
  // The first two keys accept the opening warning and the question about the undamaged body. The n
  // is then ignored, because this question offers only Yes and Quit, and the q ends the run.
  const ToolRun run = Run({"R", "DATA.BIN"}, "yynq");
  EXPECT_TRUE(run.output.ends_with("File Fixed.DAT already exists. Overwrite? (Yes/Quit) Quit\r\n")) << run.output;
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(ReadWholeFile(Path("Fixed.DAT")), "keep");
}

TEST_F(Vok32wTest, NeverCreatesOverAFileItReads) {
  BuildSample();
  // A symbolic link and a hard link give the files second names, which a comparison of names would
  // not catch. Creating the output through either would truncate a file that the run still needs
  // to read.
  ASSERT_EQ(symlink("ECC.Vok", Path("vok-link").c_str()), 0);
  ASSERT_EQ(link(Path("DATA.BIN").c_str(), Path("host-link").c_str()), 0);
  struct Case {
    std::vector<std::string> arguments;
    std::string input;
    std::string tail;
  };
  // Asked only for an existing Vok file, before the other name is typed.
  const Case cases[] = {
      {{"B", "DATA.BIN", "DATA.BIN"}, "y", "Go BUILD\r\nCan't create file DATA.BIN\r\n"},
      {{"B", "DATA.BIN", "./DATA.BIN"}, "y", "Go BUILD\r\nCan't create file ./DATA.BIN\r\n"},
      {{"B", "DATA.BIN", "ECC.Vok"}, "nhost-link\n", "Type another name:\r\nCan't create file host-link\r\n"},
      {{"R", "DATA.BIN", "ECC.Vok", "./DATA.BIN"}, kManyYes, "Can't create file ./DATA.BIN\r\n"},
      {{"R", "DATA.BIN", "ECC.Vok", "host-link"}, kManyYes, "Can't create file host-link\r\n"},
      {{"R", "DATA.BIN", "ECC.Vok", "vok-link"}, kManyYes, "Can't create file vok-link\r\n"},
      {{"R", "DATA.BIN", "ECC.Vok", "ECC.Vok"}, kManyYes, "Can't create file ECC.Vok\r\n"},
  };
  for (const Case& c : cases) {
    const ToolRun run = Run(c.arguments, c.input);
    EXPECT_TRUE(run.output.ends_with(c.tail)) << run.output;
    // Only this case names an existing file that may be overwritten, and so gets the question. In
    // the others the output is refused before anyone is asked, and the scripted answers go unused.
    if (c.input != "nhost-link\n") {
      EXPECT_EQ(run.output.find("already exists"), std::string::npos) << "nothing asked";
    }
    EXPECT_EQ(run.exitCode, 1);
    // Checked after each case, since a file opened for writing would already have lost its
    // contents even though the run reports an error.
    EXPECT_EQ(ReadWholeFile(Path("DATA.BIN")), host_);
    EXPECT_EQ(ReadWholeFile(Path("ECC.Vok")), vok_);
  }
}

TEST_F(Vok32wTest, FilesFromTwoGibibytesOnAreRefused) {
  BuildSample();
  // 2147483648 is the first size that does not fit an int32_t, the type in which the digest takes
  // its lengths. The shift is done in 64 bits because the value would not fit an int either.
  const int64_t tooLarge = int64_t{1} << 31;
  // Extends the file with zeros without writing them out, so the test needs no 2 GiB of data where
  // the file system supports sparse files.
  ASSERT_EQ(truncate(Path("DATA.BIN").c_str(), tooLarge), 0);
  // A new name, because the ECC.Vok of BuildSample would bring up the overwrite question first.
  const ToolRun build = Run({"B", "DATA.BIN", "new.vok"});
  EXPECT_EQ(build.output, kBanner + "Go BUILD\r\nHostFileSize >= 2 GiB! Such a file can't be protected\r\n");
  EXPECT_EQ(build.exitCode, 1);
  EXPECT_FALSE(FileExists(Path("new.vok")));

  const ToolRun repair = Run({"R", "DATA.BIN"}, kManyYes);
  EXPECT_TRUE(repair.output.ends_with(" Check HostFileBody...HostFileSize >= 2 GiB! Such a file can't be repaired\r\n"))
      << repair.output;
  EXPECT_EQ(repair.exitCode, 1);
  EXPECT_FALSE(FileExists(Path("Fixed.DAT")));

  const ToolRun verify = Run({"V", "DATA.BIN"});
  EXPECT_TRUE(verify.output.ends_with(" Check HostFileBody...HostFileSize >= 2 GiB! Such a file can't be verified\r\n"))
      << verify.output;
  EXPECT_EQ(verify.exitCode, 1);
}

TEST_F(Vok32wPosixTest, WritesThatCannotCompleteAreErrors) {
  BuildSample();
  // The limit of 20000 bytes is below the 58613 the Vok file needs, so a write fails partway
  // through.
  const ToolRun build = Run({"B", "DATA.BIN", "limited.vok"}, "", 20000);
  EXPECT_EQ(build.output, kBanner + "Go BUILD\r\n Processing...\r\nBuffer R/W error!\r\n");
  EXPECT_EQ(build.exitCode, 1);

  // The limit is less than one chunk of 524288 bytes, so writing chunk 1 fails. Its line is
  // already printed by then, and no line for chunk 2 may follow.
  const ToolRun repair = Run({"R", "DATA.BIN"}, kManyYes, 100000);
  EXPECT_TRUE(repair.output.ends_with(ChunkLine(1, 1) + "Buffer R/W error!\r\n")) << repair.output;
  EXPECT_EQ(repair.exitCode, 1);
}

TEST_F(Vok32wTest, HostFileOfAnotherSize) {
  BuildSample();
  const std::string sizeWarning =
      " Check HostFileSize...Failed\r\n   FileSize isn't correct!\r\n   Probably unable to recover such error\r\n  "
      "Continue anyway? (Yes/No) Yes\r\n";
  // The cut falls inside chunk 1, so part of it and all of chunk 2 are gone, far more than the
  // parity can restore.
  WriteWholeFile(Path("DATA.BIN"), host_.substr(0, 500000));
  ToolRun run = Run({"R", "DATA.BIN"}, kManyYes);
  EXPECT_NE(run.output.find(sizeWarning), std::string::npos) << run.output;
  EXPECT_TRUE(run.output.ends_with(kStillErrors));
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(ReadWholeFile(Path("Fixed.DAT")).size(), 500000u) << "the FixedFile ends where the HostFile ends";

  // The HostFile now spans four chunks, but the Vok file has records for two, so the output stops
  // at 1048576 bytes.
  WriteWholeFile(Path("DATA.BIN"), host_ + std::string(2 * kChunk, 'x'));
  run = Run({"R", "DATA.BIN", "ECC.Vok", "grown.bin"}, kManyYes);
  EXPECT_NE(run.output.find(sizeWarning), std::string::npos) << run.output;
  EXPECT_EQ(ReadWholeFile(Path("grown.bin")).size(), 2 * kChunk) << "nothing beyond the chunks of the Vok file";
}

// V on every kind of HostFile and Vok file: its exact output, with the chunk and block lines
// that R prints for the same files, its exit code, and a folder left exactly as it was.
TEST_F(Vok32wTest, VerifyReportsWithoutWritingOrAsking) {
  BuildSample();
  // The same notices as in a repair but without the question after them, since V goes on by
  // itself.
  const std::string vokDamaged =
      " Check Vok File...Failed\r\n  This Vok File is damaged!\r\n  You shouldn't use it for recovery!\r\n";
  const std::string sizeDiffers =
      " Check HostFileSize...Failed\r\n   FileSize isn't correct!\r\n   Probably unable to recover such error\r\n";
  // The parity line that rebuilds Block[5, 17] of chunk 1 (Dsw line 21), changed under a
  // Vok digest that still holds: the block is "rebuilt" into wrong bytes.
  std::string forgedParity = Patched(vok_, 69 + 8194 + 2 + 20 * kBlock, "\x55");
  // The digest has to be computed after the parity byte is changed, and over everything but its
  // own 16 bytes; otherwise the Vok file would be reported as damaged and the case would test
  // something else.
  forgedParity.replace(44, 16, Velk(forgedParity.substr(0, 44) + forgedParity.substr(60)));
  // One stored block checksum changed (Block[1, 15] of chunk 1), digest left as built.
  const std::string damagedChecksum = Patched(vok_, 100, std::string(1, static_cast<char>(vok_[100] ^ 1)));
  const VerifyCase cases[] = {
      {"intact", host_, vok_, {"V", "DATA.BIN"}, kExitIntact,
       "Go VERIFY\r\n Check Vok File...OK\r\n Check HostFileBody...OK\r\n Check HostFileSize...OK\r\n", false,
       " Verify: 0 bad blocks, 0 would be rebuilt: intact\r\nDone.\r\n"},
      // Chunk 1 needs a second trial, which sees Block[10, 10] again; the last chunk is partial.
      {"repairable", WithDamagedBlocks(host_, {{1, 10, 10}, {1, 11, 11}, {1, 12, 8}, {1, 20, 10}, {2, 9, 64}}), vok_,
       {"v", "DATA.BIN", "ECC.Vok", "ignored"}, kExitRepairable,
       "Go VERIFY\r\n Check Vok File...OK\r\n Check HostFileBody...Failed\r\n Check HostFileSize...OK\r\n", true,
       " Check repaired HostFileBody...OK\r\n Verify: 5 bad blocks, 5 would be rebuilt: repairable\r\nDone.\r\n"},
      {"blocks left bad", WithDamagedBlocks(host_, {{1, 1, 1}, {1, 1, 33}, {1, 33, 1}, {1, 33, 33}, {2, 9, 64}}), vok_,
       {"V", "DATA.BIN"}, kExitBeyondRepair,
       "Go VERIFY\r\n Check Vok File...OK\r\n Check HostFileBody...Failed\r\n Check HostFileSize...OK\r\n", true,
       " Check repaired HostFileBody...Failed\r\n Verify: 5 bad blocks, 1 would be rebuilt: beyond repair\r\nDone.\r\n"},
      {"rebuilt into the wrong bytes", WithDamagedBlocks(host_, {{1, 5, 17}}), forgedParity, {"V", "DATA.BIN"},
       kExitBeyondRepair,
       "Go VERIFY\r\n Check Vok File...OK\r\n Check HostFileBody...Failed\r\n Check HostFileSize...OK\r\n", true,
       " Check repaired HostFileBody...Failed\r\n Verify: 1 bad block, 1 would be rebuilt: beyond repair\r\nDone.\r\n"},
      {"size differs", host_ + std::string(1000, '\0'), vok_, {"V", "DATA.BIN"}, kExitBeyondRepair,
       "Go VERIFY\r\n Check Vok File...OK\r\n Check HostFileBody...Failed\r\n" + sizeDiffers, true,
       " Check repaired HostFileBody...Failed\r\n Verify: 0 bad blocks, 0 would be rebuilt: beyond repair\r\nDone.\r\n"},
      {"damaged Vok file, intact HostFile", host_, damagedChecksum, {"V", "DATA.BIN"}, kExitVokFileDamaged,
       "Go VERIFY\r\n" + vokDamaged + " Check HostFileBody...OK\r\n Check HostFileSize...OK\r\n", false,
       " Verify: 0 bad blocks, 0 would be rebuilt: intact\r\nDone.\r\n"},
      // R would stop at "Buffer R/W error!" in its records; the protection is gone.
      {"truncated Vok file, intact HostFile", host_, vok_.substr(0, vok_.size() - 1000), {"V", "DATA.BIN"},
       kExitVokFileDamaged,
       "Go VERIFY\r\n" + vokDamaged + " Check HostFileBody...OK\r\n Check HostFileSize...OK\r\n", false,
       " Verify: 0 bad blocks, 0 would be rebuilt: intact\r\nDone.\r\n"},
      // The repaired bytes even match, but a damaged Vok file proves nothing.
      {"damaged Vok file, damaged HostFile", WithDamagedBlocks(host_, {{1, 5, 17}}), damagedChecksum, {"V", "DATA.BIN"},
       kExitBeyondRepair, "Go VERIFY\r\n" + vokDamaged + " Check HostFileBody...Failed\r\n Check HostFileSize...OK\r\n",
       true, " Check repaired HostFileBody...OK\r\n Verify: 2 bad blocks, 2 would be rebuilt: beyond repair\r\nDone.\r\n"},
      {"missing HostFile", host_, vok_, {"V", "missing.bin"}, 1,
       "Go VERIFY\r\n Check Vok File...OK\r\n Check HostFileBody...ReadFile not found\r\n", false, ""},
      {"missing Vok file", host_, vok_, {"V", "DATA.BIN", "missing.vok"}, 1,
       "Go VERIFY\r\n Check Vok File...ReadFile not found\r\n", false, ""},
      {"wrong mode", host_, Patched(vok_, 7, "\x06"), {"V", "DATA.BIN"}, 1,
       "Go VERIFY\r\n" + vokDamaged + " Check HostFileBody...OK\r\n Unsupported mode. This Vok File can't be used\r\n",
       false, ""},
      {"chunk count beyond the records", WithDamagedBlocks(host_, {{1, 5, 17}}), Patched(vok_, 12, "\xFF\xFF\xFF\xFF"),
       {"V", "DATA.BIN"}, 1,
       "Go VERIFY\r\n" + vokDamaged + " Check HostFileBody...Failed\r\n Check HostFileSize...OK\r\n", true,
       "Buffer R/W error!\r\n"},
  };
  // The last two settings serve only the repair that V is compared with: the Vok file name for
  // cases that give none, and enough accepting answers to reach its end.
  ExpectVerifyReadOnlyAndAsRepairSees({VOK32W_PATH, dir_.path(), "DATA.BIN", "ECC.Vok", "ECC.Vok", kBanner, kManyYes},
                                      cases);
}

// The runs Vok32w(1) shows: a two-chunk photo.jpg damaged as in its example, repaired with
// every question answered Yes, and verified with each verdict the page lists. The check of
// the pages (man_pages_test.cpp) finds the page's lines in these runs.
TEST_F(Vok32wTest, TheManualPageExamples) {
  // Exactly two full chunks, so every block position in both is inside the file.
  const std::string photo = RandomBytes(2 * kChunk, 12);
  WriteWholeFile(Path("photo.jpg"), photo);
  ASSERT_EQ(Run({"B", "photo.jpg", "photo.vok"}).exitCode, 0);
  const std::vector<std::array<size_t, 3>> example = {{1, 10, 10}, {1, 11, 11}, {1, 12, 8},
                                                      {1, 20, 10}, {2, 1, 2},   {2, 2, 1}};
  WriteWholeFile(Path("photo.jpg"), WithDamagedBlocks(photo, example));
  const ToolRun repair = Run({"R", "photo.jpg", "photo.vok", "fixed.jpg"}, kManyYes);
  EXPECT_TRUE(repair.output.ends_with(" Restore HostFileStuff\r\n  The OriginalHostFileName is \"photo.jpg\"\r\n"
                                      " HostFile:\r\n" + kFullyCorrected))
      << repair.output;
  EXPECT_EQ(repair.exitCode, 0);
  EXPECT_EQ(ReadWholeFile(Path("fixed.jpg")), photo);

  struct Case {
    const char* what;
    std::vector<std::array<size_t, 3>> damage;
    std::string verdict;
    int exitCode;
  };
  // The last case adds up both chunks: the 4 blocks of chunk 1 can all be rebuilt, the 4 corners
  // in chunk 2 cannot, which gives 8 bad and 4 rebuilt. One block left over is enough for the
  // verdict "beyond repair".
  const Case cases[] = {
      {"intact", {}, " Verify: 0 bad blocks, 0 would be rebuilt: intact\r\n", kExitIntact},
      {"the repair's example", example, " Verify: 6 bad blocks, 6 would be rebuilt: repairable\r\n", kExitRepairable},
      // The corners of a 32 x 32 square cover one another on all three lines.
      {"chunk 1 of the example, a square's corners in chunk 2",
       {{1, 10, 10}, {1, 11, 11}, {1, 12, 8}, {1, 20, 10}, {2, 1, 1}, {2, 1, 33}, {2, 33, 1}, {2, 33, 33}},
       " Verify: 8 bad blocks, 4 would be rebuilt: beyond repair\r\n", kExitBeyondRepair},
  };
  for (const Case& c : cases) {
    // Starts from the undamaged photo each time, so the damage of one case does not carry over to
    // the next.
    WriteWholeFile(Path("photo.jpg"), WithDamagedBlocks(photo, c.damage));
    const ToolRun verify = Run({"V", "photo.jpg", "photo.vok"});
    EXPECT_TRUE(verify.output.ends_with(c.verdict + "Done.\r\n")) << c.what << "\n" << verify.output;
    EXPECT_EQ(verify.exitCode, c.exitCode) << c.what;
  }
}

TEST_F(Vok32wPosixTest, VerifyNeedsNoStandardStreams) {
  BuildSample();
  DamageBlock(1, 5, 17);
  // A closed standard input counts as a refusal wherever a question is asked. V asks none, so it
  // must still reach its verdict, and with the output closed the exit code is the only way to see
  // it.
  const std::string command = "cd '" + dir_.path() + "' && '" VOK32W_PATH "' V DATA.BIN <&- >&- 2>&-";
  const int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kExitRepairable);
}

TEST_F(Vok32wPosixTest, StoredNameKeepsWhatFollowsTheLastColonOrBackslash) {
  struct Case {
    const char* argument;
    const char* stored;
  };
  mkdir(Path("sub").c_str(), 0755);
  // On POSIX the colon and the backslash are ordinary characters, so the first two arguments name
  // files directly in the scratch directory. The slash does not cut the name: "sub/c.bin" is
  // stored whole.
  const Case cases[] = {{"D:photo.jpg", "photo.jpg"}, {"a\\b.bin", "b.bin"}, {"sub/c.bin", "sub/c.bin"}};
  for (const Case& c : cases) {
    WriteWholeFile(Path(c.argument), RandomBytes(600000, 9));
    // From the second case on n.vok exists, and the "y" agrees to replace it; the first case asks
    // nothing. The fourth argument is ignored.
    ASSERT_EQ(Run({"B", c.argument, "n.vok", "x"}, "y").exitCode, 0) << c.argument;
    const std::string vok = ReadWholeFile(Path("n.vok"));
    // The name is stored as a length byte at offset 60 and the characters from 61 on, without a
    // terminator, so the length must be read first. The cast keeps a length above 127 from turning
    // negative.
    EXPECT_EQ(vok.substr(61, static_cast<uint8_t>(vok[60])), c.stored) << c.argument;
  }
}

}  // namespace
