// vok's checks and repairs of a file that has Reed-Solomon parity beside its Vok file: what
// each layer repairs alone, what only the two together repair, and what a damaged or missing
// parity makes of an intact file.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "parity/encoder.h"
#include "parity/layout.h"
#include "parity/parity_file.h"
#include "tool_runner.h"
#include "vok/ranges/digest.h"
#include "vok/ranges/job_runner.h"

namespace {

// 3 MiB and an odd tail: six chunks of a Mode-12 Vok file, several stripes of parity at 3 %.
constexpr size_t kFileSize = 3 * 1048576 + 777;
constexpr uint32_t kRedundancy = 300;
// A Mode-12 chunk: 64 x 64 blocks of 128 bytes.
constexpr size_t kChunk = 64 * 64 * 128;

// A file of the tree with its Vok file and its parity file, built once, and the jobs that
// check and repair a damaged copy of them.
class ParityJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    original_ = RandomBytes(kFileSize, 41);
    WriteWholeFile(dir_ / "file", original_);
    JobRequest build;
    build.kind = JobKind::Build;
    build.path = "file";
    build.output = "file.vok";
    const JobAnswer built = RunJob(build, dir_.path(), {});
    ASSERT_EQ(built.verdict, JobVerdict::Intact) << built.lastLine;
    vokFile_ = ReadWholeFile(dir_ / "file.vok");
    layout_ = *parity::PlanLayout(static_cast<int64_t>(kFileSize), kRedundancy);
    std::string error;
    digest_ = *DigestOfFile(dir_ / "file", error);
    parity::ParityEncoder encoder(layout_);
    encoder.Feed(reinterpret_cast<const uint8_t*>(original_.data()), original_.size());
    // The header carries the digest of the content, as vok writes it: a check holds it against
    // the recorded one.
    uint8_t digest[16] = {};
    for (size_t i = 0; i < 16; ++i) digest[i] = static_cast<uint8_t>(std::stoi(digest_.substr(2 * i, 2), nullptr, 16));
    ASSERT_TRUE(encoder.WriteFile(digest, [&](const uint8_t* bytes, size_t count) {
      parityFile_.append(reinterpret_cast<const char*>(bytes), count);
      return true;
    }));
    // The burst must not fit in one Vok chunk's reach, or the Vok file would repair it alone.
    ASSERT_GT(layout_.GuaranteedBurst(), int64_t{64} * 1024);
  }

  // The three files as a case damages them.
  struct Files {
    std::string host, vokFile, parityFile;
    bool parityPresent = true;
  };

  // Writes the case's files into the tree and runs a job of `kind` on them.
  JobAnswer Run(const Files& files, JobKind kind) {
    WriteWholeFile(dir_ / "file", files.host);
    WriteWholeFile(dir_ / "file.vok", files.vokFile);
    RemoveFile(dir_ / "file.par");
    if (files.parityPresent) WriteWholeFile(dir_ / "file.par", files.parityFile);
    RemoveFile(dir_ / "out");
    RemoveFile(dir_ / "blocks");
    JobRequest job;
    job.kind = kind;
    job.path = "file";
    job.protection = "file.vok";
    job.parity = "file.par";
    job.expectedDigest = digest_;
    if (kind == JobKind::Repair) job.output = "out";
    // Where a check may make its trial repair, as a scrub gives it one in the store.
    if (kind == JobKind::Verify) job.output = "trial";
    if (kind == JobKind::RepairInPlace) job.output = "blocks";
    return RunJob(job, dir_.path(), {});
  }

  static void RemoveFile(const std::string& path) { std::remove(path.c_str()); }

  // Flips every byte of [start, start + length) of `bytes`.
  static void Burst(std::string& bytes, int64_t start, int64_t length) {
    for (int64_t at = start; at < start + length; ++at) bytes[static_cast<size_t>(at)] ^= 0x5A;
  }

  ScratchDirectory dir_;
  std::string original_;
  std::string vokFile_;
  std::string parityFile_;
  std::string digest_;
  parity::Layout layout_;
};

TEST_F(ParityJobs, ChecksAndRepairsJudgeBothLayers) {
  const int64_t piece = layout_.pieceSize;
  const int64_t guaranteed = layout_.GuaranteedBurst();
  // A burst that starts one byte into a piece touches the most pieces its length can.
  const int64_t worstStart = static_cast<int64_t>(kChunk) + 1;
  struct Case {
    const char* what;
    std::function<void(Files&)> damage;
    JobVerdict verify;
    JobVerdict repair;
  };
  const std::vector<Case> cases = {
      {"intact", [](Files&) {}, JobVerdict::Intact, JobVerdict::Intact},
      {"burst at the parity's guarantee, past the Vok file's reach",
       [&](Files& files) { Burst(files.host, worstStart, guaranteed); }, JobVerdict::Damaged, JobVerdict::Intact},
      {"burst one piece past the parity, aligned",
       [&](Files& files) { Burst(files.host, 0, (layout_.ParityPieces() + 1) * piece); }, JobVerdict::BeyondRepair,
       JobVerdict::BeyondRepair},
      // Every stripe is full with the burst: each flip elsewhere puts a stripe one piece past
      // the parity, and only after the Vok file repairs the flips does the parity rebuild it.
      {"burst at the guarantee and bit flips in other chunks",
       [&](Files& files) {
         Burst(files.host, worstStart, guaranteed);
         for (size_t chunk = 3; chunk < 6; ++chunk) {
           for (size_t flip = 0; flip < 4; ++flip) files.host[chunk * kChunk + flip * 70001 + 5] ^= 0x01;
         }
       },
       JobVerdict::Damaged, JobVerdict::Intact},
      // A flip among the burst's lines: the Vok file cannot reach it, and it puts one stripe
      // past the parity. The parity rebuilds the other stripes, then the Vok file the flip and
      // more, then the parity the rest. One turn of each falls short: the check says 2 only
      // by its trial repair.
      {"burst at the guarantee and a bit flip beside it in its chunk",
       [&](Files& files) {
         Burst(files.host, worstStart, guaranteed);
         files.host[kChunk + 300000] ^= 0x01;
       },
       JobVerdict::Damaged, JobVerdict::Intact},
      {"a parity record damaged, the file intact",
       [&](Files& files) { files.parityFile[static_cast<size_t>(parity::ParityRecordsOffset(layout_)) + 99] ^= 1; },
       JobVerdict::ProtectionDamaged, JobVerdict::Intact},
      {"the parity's header damaged, the file intact", [](Files& files) { files.parityFile[20] ^= 1; },
       JobVerdict::ProtectionDamaged, JobVerdict::Intact},
      {"the parity missing, the file intact", [](Files& files) { files.parityPresent = false; },
       JobVerdict::ProtectionDamaged, JobVerdict::Intact},
      {"the Vok file cut short and a burst at the guarantee",
       [&](Files& files) {
         files.vokFile.resize(100);
         Burst(files.host, worstStart, guaranteed);
       },
       JobVerdict::Damaged, JobVerdict::Intact},
      {"the Vok file cut short and a burst past the parity",
       [&](Files& files) {
         files.vokFile.resize(100);
         Burst(files.host, 0, (layout_.ParityPieces() + 1) * piece);
       },
       JobVerdict::BeyondRepair, JobVerdict::BeyondRepair},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    Files files{original_, vokFile_, parityFile_};
    test.damage(files);
    const JobAnswer verified = Run(files, JobKind::Verify);
    EXPECT_EQ(verified.verdict, test.verify) << verified.lastLine;
    const JobAnswer repaired = Run(files, JobKind::Repair);
    EXPECT_EQ(repaired.verdict, test.repair) << repaired.lastLine;
    if (repaired.verdict == JobVerdict::Intact) {
      EXPECT_TRUE(ReadWholeFile(dir_ / "out") == original_);
    }
    // A repair in place (a segment of a large file) gets as far, through a copy of the range.
    const JobAnswer inPlace = Run(files, JobKind::RepairInPlace);
    EXPECT_EQ(inPlace.verdict, test.repair) << inPlace.lastLine;
    if (inPlace.verdict == JobVerdict::Intact) {
      std::vector<RebuiltBlock> blocks;
      ASSERT_TRUE(ReadRebuiltBlocks(dir_ / "blocks", blocks));
      std::string patched = files.host;
      for (const RebuiltBlock& block : blocks) {
        patched.replace(static_cast<size_t>(block.offset), block.bytes.size(), block.bytes);
      }
      EXPECT_TRUE(patched == original_);
    }
    // The rounds between the layers and a check's trial leave nothing behind in the store.
    EXPECT_FALSE(FileExists(dir_ / "trial"));
    EXPECT_FALSE(FileExists(dir_ / "trial.round"));
    EXPECT_FALSE(FileExists(dir_ / "out.round"));
    EXPECT_FALSE(FileExists(dir_ / "blocks.whole"));
    EXPECT_FALSE(FileExists(dir_ / "blocks.whole.round"));
  }
}

// A detection does not judge damage, but an intact file beside damaged parity is no longer
// fully protected, which it must say.
TEST_F(ParityJobs, DetectionReportsDamagedParityBesideAnIntactFile) {
  Files files{original_, vokFile_, parityFile_};
  EXPECT_EQ(Run(files, JobKind::Detect).verdict, JobVerdict::Intact);
  files.parityFile[static_cast<size_t>(parity::ParityRecordsOffset(layout_)) + 7] ^= 1;
  EXPECT_EQ(Run(files, JobKind::Detect).verdict, JobVerdict::ProtectionDamaged);
  Burst(files.host, 1, 5000);
  EXPECT_EQ(Run(files, JobKind::Detect).verdict, JobVerdict::Damaged);
}

}  // namespace
