// The tree layer's groups: the code fed window by window (rebuilds of every set of lost
// members, joins, leaves and replacements against a fresh encode), the group file read back
// and refused when damaged, and the planner's two rules.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/core/little_endian.h"
#include "parity/parity_file.h"
#include "vok/ranges/group_code.h"
#include "vok/ranges/group_file.h"
#include "vok/ranges/group_plan.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The generator's sequence is fixed by the standard, so a seed gives the same bytes on every
// platform and a failure can be repeated. Two calls with one seed share their beginning, which is
// why the tests give different contents different seeds.
Bytes RandomBytes(size_t count, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes bytes(count);
  for (auto& byte : bytes) byte = static_cast<uint8_t>(random());
  return bytes;
}

// The bytes of `content` in [offset, offset + window), cut where the content ends.
std::span<const uint8_t> WindowOf(const Bytes& content, size_t offset, size_t window) {
  // subspan must not be asked to start past the end, so a content that has already ended gives an
  // empty window. For 10 bytes of content, offset 8 and window 5 give the last 2 bytes.
  if (offset >= content.size()) return {};
  return std::span<const uint8_t>(content).subspan(offset, std::min(window, content.size() - offset));
}

// This is also the length of the parity, as shorter contents count as padded with zeros. It is 0
// when every content is empty.
size_t LongestOf(const std::vector<Bytes>& contents) {
  size_t longest = 0;
  for (const Bytes& content : contents) longest = std::max(longest, content.size());
  return longest;
}

// The spans point into the parity itself, so they are lost once a member is resized. Unlike
// WindowOf nothing is cut here: offset + window must lie within every member.
std::vector<std::span<uint8_t>> WindowsOf(std::vector<Bytes>& parity, size_t offset, size_t window) {
  std::vector<std::span<uint8_t>> windows;
  for (Bytes& member : parity) windows.emplace_back(member.data() + offset, window);
  return windows;
}

// The parity of `contents` (one per slot, empty for an empty slot), fed window by window.
std::vector<Bytes> FreshParity(const GroupCode& code, const std::vector<Bytes>& contents, size_t window) {
  const size_t length = LongestOf(contents);
  // The parity has to start as zeros, because Add works each content into what the windows already
  // hold.
  std::vector<Bytes> parity(code.parityMembers(), Bytes(length, 0));
  for (size_t offset = 0; offset < length; offset += window) {
    // The last window is cut to the end of the parity. With a length of 29 and a window of 7 the
    // spans are 7, 7, 7, 7 and 1.
    const size_t span = std::min(window, length - offset);
    const auto windows = WindowsOf(parity, offset, span);
    for (uint32_t slot = 0; slot < contents.size(); ++slot) {
      // A content shorter than the longest gives a short or empty window here, and Add must take
      // it as if zeros followed.
      EXPECT_EQ(code.Add(slot, WindowOf(contents[slot], offset, span), windows), GroupStatus::kDone);
    }
  }
  return parity;
}

// Every set of at most `m` members of `width`, by number.
std::vector<std::vector<uint32_t>> LostSets(uint32_t width, uint32_t m) {
  std::vector<std::vector<uint32_t>> sets;
  // Each bit of the mask stands for one member. Starting at 1 leaves out the empty set, and width
  // must stay below 32 for the shift. The widest case here has 8 members, so 255 masks are tried,
  // of which 92 have at most three bits set.
  for (uint32_t mask = 1; mask < (1u << width); ++mask) {
    std::vector<uint32_t> set;
    for (uint32_t member = 0; member < width; ++member) {
      if (mask & (1u << member)) set.push_back(member);
    }
    if (set.size() <= m) sets.push_back(set);
  }
  return sets;
}

// One shape of group with the window it is fed in. The windows are chosen to fall inside, on and
// across the bounds of pieces, and the lengths to end at odd places.
struct RebuildCase {
  const char* name;
  uint32_t m;
  std::vector<size_t> lengths;  // one per data slot; 0 leaves the slot empty
  size_t window;
};

TEST(GroupCode, RebuildsEverySetOfLostMembersWindowByWindow) {
  const RebuildCase cases[] = {
      {"odd lengths, a window of one byte", 2, {1, 13, 0, 29}, 1},
      {"odd lengths, a window of 7", 3, {4097, 1, 8191, 0, 5000}, 7},
      {"whole pieces, a window of a piece", 2, {4096, 12288, 8192}, 4096},
      {"a window across pieces", 3, {10000, 4095, 1, 12345, 9999}, 5000},
      {"one window for everything", 2, {3, 70000, 65537}, 1 << 17},
      {"a single slot", 1, {777}, 100},
  };
  for (const RebuildCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto k = static_cast<uint32_t>(c.lengths.size());
    const auto code = GroupCode::Make(k, c.m);
    ASSERT_TRUE(code);
    std::vector<Bytes> contents;
    // The seed moves with the slot, so two contents never start alike and a mix-up of slots shows.
    for (size_t slot = 0; slot < k; ++slot) contents.push_back(RandomBytes(c.lengths[slot], 7 + uint32_t(slot)));
    const std::vector<Bytes> parity = FreshParity(*code, contents, c.window);
    std::vector<Bytes> members = contents;
    // Members are numbered with the data slots first and the parity after them, so number k is the
    // first parity member. The lost sets and survivors() use the same numbering.
    members.insert(members.end(), parity.begin(), parity.end());
    const size_t length = LongestOf(contents);
    for (const std::vector<uint32_t>& lost : LostSets(k + c.m, c.m)) {
      GroupRebuild rebuild;
      // The plan depends only on which members are lost, so it is made once and then serves every
      // window.
      ASSERT_EQ(GroupRebuild::Plan(*code, lost, rebuild), GroupStatus::kDone);
      std::vector<Bytes> outputs(lost.size(), Bytes(length, 0));
      for (size_t offset = 0; offset < length; offset += c.window) {
        const size_t span = std::min(c.window, length - offset);
        std::vector<std::span<const uint8_t>> survivors;
        // The windows must be handed over in the order survivors() lists them; RebuildWindow gets
        // no member numbers to sort them by.
        for (const uint32_t member : rebuild.survivors()) survivors.push_back(WindowOf(members[member], offset, span));
        ASSERT_EQ(rebuild.RebuildWindow(survivors, WindowsOf(outputs, offset, span)), GroupStatus::kDone);
      }
      for (size_t i = 0; i < lost.size(); ++i) {
        Bytes expected = members[lost[i]];
        expected.resize(length, 0);  // a shorter member comes back padded with zeros
        // The comparison covers lost parity members as well as lost contents, since both are in
        // members.
        ASSERT_EQ(outputs[i], expected) << "member " << lost[i] << " of " << lost.size() << " lost";
      }
    }
  }
}

TEST(GroupCode, RefusesWhatItCannotDo) {
  EXPECT_FALSE(GroupCode::Make(0, 2));
  EXPECT_FALSE(GroupCode::Make(8, 0));
  // Data slots and parity members together may be at most 255: 254 + 2 is one too many, while 253
  // + 2 below is just accepted.
  EXPECT_FALSE(GroupCode::Make(254, 2));
  // In 32 bits 2 + 0xFFFFFFFF wraps round to 1, which a check of the plain sum would let through.
  EXPECT_FALSE(GroupCode::Make(2, 0xFFFFFFFFu));
  EXPECT_TRUE(GroupCode::Make(253, 2));
  const auto code = GroupCode::Make(3, 2);
  std::vector<Bytes> parity(2, Bytes(10, 0));
  const Bytes content(11, 1);
  // With three data slots the valid numbers are 0 to 2, so 3 is the first one refused. Add takes
  // data slots only, though member 3 exists as parity.
  EXPECT_EQ(code->Add(3, WindowOf(content, 0, 10), WindowsOf(parity, 0, 10)), GroupStatus::kNoSuchSlot);
  // A content window may be shorter than the parity windows but not longer: here 11 bytes meet
  // windows of 10.
  EXPECT_EQ(code->Add(0, content, WindowsOf(parity, 0, 10)), GroupStatus::kWindowMismatch);
  // Now there is one parity window for a code of two members.
  parity.pop_back();
  EXPECT_EQ(code->Add(0, WindowOf(content, 0, 10), WindowsOf(parity, 0, 10)), GroupStatus::kWindowMismatch);
  GroupRebuild rebuild;
  // Three lost members are more than two parity members can bring back, even though each number is
  // valid by itself.
  EXPECT_EQ(GroupRebuild::Plan(*code, {0, 1, 2}, rebuild), GroupStatus::kTooManyLost);
  EXPECT_EQ(GroupRebuild::Plan(*code, {1, 1}, rebuild), GroupStatus::kLostTwice);
  // The group has 3 + 2 members, numbered 0 to 4. Parity members may be named as lost, so 5 is the
  // first number that does not exist.
  EXPECT_EQ(GroupRebuild::Plan(*code, {5}, rebuild), GroupStatus::kNoSuchSlot);
  // None of the plans above succeeded, so this rebuild has nothing to work from and must say so
  // rather than accept the empty lists.
  EXPECT_EQ(rebuild.RebuildWindow({}, {}), GroupStatus::kBadShape);
}

// Applies `before` -> `after` at `slot` of the parity, window by window, growing the parity
// first where the new content is the longest.
void ReplaceContent(const GroupCode& code, uint32_t slot, const Bytes& before, const Bytes& after,
                    std::vector<Bytes>& parity, size_t window) {
  // The parity only grows here. Zeros are the right filling, because up to now every content
  // counted as zeros past its end. Cutting it after the longest content has left is up to the
  // caller.
  const size_t length = std::max(parity.front().size(), after.size());
  for (Bytes& member : parity) member.resize(length, 0);
  for (size_t offset = 0; offset < length; offset += window) {
    const size_t span = std::min(window, length - offset);
    // The two windows are cut separately, so either may be short or empty: an empty before makes
    // this a join, an empty after a leave.
    ASSERT_EQ(code.Replace(slot, WindowOf(before, offset, span), WindowOf(after, offset, span),
                           WindowsOf(parity, offset, span)),
              GroupStatus::kDone);
  }
}

TEST(GroupCode, JoinsLeavesAndReplacementsGiveTheParityOfAFreshEncode) {
  const auto code = GroupCode::Make(4, 3);
  const size_t window = 1000;
  // Slot 1 is the longest by far, so its leaving shortens the parity, and slot 2 is empty, so that
  // something can join it.
  std::vector<Bytes> contents = {RandomBytes(5000, 1), RandomBytes(12001, 2), {}, RandomBytes(300, 3)};
  std::vector<Bytes> parity = FreshParity(*code, contents, window);
  struct Step {
    const char* name;
    uint32_t slot;
    Bytes after;
  };
  // The steps build on one another. The longest content, and with it the parity, goes from 12001
  // bytes to 12001, 7777, 20000, 7777 and 7777.
  const Step steps[] = {
      {"a content joins an empty slot", 2, RandomBytes(7777, 4)},
      {"the longest content leaves", 1, {}},
      {"a content grows past the longest", 3, RandomBytes(20000, 5)},
      {"a content shrinks", 3, RandomBytes(10, 6)},
      {"a content is replaced by one of its length", 0, RandomBytes(5000, 7)},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // The old content is still needed for this call, so the list is brought up to date only
    // afterwards.
    ReplaceContent(*code, step.slot, contents[step.slot], step.after, parity, window);
    contents[step.slot] = step.after;
    // Past the longest content left the parity is zeros, and the file keeps only L bytes.
    const size_t length = LongestOf(contents);
    for (Bytes& member : parity) {
      ASSERT_TRUE(std::all_of(member.begin() + long(length), member.end(), [](uint8_t b) { return b == 0; }));
      // Cut to the new length, so that the parity has the size of a fresh one and the next step
      // starts from the right length.
      member.resize(length);
    }
    // The fresh encode uses windows of 4096 where the changes used 1000, so this also shows that
    // the window size leaves no mark on the result.
    ASSERT_EQ(parity, FreshParity(*code, contents, 4096));
  }
  // Joining an empty slot through Add, and leaving it through the same Add, window by window.
  const Bytes joined = RandomBytes(3000, 8);
  // Slot 1 has been empty since the longest content left, and the parity is 7777 bytes long, so
  // 3000 bytes fit without growing it.
  const std::vector<Bytes> before = parity;
  const size_t length = parity.front().size();
  // The first pass adds the content and the second takes it out again, because adding the same
  // bytes twice to the same slot cancels out.
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t offset = 0; offset < joined.size(); offset += 999) {
      // The content is fed at 0, 999, 1998 and 2997. The last time only 3 bytes of it meet a
      // parity window of 999.
      const auto windows = WindowsOf(parity, offset, std::min<size_t>(999, length - offset));
      ASSERT_EQ(code->Add(1, WindowOf(joined, offset, 999), windows), GroupStatus::kDone);
    }
    // Without this check an Add that changed nothing would pass the comparison at the end.
    if (pass == 0) {
      EXPECT_NE(parity, before);
    }
  }
  EXPECT_EQ(parity, before);
}

// A parity file in memory.
class MemoryFile final : public parity::Readable {
 public:
  // The bytes are held by reference, so they must outlive this object, and a temporary must not be
  // passed.
  explicit MemoryFile(const Bytes& bytes) : bytes_(bytes) {}
  int64_t ReadAt(int64_t offset, void* buffer, int64_t count) override {
    // A negative offset or count is an error, -1; a read at or past the end gives 0; one that runs
    // over the end gives the bytes there are. Reading 10 bytes at 95 of 100 returns 5.
    if (offset < 0 || count < 0) return -1;
    if (offset >= static_cast<int64_t>(bytes_.size())) return 0;
    count = std::min<int64_t>(count, static_cast<int64_t>(bytes_.size()) - offset);
    std::memcpy(buffer, bytes_.data() + offset, static_cast<size_t>(count));
    return count;
  }

 private:
  const Bytes& bytes_;
};

GroupSlot SlotOf(SlotState state, const Bytes& content, uint8_t mark) {
  GroupSlot slot;
  slot.state = state;
  slot.length = static_cast<int64_t>(content.size());
  // The digest is a filler and not that of the content, which is used for its length alone.
  // Different marks let a test tell slots apart.
  slot.digest.fill(mark);
  return slot;
}

// A group of three slots (a current content, an empty slot, a kept one) and two parity
// members, with its parity and its file.
struct SampleGroup {
  // The longest content gives a parity of 300000 bytes. In pieces of 4096 that is 73 full ones and
  // a last one of 992 bytes, numbered 73, on which several tests below rely.
  std::vector<Bytes> contents = {RandomBytes(9000, 11), {}, RandomBytes(300000, 12)};
  GroupTable table;
  std::vector<Bytes> parity;
  Bytes file;

  SampleGroup() {
    const auto code = GroupCode::Make(3, 2);
    table.parityMembers = 2;
    table.slots = {SlotOf(SlotState::kCurrent, contents[0], 0xA1), GroupSlot{},
                   SlotOf(SlotState::kKept, contents[2], 0xC3)};
    // The parity has to be ready before the file is emitted, because ParityFill copies from it
    // during that call.
    parity = FreshParity(*code, contents, 65536);
    std::string error;
    EXPECT_TRUE(EmitGroupFile(table, ParityFill(), ToFile(), error)) << error;
  }
  // The function returned refers to this group, so it may be used only while the group lives.
  ParityWindowFill ParityFill() const {
    return [this](int64_t offset, std::span<const std::span<uint8_t>> members, std::string&) {
      for (size_t j = 0; j < members.size(); ++j) {
        // There is one window per parity member, all starting at the same offset, and the window's
        // own size says how much to copy. That leaves the size of the windows to the caller.
        std::copy_n(parity[j].begin() + static_cast<std::ptrdiff_t>(offset), members[j].size(), members[j].begin());
      }
      return true;
    };
  }
  GroupFileSink ToFile() {
    return [this](std::span<const uint8_t> bytes) {
      // The file comes in order, one stretch after another, so appending is enough. The sink
      // writes into this group and must not outlive it.
      file.insert(file.end(), bytes.begin(), bytes.end());
      return true;
    };
  }
};

// Reads the whole parity back in windows of `pieces` pieces; the pieces that failed their checks
// as (member, piece).
std::set<std::pair<size_t, int64_t>> ReadBack(const Bytes& file, const GroupTable& table, int64_t pieces,
                                              std::vector<Bytes>& parity) {
  MemoryFile source(file);
  const int64_t length = table.ParityLength();
  // What the caller had in parity is replaced, so one vector can be reused between calls.
  parity.assign(table.parityMembers, Bytes(static_cast<size_t>(length)));
  std::set<std::pair<size_t, int64_t>> failed;
  for (int64_t offset = 0; offset < length; offset += pieces * kGroupPieceSize) {
    const auto window = static_cast<size_t>(std::min(pieces * kGroupPieceSize, length - offset));
    std::vector<bool> sound;
    std::string error;
    EXPECT_TRUE(ReadParityWindow(source, table, offset, WindowsOf(parity, size_t(offset), window), sound, error))
        << error;
    // The flags come member by member, each with count pieces. With windows of 8 pieces the last
    // one starts at piece 72 and holds two, so count is 2 and flag 3 means member 1, piece 73.
    const size_t count = sound.size() / table.parityMembers;
    for (size_t i = 0; i < sound.size(); ++i) {
      if (!sound[i]) failed.insert({i / count, offset / kGroupPieceSize + int64_t(i % count)});
    }
  }
  return failed;
}

TEST(GroupFile, RoundTripsItsTableAndParityInAnyWindow) {
  const SampleGroup group;
  // The size worked out from the table alone must match what was written, since the reader uses it
  // to spot a file cut short or grown.
  ASSERT_EQ(static_cast<int64_t>(group.file.size()), GroupFileSize(group.table));
  MemoryFile source(group.file);
  GroupTable read;
  std::string error;
  ASSERT_TRUE(LoadGroupHead(source, static_cast<int64_t>(group.file.size()), read, error)) << error;
  EXPECT_EQ(read, group.table);
  // One piece at a time, five at a time with a last window of four, and a window larger than the
  // whole parity of 74 pieces.
  for (const int64_t pieces : {int64_t{1}, int64_t{5}, int64_t{1000}}) {
    std::vector<Bytes> parity;
    EXPECT_TRUE(ReadBack(group.file, read, pieces, parity).empty());
    EXPECT_EQ(parity, group.parity);
  }
  // A rotted parity byte costs that piece of that member alone.
  Bytes rotted = group.file;
  // A single bit is flipped in the record of the last, short piece of the second parity member.
  // ReadBack still expects the read itself to succeed: damage is told through the flags and not as
  // a failure.
  rotted[static_cast<size_t>(GroupRecordOffset(group.table, 73, 1)) + 100] ^= 0x10;
  std::vector<Bytes> parity;
  const std::set<std::pair<size_t, int64_t>> only = {{1, 73}};
  EXPECT_EQ(ReadBack(rotted, group.table, 8, parity), only);
  // Windows that do not fit the group are refused, not read.
  std::vector<Bytes> scratch(2, Bytes(4096));
  std::vector<bool> sound;
  // Refused since a window has to start where a piece starts.
  EXPECT_FALSE(ReadParityWindow(source, read, 100, WindowsOf(scratch, 0, 4096), sound, error));
  // The start is right, but the last piece has only 992 bytes and a window of 4096 would run past
  // the end of the parity.
  EXPECT_FALSE(ReadParityWindow(source, read, 73 * 4096, WindowsOf(scratch, 0, 4096), sound, error));
  // A window that stops inside a piece is allowed only at the end of the parity, and 4000 bytes
  // from 0 do not reach it.
  EXPECT_FALSE(ReadParityWindow(source, read, 0, WindowsOf(scratch, 0, 4000), sound, error));
}

TEST(GroupFile, AnEmptyGroupHasNoParityRecords) {
  GroupTable table;
  table.parityMembers = 3;
  // The new slots are in their default state, which is empty, so the longest content and the
  // parity have length 0.
  table.slots.resize(8);
  Bytes file;
  std::string error;
  // The fill always fails. The write can succeed only if it never asks for parity, which is the
  // point of this case.
  ASSERT_TRUE(EmitGroupFile(
      table, [](int64_t, std::span<const std::span<uint8_t>>, std::string&) { return false; },
      [&](std::span<const uint8_t> bytes) {
        file.insert(file.end(), bytes.begin(), bytes.end());
        return true;
      },
      error));
  // The head is still written in full, slot table included, so the shape of the group survives
  // without any content.
  EXPECT_EQ(file.size(), GroupHeadSize(8));
  MemoryFile source(file);
  GroupTable read;
  EXPECT_TRUE(LoadGroupHead(source, static_cast<int64_t>(file.size()), read, error)) << error;
  EXPECT_EQ(read, table);
}

// The low half goes first, so the two 32-bit writes make one little-endian value of 64 bits.
void Put64At(Bytes& file, size_t at, uint64_t value) {
  Put32(file.data() + at, static_cast<uint32_t>(value));
  Put32(file.data() + at + 4, static_cast<uint32_t>(value >> 32));
}

TEST(GroupFile, TheReaderRefusesEveryKindOfDamage) {
  const SampleGroup group;
  // The head ends with a checksum of four bytes, which is why the reseal below works at head - 4.
  const size_t head = GroupHeadSize(3);
  const size_t slot2 = kGroupHeaderSize + 2 * kGroupSlotSize;
  struct Damage {
    const char* name;
    // A plain function pointer takes only lambdas without captures, so the offset of slot 2 is
    // passed in as an argument.
    void (*apply)(Bytes& file, size_t slot2);
    bool reseal;  // the checksum of the head made to fit again, so that the field itself is judged
    // A part of the message that must appear. It proves that the file was refused for this damage
    // and not for some other reason.
    const char* error;
  };
  // The cases without a reseal that name a field also fix the order of the checks: that field must
  // be judged before the checksum, which no longer fits. Those with a reseal reach the checks
  // behind it. The longest content has 300000 bytes, so 300001 is wrong by just one.
  const Damage damages[] = {
      {"another magic", [](Bytes& f, size_t) { f[3] = 'X'; }, false, "not a group file"},
      {"a later version", [](Bytes& f, size_t) { Put32(f.data() + 8, 2); }, false, "version 2"},
      {"no data slots", [](Bytes& f, size_t) { Put32(f.data() + 12, 0); }, false, "0 data slots"},
      {"no parity members", [](Bytes& f, size_t) { Put32(f.data() + 16, 0); }, false, "0 parity members"},
      {"k + m of 256", [](Bytes& f, size_t) { Put32(f.data() + 16, 253); }, false, "3 data slots and 253"},
      {"k that wraps k + m", [](Bytes& f, size_t) { Put32(f.data() + 12, 0xFFFFFFFF); }, false, "no code"},
      {"another piece size", [](Bytes& f, size_t) { Put32(f.data() + 20, 512); }, false, "piece size 512"},
      {"a length beyond 2^40", [](Bytes& f, size_t) { Put64At(f, 24, ~uint64_t{0}); }, false, "beyond 2^40"},
      {"a parity length not the longest", [](Bytes& f, size_t) { Put64At(f, 24, 300001); }, true, "not the longest"},
      {"more slots than the head holds", [](Bytes& f, size_t) { Put32(f.data() + 12, 200); }, false, "checksum"},
      {"a flipped digest bit", [](Bytes& f, size_t s) { f[s + 20] ^= 1; }, false, "checksum"},
      {"a flipped checksum bit", [](Bytes& f, size_t) { f[GroupHeadSize(3) - 1] ^= 0x80; }, false, "checksum"},
      {"an unknown slot state", [](Bytes& f, size_t s) { f[s] = 3; }, true, "slot 2: unknown state"},
      {"a reserved byte set", [](Bytes& f, size_t s) { f[s + 5] = 1; }, true, "slot 2: reserved"},
      {"an empty slot with a length", [](Bytes& f, size_t) { f[kGroupHeaderSize + kGroupSlotSize + 8] = 1; }, true,
       "slot 1: an empty slot"},
      {"an empty slot with a digest", [](Bytes& f, size_t) { f[kGroupHeaderSize + kGroupSlotSize + 31] = 1; }, true,
       "slot 1: an empty slot"},
      {"a slot length beyond 2^40", [](Bytes& f, size_t s) { Put64At(f, s + 8, uint64_t{1} << 41); }, true,
       "slot 2: length out of bounds"},
      {"a slot longer than the parity", [](Bytes& f, size_t) { Put64At(f, kGroupHeaderSize + 8, 300001); }, true,
       "not the longest"},
      {"a byte cut off the end", [](Bytes& f, size_t) { f.pop_back(); }, false, "its table makes"},
      {"a byte added at the end", [](Bytes& f, size_t) { f.push_back(0); }, false, "its table makes"},
      {"cut inside the slot table", [](Bytes& f, size_t s) { f.resize(s + 3); }, false, "shorter than its slot table"},
      {"cut inside the header", [](Bytes& f, size_t) { f.resize(20); }, false, "shorter than its header"},
      {"nothing at all", [](Bytes& f, size_t) { f.clear(); }, false, "shorter than its header"},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    Bytes file = group.file;
    damage.apply(file, slot2);
    // The checksum covers all of the head before it, so it has to be computed after the damage is
    // done.
    if (damage.reseal) Put32(file.data() + head - 4, parity::Crc32c(file.data(), head - 4));
    MemoryFile source(file);
    GroupTable read;
    std::string error;
    // The size given is that of the damaged file, so the cases that cut or add bytes are seen
    // through it.
    EXPECT_FALSE(LoadGroupHead(source, static_cast<int64_t>(file.size()), read, error));
    EXPECT_NE(error.find(damage.error), std::string::npos) << error;
  }
}

TEST(GroupFile, AWriteReplacesTheOldVersionOrLeavesItWhole) {
  // The random number keeps runs at the same time out of each other's folder.
  const auto folder = std::filesystem::temp_directory_path() /
                      ("vok-groups-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(folder);
  const std::string target = (folder / "g.grp").string();
  const std::string temporary = (folder / "g.grp.new").string();
  const SampleGroup group;
  // The stream is a temporary and closes at the end of this statement, so the leftover is on disk
  // before the write starts. It must be overwritten and must not block the write.
  std::ofstream(temporary) << "left by a killed run";
  std::string error;
  ASSERT_TRUE(WriteGroupFile(temporary, target, group.table, group.ParityFill(), error)) << error;
  // The target is read anew at each call, so the same check serves after the good write and after
  // the failed one.
  const auto fileBytes = [&] {
    std::ifstream in(target, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(fileBytes(), group.file);
  EXPECT_FALSE(std::filesystem::exists(temporary));
  // A fill that fails halfway leaves the old version, and no temporary.
  GroupTable grown = group.table;
  // A content of 500000 bytes in the empty slot makes the parity longer, so the write has to go on
  // past the point where the fill gives up.
  grown.slots[1] = SlotOf(SlotState::kCurrent, Bytes(500000), 0x55);
  const auto failing = [](int64_t offset, std::span<const std::span<uint8_t>>, std::string& why) {
    why = "the content could not be read";
    // Windows that start before 262144 succeed and the first one at or after it fails, so part of
    // the new file has been produced by then.
    return offset < 4 * 65536;
  };
  EXPECT_FALSE(WriteGroupFile(temporary, target, grown, failing, error));
  // The reason given by the fill must reach the caller unchanged.
  EXPECT_EQ(error, "the content could not be read");
  EXPECT_EQ(fileBytes(), group.file);
  EXPECT_FALSE(std::filesystem::exists(temporary));
  std::filesystem::remove_all(folder);
}

// `prefix` and the number: GCC 12 warns falsely of overlapping copies in `"p" + to_string(i)`.
std::string Named(const char* prefix, int number) {
  std::string name(prefix);
  name.append(std::to_string(number));
  return name;
}

// Members are indexes into the very list the plan was made from, so that list must be passed here.
// Sorted paths make groups comparable between lists in different orders.
std::vector<std::string> PathsOf(const std::vector<GroupCandidate>& candidates, const PlannedGroup& group) {
  std::vector<std::string> paths;
  for (const size_t index : group.members) paths.push_back(candidates[index].path);
  std::sort(paths.begin(), paths.end());
  return paths;
}

TEST(GroupPlan, KeepsFoldersApartWhereTheTreeAllows) {
  // In order of size, each folder's two files come together: a plain cut would pair them.
  std::vector<GroupCandidate> candidates;
  for (int i = 0; i < 8; ++i) {
    // Files 0 and 1 go to folder a, 2 and 3 to b, and so on, with sizes rising by one from 1000 to
    // 1007.
    const std::string folder(1, char('a' + i / 2));
    candidates.push_back({folder + Named("/", i), folder, 1000 + i});
  }
  const auto groups = PlanGroups(candidates, 2);
  ASSERT_EQ(groups.size(), 4u);
  for (const PlannedGroup& group : groups) {
    ASSERT_EQ(group.members.size(), 2u);
    EXPECT_NE(candidates[group.members[0]].folder, candidates[group.members[1]].folder);
    // Neighbours in size: a and b's files pair, c and d's.
    EXPECT_EQ(std::abs(candidates[group.members[0]].size - candidates[group.members[1]].size), 2);
  }
  // Two folders for groups of three: each group takes what it must from one, no more, and the
  // groups stay full.
  std::vector<GroupCandidate> two;
  // The three smallest files are in x and the three largest in y, so a cut by size alone would
  // give one group all of x and the other all of y.
  for (int i = 0; i < 6; ++i) two.push_back({Named("f", i), i < 3 ? "x" : "y", 10 * i});
  for (const PlannedGroup& group : PlanGroups(two, 3)) {
    ASSERT_EQ(group.members.size(), 3u);
    const auto fromX = std::count_if(group.members.begin(), group.members.end(),
                                     [&](size_t index) { return two[index].folder == "x"; });
    // Three files from each folder over two full groups of three can only be split as 1 and 2. A
    // count of 0 or 3 would mean that a group took a whole folder.
    EXPECT_TRUE(fromX == 1 || fromX == 2);
  }
}

// Folders of many files of one size, as a tree of small records has them: the groups still fill,
// each taking one member of a folder.
TEST(GroupPlan, FillsGroupsFromFoldersOfManyAlikeFiles) {
  std::vector<GroupCandidate> candidates;
  for (int folder = 0; folder < 40; ++folder) {
    for (int i = 0; i < 50; ++i) candidates.push_back({Named("d", folder) + Named("/f", i), Named("d", folder), 12});
  }
  const auto groups = PlanGroups(candidates, 32);
  // There are 2000 files, so groups of 32 need at least 63. Four more are allowed for groups that
  // cannot be filled without taking a folder twice, which makes the limit 67.
  EXPECT_LE(groups.size(), (candidates.size() + 31) / 32 + 4);
  for (const PlannedGroup& group : groups) {
    std::set<std::string> folders;
    for (const size_t index : group.members) folders.insert(candidates[index].folder);
    // The set drops repeats, so equal counts mean that no folder gave two members.
    EXPECT_EQ(folders.size(), group.members.size());
  }
}

TEST(GroupPlan, GroupsNeighboursInSizeWhateverTheOrderGiven) {
  std::vector<GroupCandidate> candidates;
  std::mt19937 random(3);
  for (int i = 0; i < 40; ++i) {
    // Each of the ten folders gets four files, with sizes spread by a generator of fixed seed, so
    // every run plans the same candidates.
    candidates.push_back({Named("p", i), Named("d", i % 10), int64_t(random() % 100000)});
  }
  const auto groups = PlanGroups(candidates, 4);
  // With ten folders and groups of four, no group needs a folder twice.
  for (const PlannedGroup& group : groups) {
    std::set<std::string> folders;
    for (const size_t index : group.members) folders.insert(candidates[index].folder);
    EXPECT_EQ(folders.size(), group.members.size());
  }
  // Padding close to that of the plain cut in order of size, which ignores folders.
  std::vector<size_t> order(candidates.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return candidates[a].size < candidates[b].size; });
  std::vector<PlannedGroup> cut(10);
  // Forty files in fours make exactly the ten groups set up above.
  for (size_t i = 0; i < order.size(); ++i) cut[i / 4].members.push_back(order[i]);
  const PlanPadding planned = PaddingOf(candidates, groups);
  const PlanPadding plain = PaddingOf(candidates, cut);
  // Both plans must hold every candidate once, so the content adds up to the same. A lost or
  // doubled file with any bytes in it would show here.
  EXPECT_EQ(planned.contentBytes, plain.contentBytes);
  // Keeping folders apart may cost some padding, but no more than twice that of the plain cut.
  EXPECT_LE(planned.paddingBytes, 2 * plain.paddingBytes) << planned.paddingBytes << " against " << plain.paddingBytes;
  // The same groups, by path, from the candidates in another order.
  std::vector<GroupCandidate> shuffled = candidates;
  std::shuffle(shuffled.begin(), shuffled.end(), random);
  const auto again = PlanGroups(shuffled, 4);
  ASSERT_EQ(again.size(), groups.size());
  // Groups are compared number by number, so the order of the groups must not depend on the order
  // of the candidates either. Each list is paired with its own plan, because the indexes mean
  // nothing in the other.
  for (size_t g = 0; g < groups.size(); ++g) EXPECT_EQ(PathsOf(shuffled, again[g]), PathsOf(candidates, groups[g]));
}

}  // namespace
