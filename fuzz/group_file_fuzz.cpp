// vok's reader of the tree layer's group files on any bytes: no crash, no hang, no read
// outside the file; what it accepts is a table a group file may hold, whose head encodes back
// to the same bytes, and whose parity reads back whole, each piece judged by its own
// checksum. The input is a list of edits (4 bytes of offset, 1 byte to XOR) of a true group
// file, so that mutations reach past its checksums; an input starting with '!' is taken as the
// group file itself.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "vok/ranges/group_code.h"
#include "vok/ranges/group_file.h"

namespace {

class MemoryFile final : public parity::Readable {
 public:
  explicit MemoryFile(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  int64_t ReadAt(int64_t offset, void* buffer, int64_t count) override {
    Require(offset >= 0 && count >= 0, "reads at sound positions");
    if (offset >= static_cast<int64_t>(bytes_.size())) return 0;
    count = std::min<int64_t>(count, static_cast<int64_t>(bytes_.size()) - offset);
    std::memcpy(buffer, bytes_.data() + offset, static_cast<size_t>(count));
    return count;
  }

 private:
  const std::vector<uint8_t>& bytes_;
};

std::vector<uint8_t> Content(size_t length, uint32_t state) {
  std::vector<uint8_t> bytes(length);
  for (auto& byte : bytes) {
    state = state * 1103515245 + 12345;
    byte = static_cast<uint8_t>(state >> 16);
  }
  return bytes;
}

// Emits the file of `table` with the parity `parity` (one vector per member, L bytes each).
std::vector<uint8_t> FileOf(const GroupTable& table, const std::vector<std::vector<uint8_t>>& parity) {
  std::vector<uint8_t> file;
  std::string error;
  const bool emitted = EmitGroupFile(
      table,
      [&](int64_t offset, std::span<const std::span<uint8_t>> members, std::string&) {
        for (size_t j = 0; j < members.size(); ++j) {
          std::copy_n(parity[j].begin() + static_cast<std::ptrdiff_t>(offset), members[j].size(), members[j].begin());
        }
        return true;
      },
      [&](std::span<const uint8_t> bytes) {
        file.insert(file.end(), bytes.begin(), bytes.end());
        return true;
      },
      error);
  Require(emitted, "a table that loaded can be written again");
  return file;
}

// A group of four slots (a current content, an empty slot, two kept ones) and two parity
// members: three pieces of parity, the last one short.
const std::vector<uint8_t>& TrueGroupFile() {
  static const std::vector<uint8_t> file = [] {
    const std::vector<std::vector<uint8_t>> contents = {Content(5000, 1), {}, Content(9000, 2), Content(13, 3)};
    const auto code = GroupCode::Make(4, 2);
    std::vector<std::vector<uint8_t>> parity(2, std::vector<uint8_t>(9000, 0));
    const std::vector<std::span<uint8_t>> windows = {parity[0], parity[1]};
    GroupTable table;
    table.parityMembers = 2;
    for (size_t slot = 0; slot < contents.size(); ++slot) {
      Require(code->Add(static_cast<uint32_t>(slot), contents[slot], windows) == GroupStatus::kDone, "the code adds");
      GroupSlot entry;
      if (!contents[slot].empty()) {
        entry.state = slot == 0 ? SlotState::kCurrent : SlotState::kKept;
        entry.length = static_cast<int64_t>(contents[slot].size());
        entry.digest.fill(static_cast<uint8_t>(0x10 + slot));
      }
      table.slots.push_back(entry);
    }
    return FileOf(table, parity);
  }();
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> file;
  if (size > 0 && data[0] == '!') {
    file.assign(data + 1, data + size);
  } else {
    file = TrueGroupFile();
    for (size_t at = 0; at + 5 <= size; at += 5) {
      uint32_t offset;
      std::memcpy(&offset, data + at, 4);
      file[offset % file.size()] ^= data[at + 4];
    }
  }
  const bool untouched = file == TrueGroupFile();
  MemoryFile source(file);
  GroupTable table;
  std::string error;
  if (!LoadGroupHead(source, static_cast<int64_t>(file.size()), table, error)) {
    Require(!untouched, "the true group file loads");
    Require(!error.empty(), "a refusal says why");
    return 0;
  }
  Require(GroupTableProblem(table).empty(), "what loads is a table that may be written");
  Require(GroupFileSize(table) == static_cast<int64_t>(file.size()), "the table makes the file's size");
  const std::vector<uint8_t> head = EncodeGroupHead(table);
  Require(std::equal(head.begin(), head.end(), file.begin()), "the head encodes back to its bytes");
  // The whole parity, in windows of three pieces: each piece that passes its checksum is the
  // one the file holds, so that writing it again gives the same bytes.
  const int64_t length = table.ParityLength();
  std::vector<std::vector<uint8_t>> parity(table.parityMembers, std::vector<uint8_t>(static_cast<size_t>(length)));
  bool allSound = true;
  for (int64_t offset = 0; offset < length; offset += 3 * kGroupPieceSize) {
    const auto window = static_cast<size_t>(std::min<int64_t>(3 * kGroupPieceSize, length - offset));
    std::vector<std::span<uint8_t>> members;
    for (auto& member : parity) members.emplace_back(member.data() + offset, window);
    std::vector<bool> sound;
    Require(ReadParityWindow(source, table, offset, members, sound, error), "the parity of a loaded file reads");
    allSound = allSound && std::all_of(sound.begin(), sound.end(), [](bool s) { return s; });
  }
  if (untouched) Require(allSound, "the true group file's parity is sound");
  if (allSound) Require(FileOf(table, parity) == file, "a sound group file is written back to the same bytes");
  return 0;
}
