// The engine as its callers see it: runs on sources and sinks in memory, their outcomes as
// values, and runs side by side on threads that share nothing.

#include "engine/engine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/memory_files.h"

namespace {

using engine::ErrorKind;
using engine::Mode;
using engine::Verdict;

std::vector<uint8_t> RandomBytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(size);
  for (auto& byte : bytes) byte = static_cast<uint8_t>(random());
  return bytes;
}

// A source whose reads fail from `failFrom` on, as a file on a failing disk.
class FailingSource final : public engine::ByteSource {
 public:
  FailingSource(const std::vector<uint8_t>& bytes, int64_t failFrom) : bytes_(bytes), failFrom_(failFrom) {}
  const char* Name() const override { return "failing"; }
  bool Open(std::string&) override { return true; }
  int64_t Size() override { return static_cast<int64_t>(bytes_.size()); }
  int64_t ReadAt(int64_t offset, void* buffer, int64_t count) override {
    if (offset + count > failFrom_) return -1;
    std::memcpy(buffer, bytes_.data() + offset, static_cast<size_t>(count));
    return count;
  }
  bool Close() override { return true; }

 private:
  const std::vector<uint8_t>& bytes_;
  int64_t failFrom_;
};

// A sink that refuses every write.
class FullDiskSink final : public engine::ByteSink {
 public:
  engine::SinkStatus Create() override { return {}; }
  bool WriteAt(int64_t, const void*, int64_t) override { return false; }
  int64_t ReadAt(int64_t, void*, int64_t) override { return -1; }
  int64_t Size() override { return 0; }
  engine::SinkStatus Commit() override { return {}; }
  void Discard() override { discarded = true; }
  bool discarded = false;
};

// A HostFile of one mode with its Vok file built in memory.
struct Protected {
  Mode mode;
  std::vector<uint8_t> host;
  std::vector<uint8_t> vokFile;

  Protected(Mode m, size_t size) : mode(m), host(RandomBytes(size, static_cast<unsigned>(size))) {
    engine::MemorySource source("host.bin", host);
    engine::MemorySink sink;
    engine::BuildRequest request{mode, &source, &sink, "host.bin"};
    const engine::RunOutcome built = engine::Build(request, {});
    EXPECT_EQ(built.verdict, Verdict::Built);
    vokFile = sink.bytes();
  }

  engine::RunOutcome Check(const std::vector<uint8_t>& hostNow, engine::MemorySink* output) const {
    engine::MemorySource hostSource("host.bin", hostNow);
    engine::MemorySource vokSource("host.vok", vokFile);
    engine::CheckRequest request{mode, &hostSource, &vokSource, output, false};
    return output != nullptr ? engine::Repair(request, {}) : engine::Verify(request, {});
  }
};

class EngineTest : public ::testing::TestWithParam<Mode> {};

INSTANTIATE_TEST_SUITE_P(BothModes, EngineTest, ::testing::Values(Mode::Mode12, Mode::Mode6),
                         [](const ::testing::TestParamInfo<Mode>& mode) { return mode.param == Mode::Mode12 ? "Mode12" : "Mode6"; });

// Verify and repair give their verdicts as values, with every damaged block where it lies.
TEST_P(EngineTest, VerdictsAndBlockReports) {
  const Protected file(GetParam(), 1'000'000);
  EXPECT_EQ(file.Check(file.host, nullptr).verdict, Verdict::Intact);

  std::vector<uint8_t> damaged = file.host;
  damaged[300'000] ^= 0x40;
  damaged[900'001] ^= 0x01;
  const engine::RunOutcome verified = file.Check(damaged, nullptr);
  EXPECT_EQ(verified.verdict, Verdict::Repaired);
  EXPECT_EQ(verified.exitCode, 2);
  EXPECT_FALSE(verified.hostFileMatched);
  ASSERT_EQ(verified.blocks.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const int64_t at = i == 0 ? 300'000 : 900'001;
    EXPECT_LE(verified.blocks[i].offset, at);
    EXPECT_GT(verified.blocks[i].offset + verified.blocks[i].length, at);
    EXPECT_STRNE(verified.blocks[i].rebuiltBy, "");
  }

  engine::MemorySink output;
  const engine::RunOutcome repaired = file.Check(damaged, &output);
  EXPECT_EQ(repaired.verdict, Verdict::Repaired);
  EXPECT_EQ(repaired.exitCode, 0);
  EXPECT_TRUE(output.committed());
  EXPECT_TRUE(output.bytes() == file.host);
}

// The outcome lists damaged blocks up to the caller's limit, a chunk whole or not at all; the
// rest are counted, so that a file damaged throughout costs no memory.
TEST_P(EngineTest, BlockReportsStopAtTheLimit) {
  const Protected file(GetParam(), 1'200'000);
  const bool twelve = GetParam() == Mode::Mode12;
  const size_t chunkSize = twelve ? 524'288 : 456'533;
  const size_t blocksPerChunk = twelve ? 4096 : 5929;
  std::vector<uint8_t> damaged = file.host;
  damaged[1000] ^= 1;
  damaged[50'000] ^= 1;
  damaged[chunkSize + 1000] ^= 1;
  engine::MemorySource host("host.bin", damaged);
  engine::MemorySource vok("host.vok", file.vokFile);
  engine::CheckRequest request{GetParam(), &host, &vok, nullptr, false};
  request.maxBlockReports = blocksPerChunk + 1;
  const engine::RunOutcome outcome = engine::Verify(request, {});
  EXPECT_EQ(outcome.verdict, Verdict::Repaired);
  EXPECT_EQ(outcome.blocksFound, 3);
  ASSERT_EQ(outcome.blocks.size(), 2u);
  EXPECT_EQ(outcome.blocks[1].chunk, 1u);
  EXPECT_EQ(outcome.blocksUnlisted, 1);
}

// Each way a run fails ends it with its kind of error, and an output it began is discarded.
TEST_P(EngineTest, FailuresAreTypedErrors) {
  const Protected file(GetParam(), 700'000);
  {
    std::vector<uint8_t> cut(file.vokFile.begin(), file.vokFile.begin() + 40);
    engine::MemorySource host("host.bin", file.host);
    engine::MemorySource vok("host.vok", cut);
    const engine::RunOutcome outcome = engine::Verify({GetParam(), &host, &vok, nullptr, false}, {});
    EXPECT_TRUE(outcome.ended);
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_EQ(outcome.error, ErrorKind::VokFileUnusable);
  }
  {
    FailingSource host(file.host, 600'000);
    engine::MemorySource vok("host.vok", file.vokFile);
    const engine::RunOutcome outcome = engine::Verify({GetParam(), &host, &vok, nullptr, false}, {});
    EXPECT_EQ(outcome.error, ErrorKind::HostUnreadable);
    EXPECT_EQ(outcome.errorText, "Buffer R/W error!");
  }
  {
    engine::MemorySource host("host.bin", file.host);
    engine::MemorySource vok("host.vok", file.vokFile);
    FullDiskSink output;
    const engine::RunOutcome outcome = engine::Repair({GetParam(), &host, &vok, &output, false}, {});
    EXPECT_EQ(outcome.error, ErrorKind::OutputFailed);
    EXPECT_TRUE(output.discarded);
  }
  {
    const std::vector<uint8_t> tiny(10, 'x');
    engine::MemorySource host("tiny", tiny);
    engine::MemorySink vok;
    const engine::RunOutcome outcome = engine::Build({GetParam(), &host, &vok, "tiny"}, {});
    EXPECT_EQ(outcome.error, ErrorKind::TooSmall);
    EXPECT_FALSE(vok.committed());
  }
}

// Runs on threads at once share nothing: each gives what it gives alone.
TEST(EngineThreads, RunsSideBySideShareNothing) {
  const Protected twelve(Mode::Mode12, 1'500'000);
  const Protected six(Mode::Mode6, 1'400'000);
  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  for (size_t t = 0; t < failures.size(); ++t) {
    threads.emplace_back([&, t] {
      const Protected& file = t % 2 == 0 ? twelve : six;
      for (int round = 0; round < 4; ++round) {
        std::vector<uint8_t> damaged = file.host;
        damaged[(t * 7919 + static_cast<size_t>(round) * 104729) % damaged.size()] ^= 0x55;
        engine::MemorySink output;
        const engine::RunOutcome outcome = file.Check(damaged, &output);
        if (outcome.verdict != Verdict::Repaired || output.bytes() != file.host) ++failures[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (size_t t = 0; t < failures.size(); ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
