// vok end to end: files over 2 GiB - 1 bytes, protected, checked and repaired in segments,
// and the segment plan and range builds below them.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "tool_runner.h"
#include "vok/ranges/job_runner.h"
#include "vok/ranges/segments.h"
#include "vok_e2e_support.h"

namespace {

// Segments are whole chunks of their mode, consecutive, at most 1 GiB, as equal as the
// chunks allow; only the last may end inside a chunk, and a file that fits one Vok file has none.
TEST(VokSegments, PlanCutsWholeChunksAsEqualAsTheyMayBe) {
  constexpr int64_t kGiB = int64_t{1} << 30;
  struct Case {
    int64_t size;
    int mode;
    size_t count;
  };
  const Case cases[] = {
      {2 * kGiB - 1, 12, 0},       {2 * kGiB, 12, 2},         {2 * kGiB + 1, 12, 3}, {3 * kGiB - 7, 12, 3},
      {6 * kGiB, 12, 6},           {6 * kGiB + 524287, 12, 7}, {2 * kGiB - 1, 6, 0},  {2 * kGiB, 6, 3},
      {2 * kGiB + 456533, 6, 3}, {6 * kGiB + 1, 6, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, mode " + std::to_string(c.mode));
    const int64_t chunk = c.mode == 6 ? 77 * 77 * 77 : 524288;
    const auto spans = PlanSegments(c.size, c.mode);
    ASSERT_EQ(spans.size(), c.count);
    if (spans.empty()) continue;
    int64_t next = 0;
    int64_t shortest = INT64_MAX;
    int64_t longest = 0;
    for (size_t i = 0; i < spans.size(); ++i) {
      EXPECT_EQ(spans[i].offset, next);
      EXPECT_LE(spans[i].length, kGiB);
      if (i + 1 < spans.size()) {
        EXPECT_EQ(spans[i].length % chunk, 0);
        shortest = std::min(shortest, spans[i].length);
      }
      longest = std::max(longest, spans[i].length);
      next += spans[i].length;
    }
    EXPECT_EQ(next, c.size);
    EXPECT_LE(longest - std::min(shortest, spans.back().length), chunk);
  }
}

// The jobs' range reader: a Vok file built of a range of a file equals the one the
// tool builds of the same bytes cut out into a file of their own (named as the segment, with
// the file's time), for ranges at and around chunk boundaries, in both modes.
TEST_F(VokTree, PosixSegmentRangeBuildsTheVokFileOfTheCutBytes) {
  const std::string bytes = RandomBytes(3 * 524288 + 7, 11);
  Write("host.bin", bytes);
  struct stat host;
  ASSERT_EQ(stat(At("host.bin").c_str(), &host), 0);
  for (const int mode : {12, 6}) {
    const int64_t chunk = mode == 12 ? 524288 : 77 * 77 * 77;
    const std::vector<std::pair<int64_t, int64_t>> ranges = {
        {0, chunk}, {chunk, 2 * chunk}, {chunk, static_cast<int64_t>(bytes.size()) - chunk}, {2 * chunk, chunk + 1},
        {0, static_cast<int64_t>(bytes.size())}};
    for (const auto& [offset, length] : ranges) {
      SCOPED_TRACE("mode " + std::to_string(mode) + ", range " + std::to_string(offset) + "+" + std::to_string(length));
      JobRequest job;
      job.kind = JobKind::Build;
      job.mode = mode;
      job.path = "host.bin";
      job.output = "ranged.vok";
      job.offset = offset;
      job.length = length;
      job.segmentName = "host.bin#2/3";
      const JobAnswer answer = RunJob(job, tree_.path(), {});
      ASSERT_EQ(answer.verdict, JobVerdict::Intact) << answer.lastLine;
      // The same bytes by hand: a file "3" in a folder "host.bin#2", so that the name the
      // tool stores is the segment's.
      fs::create_directories(At("host.bin#2"));
      Write("host.bin#2/3", bytes.substr(static_cast<size_t>(offset), static_cast<size_t>(length)));
      const timespec times[2] = {host.st_atim, host.st_mtim};
      ASSERT_EQ(utimensat(AT_FDCWD, At("host.bin#2/3").c_str(), times, 0), 0);
      const ToolRun byHand = RunTool(mode == 12 ? VOK32W_PATH : VOK32WO_PATH, {"B", "host.bin#2/3", "cut.vok"},
                                     tree_.path(), "");
      ASSERT_EQ(byHand.exitCode, 0) << byHand.output;
      EXPECT_TRUE(ReadWholeFile(At("ranged.vok")) == ReadWholeFile(At("cut.vok")));
      fs::remove(At("ranged.vok"));
      fs::remove(At("cut.vok"));
    }
  }
}

// Protected in segments, listed by status without a group (counted too large for one); rot in
// two segments is repaired in place with the file's identity, time and mode kept and nothing
// left in the store's temporaries.
TEST_F(VokLargeFile, RotInTwoSegmentsIsRepairedInPlace) {
  ProtectAll();
  const JsonReport status = VokJson({"status", "huge.bin"}, 0);
  const auto listed = status.files.at("huge.bin");
  ASSERT_EQ(listed["segments"].size(), 3u) << listed.dump();
  EXPECT_FALSE(listed.contains("group")) << listed.dump();
  EXPECT_EQ(status.summary["summary"]["too_large_to_restore"], 1);
  EXPECT_EQ(status.summary["summary"]["files_without_group"], 0);
  EXPECT_EQ(status.summary["summary"]["grouped_files"], 1);
  EXPECT_EQ(listed["segments"][1]["offset"], listed["segments"][0]["length"]);
  const std::string intact = Sample();
  struct stat before;
  ASSERT_EQ(stat(At("huge.bin").c_str(), &before), 0);
  RotAt(kFirstRot, std::string(200, 'Z'));
  RotAt(kThirdRot, "QQQQ");
  EXPECT_EQ(VokJson({"scrub"}, 2).StatusOf("huge.bin"), "damaged");
  EXPECT_EQ(VokJson({"repair"}, 0).StatusOf("huge.bin"), "repaired");
  EXPECT_TRUE(Sample() == intact);
  struct stat after;
  ASSERT_EQ(stat(At("huge.bin").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  // Windows keeps times in units of 100 ns.
  const long unit = kVokOfWindows ? 100 : 1;
  EXPECT_EQ(after.st_mtim.tv_nsec / unit, before.st_mtim.tv_nsec / unit);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_FALSE(FileExists(At(".vok/undo")));
  EXPECT_TRUE(fs::is_empty(At(".vok/tmp")));
  EXPECT_EQ(VokJson({"scrub"}, 0).StatusOf("huge.bin"), "intact");
}

// A repair killed after its journal, after each block, after the flush and after the time is
// given back: the next run (even status) finishes it and the file comes out exact. Killed and
// then changed (in the segment repaired or another), or replaced by another file of the same
// size, the file is not the one the journal was written for: it is left exactly as it is, its
// time is not set back, and the journal is kept aside in the store.
TEST_F(VokLargeFile, PosixKilledRepairIsFinishedOnlyOnTheFileItBeganOn) {
  ProtectAll();
  const std::string intact = Sample();
  for (const int step : {1, 2, 3, 4}) {
    SCOPED_TRACE("killed at step " + std::to_string(step));
    RotAt(kFirstRot, std::string(200, 'Z'));
    RotAt(kThirdRot, "QQQQ");
    const VokRun killed = Vok({"repair"}, {"VOK_TEST_STOP_REPAIR_AT=" + std::to_string(step)});
    EXPECT_EQ(killed.exitCode, 137) << killed.out << killed.err;
    EXPECT_TRUE(FileExists(At(".vok/undo")));
    const VokRun next = Vok({"status"});
    EXPECT_NE(next.err.find("finished the repair"), std::string::npos) << next.err;
    EXPECT_FALSE(FileExists(At(".vok/undo")));
    EXPECT_TRUE(Sample() == intact);
  }
  const std::map<std::string, std::function<void()>> changes = {
      {"edited in the segment repaired", [&] { RotAt(kFirstRot + 100000, "later"); }},
      {"edited in another segment", [&] { RotAt(kThirdRot, "an edit"); }},
      {"replaced by another file of its size", [&] {
         const int other = open(At("huge.other").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
         ASSERT_EQ(ftruncate(other, kSize), 0);
         close(other);
         fs::rename(At("huge.other"), At("huge.bin"));
       }}};
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    RotAt(kFirstRot, std::string(200, 'Z'));
    EXPECT_EQ(Vok({"repair"}, {"VOK_TEST_STOP_REPAIR_AT=2"}).exitCode, 137);
    change();
    const timespec later[2] = {{0, UTIME_OMIT}, {2000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, At("huge.bin").c_str(), later, 0), 0);
    const std::string beforeRecovery = Sample();
    const VokRun next = Vok({"status"});
    EXPECT_NE(next.err.find("was not finished"), std::string::npos) << next.err;
    EXPECT_NE(next.err.find(".vok/undo-kept/"), std::string::npos) << next.err;
    EXPECT_TRUE(Sample() == beforeRecovery);
    struct stat after;
    ASSERT_EQ(stat(At("huge.bin").c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, 2000000000);
    EXPECT_FALSE(FileExists(At(".vok/undo")));
    // Back to the protected bytes for the next case.
    fs::remove_all(At(".vok/undo-kept"));
    EXPECT_EQ(Vok({"protect", "--accept", "huge.bin"}).exitCode, 0);
  }
}

// One segment beyond repair beside a repairable one: the file is beyond repair and, like any
// such file, left exactly as it is (a repair of part of it would not make it intact, and the
// untouched bytes are what other means of recovery need).
TEST_F(VokLargeFile, BeyondRepairSegmentLeavesTheWholeFileUntouched) {
  ProtectAll();
  RotAt(kFirstRot, "ZZZZ");
  // Every block of rows of the third segment's chunks, beyond its Vok file, and half again
  // as long as the longest burst its parity rebuilds at the store's 3 % (23 MB).
  RotAt(kThirdRot - (kThirdRot % 524288), std::string(36 << 20, 'Q'));
  const std::string damaged = Sample();
  EXPECT_EQ(VokJson({"scrub"}, 3).StatusOf("huge.bin"), "beyond-repair");
  EXPECT_EQ(VokJson({"repair"}, 3).StatusOf("huge.bin"), "beyond-repair");
  EXPECT_TRUE(Sample() == damaged);
}

// Rot in one segment beside a damaged Vok file of another: the rot is repaired (the repaired
// bytes prove themselves by their digest), the file is reported with its protection damaged,
// and protect renews it.
TEST_F(VokLargeFile, RepairBesideADamagedVokFileOfAnotherSegment) {
  ProtectAll();
  const std::string intact = Sample();
  const auto listed = ParseJsonLines(Vok({"status", "--json", "huge.bin"}).out).files.at("huge.bin");
  const std::string vokFile = At(listed["segments"][1]["protection"].get<std::string>());
  const int file = open(vokFile.c_str(), O_RDWR);
  ASSERT_GE(file, 0);
  const off_t middle = lseek(file, 0, SEEK_END) / 2;
  char byte = 0;
  ASSERT_EQ(pread(file, &byte, 1, middle), 1);
  byte = static_cast<char>(~byte);
  ASSERT_EQ(pwrite(file, &byte, 1, middle), 1);
  close(file);
  RotAt(kFirstRot, std::string(200, 'Z'));
  EXPECT_EQ(VokJson({"repair"}, 4).StatusOf("huge.bin"), "protection-damaged");
  EXPECT_TRUE(Sample() == intact);
  VokJson({"protect"}, 0);
  EXPECT_EQ(VokJson({"scrub"}, 0).StatusOf("huge.bin"), "intact");
}

// A segment read while the file changes: the file is changed-during-check, never damaged.
TEST_F(VokLargeFile, ScrubOfAFileChangedDuringTheCheck) {
  ProtectAll();
  const VokRun run = Vok({"scrub", "--json"}, {"VOK_TEST_JOB_FAULT=touch:huge.bin"});
  EXPECT_EQ(run.exitCode, 4) << run.out << run.err;
  EXPECT_EQ(ParseJsonLines(run.out).StatusOf("huge.bin"), "changed-during-check");
}

}  // namespace
