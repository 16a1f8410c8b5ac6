/*
 * Lays out, checks, reads and writes the file of one group: a header, a slot table closed by a
 * CRC-32C, then the parity in pieces, each followed by its own checksum. Sizes and offsets derive
 * from the table, whose longest content is the parity length. Reading starts with LoadGroupHead,
 * since ReadParityWindow needs its table to find the records. For writing, EmitGroupFile streams
 * head and parity to a sink, asking a callback for each window of parity. WriteGroupFile runs it
 * into a temporary file, writes the head a second time and renames the result onto the target.
 */
#include "vok/ranges/group_file.h"

#include <algorithm>
#include <cstring>

#include "engine/core/little_endian.h"
#include "parity/parity_file.h"
#include "platform/atomic_replace.h"
#include "vok/file_ops.h"
#include "vok/ranges/group_code.h"

namespace {

constexpr char kMagic[8] = {'V', 'O', 'K', 'G', 'R', 'P', '1', '\n'};
constexpr uint32_t kVersion = 1;

// Reads exactly `count` bytes at `offset`.
bool ReadExactly(parity::Readable& file, int64_t offset, uint8_t* buffer, size_t count) {
  return file.ReadAt(offset, buffer, static_cast<int64_t>(count)) == static_cast<int64_t>(count);
}

std::string SlotProblem(const GroupSlot& slot, size_t index) {
  const std::string where = "slot " + std::to_string(index) + ": ";
  // DecodeSlot casts the state from a raw byte, so values outside the enum do reach this test.
  if (slot.state != SlotState::kEmpty && slot.state != SlotState::kCurrent && slot.state != SlotState::kKept) {
    return where + "unknown state";
  }
  if (slot.length < 0 || slot.length > kLongestGroupParity) return where + "length out of bounds";
  if (slot.state == SlotState::kEmpty) {
    const bool zeroDigest = std::all_of(slot.digest.begin(), slot.digest.end(), [](uint8_t b) { return b == 0; });
    if (slot.length != 0 || !zeroDigest) return where + "an empty slot with a length or digest";
  }
  return {};
}

// Puts the state at byte 0, the length at 8 and the digest at 16. Bytes 1 to 7 are not written
// here: they must already be zero, as in EncodeGroupHead's fresh buffer, or DecodeSlot refuses the
// slot.
void EncodeSlot(const GroupSlot& slot, uint8_t* at) {
  at[0] = static_cast<uint8_t>(slot.state);
  Put64(at + 8, static_cast<uint64_t>(slot.length));
  std::memcpy(at + 16, slot.digest.data(), 16);
}

// The slot at `at`; its problem, if any, in `error`.
GroupSlot DecodeSlot(const uint8_t* at, size_t index, std::string& error) {
  GroupSlot slot;
  slot.state = static_cast<SlotState>(at[0]);
  const uint64_t length = Get64(at + 8);
  // A length beyond the limit becomes -1, which SlotProblem refuses, so a value too large for
  // int64_t cannot pass as a plausible one.
  slot.length = length > uint64_t{kLongestGroupParity} ? -1 : static_cast<int64_t>(length);
  std::memcpy(slot.digest.data(), at + 16, 16);
  const bool reservedZero = std::all_of(at + 1, at + 8, [](uint8_t b) { return b == 0; });
  error = reservedZero ? SlotProblem(slot, index) : "slot " + std::to_string(index) + ": reserved bytes not zero";
  return slot;
}

// The shape in the 32 header bytes; false with `error` set when any field is out of bounds.
bool DecodeHeader(const uint8_t* bytes, uint32_t& dataSlots, uint32_t& parityMembers, uint64_t& parityLength,
                  std::string& error) {
  if (std::memcmp(bytes, kMagic, sizeof kMagic) != 0) {
    error = "not a group file";
  } else if (Get32(bytes + 8) != kVersion) {
    error = "group file version " + std::to_string(Get32(bytes + 8)) + ", this vok reads version 1";
  } else if (Get32(bytes + 20) != kGroupPieceSize) {
    error = "piece size " + std::to_string(Get32(bytes + 20)) + ", not 4096";
  } else if (!IsGroupShape(Get32(bytes + 12), Get32(bytes + 16))) {
    error = "a group of " + std::to_string(Get32(bytes + 12)) + " data slots and " + std::to_string(Get32(bytes + 16)) +
            " parity members, which no code of 255 members has";
  } else if (Get64(bytes + 24) > uint64_t{kLongestGroupParity}) {
    error = "parity length beyond 2^40 bytes";
  } else {
    dataSlots = Get32(bytes + 12);
    parityMembers = Get32(bytes + 16);
    parityLength = Get64(bytes + 24);
    return true;
  }
  return false;
}

}  // namespace

int64_t GroupTable::ParityLength() const {
  int64_t longest = 0;
  for (const GroupSlot& slot : slots) longest = std::max(longest, slot.length);
  return longest;
}

size_t GroupHeadSize(uint32_t dataSlots) { return kGroupHeaderSize + kGroupSlotSize * dataSlots + 4; }

// Rounds up: 4096 bytes make 1 piece, 4097 make 2, and 0 make none.
int64_t GroupParityPieces(int64_t parityLength) { return (parityLength + kGroupPieceSize - 1) / kGroupPieceSize; }

int64_t GroupFileSize(const GroupTable& table) {
  const int64_t length = table.ParityLength();
  // Each piece of each parity member carries 4 bytes of checksum. With 2 parity members and a
  // longest content of 5000 bytes, the parity takes 2 * (5000 + 4 * 2) = 10016 bytes after the
  // head.
  return static_cast<int64_t>(GroupHeadSize(table.dataSlots())) +
         int64_t{table.parityMembers} * (length + 4 * GroupParityPieces(length));
}

int64_t GroupRecordOffset(const GroupTable& table, int64_t piece, uint32_t member) {
  const int64_t length = table.ParityLength();
  // Every piece before the last is whole; the last is what is left of L.
  const int64_t pieceLength = std::min<int64_t>(kGroupPieceSize, length - piece * kGroupPieceSize);
  // Records go by piece, then by member. With 2 members and 5000 bytes of parity, piece 1 starts 2
  // * 4100 = 8200 bytes after the head, and member 1's record of it lies 904 + 4 = 908 bytes
  // further.
  return static_cast<int64_t>(GroupHeadSize(table.dataSlots())) +
         piece * int64_t{table.parityMembers} * (kGroupPieceSize + 4) + int64_t{member} * (pieceLength + 4);
}

std::string GroupTableProblem(const GroupTable& table) {
  if (!IsGroupShape(table.dataSlots(), table.parityMembers)) return "a group shape beyond 255 members";
  for (size_t i = 0; i < table.slots.size(); ++i) {
    std::string problem = SlotProblem(table.slots[i], i);
    if (!problem.empty()) return problem;
  }
  return {};
}

std::vector<uint8_t> EncodeGroupHead(const GroupTable& table) {
  std::vector<uint8_t> bytes(GroupHeadSize(table.dataSlots()), 0);
  std::memcpy(bytes.data(), kMagic, sizeof kMagic);
  Put32(bytes.data() + 8, kVersion);
  Put32(bytes.data() + 12, table.dataSlots());
  Put32(bytes.data() + 16, table.parityMembers);
  Put32(bytes.data() + 20, kGroupPieceSize);
  Put64(bytes.data() + 24, static_cast<uint64_t>(table.ParityLength()));
  for (size_t i = 0; i < table.slots.size(); ++i) {
    EncodeSlot(table.slots[i], bytes.data() + kGroupHeaderSize + i * kGroupSlotSize);
  }
  const size_t checked = bytes.size() - 4;
  Put32(bytes.data() + checked, parity::Crc32c(bytes.data(), checked));
  return bytes;
}

bool LoadGroupHead(parity::Readable& file, int64_t fileSize, GroupTable& table, std::string& error) {
  std::vector<uint8_t> head(kGroupHeaderSize);
  uint32_t dataSlots = 0;
  uint32_t parityMembers = 0;
  uint64_t parityLength = 0;
  if (fileSize < static_cast<int64_t>(kGroupHeaderSize) || !ReadExactly(file, 0, head.data(), head.size())) {
    error = "group file shorter than its header";
    return false;
  }
  // These fields are used before their checksum can be tested, because it lies behind the slot
  // table, whose size comes from dataSlots. The bounds checked here keep that size small whatever
  // the bytes say: at most 254 slots.
  if (!DecodeHeader(head.data(), dataSlots, parityMembers, parityLength, error)) return false;
  head.resize(GroupHeadSize(dataSlots));
  if (fileSize < static_cast<int64_t>(head.size()) ||
      !ReadExactly(file, static_cast<int64_t>(kGroupHeaderSize), head.data() + kGroupHeaderSize,
                   head.size() - kGroupHeaderSize)) {
    error = "group file shorter than its slot table";
    return false;
  }
  if (Get32(head.data() + head.size() - 4) != parity::Crc32c(head.data(), head.size() - 4)) {
    error = "the checksum of the header and slot table fails";
    return false;
  }
  // Filled apart and moved out only after the last check, so a failure leaves the caller's table
  // as it was.
  GroupTable read;
  read.parityMembers = parityMembers;
  for (size_t i = 0; i < dataSlots; ++i) {
    read.slots.push_back(DecodeSlot(head.data() + kGroupHeaderSize + i * kGroupSlotSize, i, error));
    // DecodeSlot sets `error` for every slot, to an empty string for a good one, so text the
    // caller left in it does not fail the load.
    if (!error.empty()) return false;
  }
  // A matching checksum shows only that the head is as it was written. This ties the stored length
  // to the slots, from which the offsets are computed.
  if (read.ParityLength() != static_cast<int64_t>(parityLength)) {
    error = "parity length " + std::to_string(parityLength) + " is not the longest content's, " +
            std::to_string(read.ParityLength());
    return false;
  }
  // Equality refuses a file that was cut short as well as one with bytes after its parity.
  if (GroupFileSize(read) != fileSize) {
    error = "group file of " + std::to_string(fileSize) + " bytes, its table makes " +
            std::to_string(GroupFileSize(read));
    return false;
  }
  table = std::move(read);
  return true;
}

bool ReadParityWindow(parity::Readable& file, const GroupTable& table, int64_t offset,
                      std::span<const std::span<uint8_t>> members, std::vector<bool>& sound, std::string& error) {
  const int64_t length = table.ParityLength();
  const auto window = members.empty() ? int64_t{0} : static_cast<int64_t>(members.front().size());
  const bool equal = std::all_of(members.begin(), members.end(), [&](const std::span<uint8_t>& member) {
    return static_cast<int64_t>(member.size()) == window;
  });
  // A window starts on a piece boundary and ends on one or at the end of the parity, because a
  // checksum covers a whole piece and part of one could not be checked. With 5000 bytes of parity,
  // a window at 4096 may take the last 904 bytes, but not 500 of them.
  if (members.size() != table.parityMembers || !equal || offset < 0 || offset % kGroupPieceSize != 0 ||
      offset > length || window > length - offset || (window % kGroupPieceSize != 0 && offset + window != length)) {
    error = "a parity window that does not fit the group";
    return false;
  }
  const int64_t pieces = GroupParityPieces(window);
  // Flags run member by member: with 3 pieces, piece 2 of member 1 is at 1 * 3 + 2 = 5. A piece
  // whose checksum fails is still copied out and the call still returns true, so the caller must
  // look at the flags.
  sound.assign(static_cast<size_t>(pieces) * members.size(), false);
  std::vector<uint8_t> run;
  for (int64_t p = 0; p < pieces; ++p) {
    const int64_t piece = offset / kGroupPieceSize + p;
    // Counted from the window, yet equal to the length GroupRecordOffset finds from the whole
    // parity, since a short piece is accepted only at the parity's end.
    const auto pieceLength = static_cast<size_t>(std::min<int64_t>(kGroupPieceSize, window - p * kGroupPieceSize));
    // The records of one piece of every member lie together.
    run.resize(members.size() * (pieceLength + 4));
    if (!ReadExactly(file, GroupRecordOffset(table, piece, 0), run.data(), run.size())) {
      error = "cannot read the group's parity";
      return false;
    }
    for (size_t j = 0; j < members.size(); ++j) {
      const uint8_t* record = run.data() + j * (pieceLength + 4);
      std::memcpy(members[j].data() + p * kGroupPieceSize, record, pieceLength);
      sound[j * static_cast<size_t>(pieces) + static_cast<size_t>(p)] =
          Get32(record + pieceLength) == parity::Crc32c(record, pieceLength);
    }
  }
  return true;
}

bool EmitGroupFile(const GroupTable& table, const ParityWindowFill& fill, const GroupFileSink& sink,
                   std::string& error) {
  error = GroupTableProblem(table);
  if (!error.empty()) return false;
  if (!sink(EncodeGroupHead(table))) {
    error = "cannot write the group file";
    return false;
  }
  // Taken once for the whole run. The fill may set digests, but a change to the longest length
  // would leave the head at odds with the parity written.
  const int64_t length = table.ParityLength();
  const size_t m = table.parityMembers;
  const int64_t windowLimit = kGroupWritePieces * kGroupPieceSize;
  std::vector<uint8_t> parity(m * static_cast<size_t>(std::min(length, windowLimit)));
  std::vector<uint8_t> records;
  // When all contents are empty the length is 0: the fill is not called and the file is its head
  // alone.
  for (int64_t offset = 0; offset < length; offset += windowLimit) {
    const auto window = static_cast<size_t>(std::min(windowLimit, length - offset));
    std::vector<std::span<uint8_t>> members;
    // Cut anew for each window, as the last may be shorter. The buffer is not cleared in between,
    // so the fill must set every byte and not add to what it finds.
    for (size_t j = 0; j < m; ++j) members.emplace_back(parity.data() + j * window, window);
    if (!fill(offset, members, error)) return false;
    records.clear();
    // Interleaves the members piece by piece, the order GroupRecordOffset counts on. Windows
    // before the last are whole pieces, so a short piece comes only at the very end.
    for (size_t at = 0; at < window; at += kGroupPieceSize) {
      const size_t pieceLength = std::min<size_t>(kGroupPieceSize, window - at);
      for (size_t j = 0; j < m; ++j) {
        const uint8_t* piece = members[j].data() + at;
        records.insert(records.end(), piece, piece + pieceLength);
        uint8_t checksum[4];
        Put32(checksum, parity::Crc32c(piece, pieceLength));
        records.insert(records.end(), checksum, checksum + 4);
      }
    }
    if (!sink(records)) {
      error = "cannot write the group file";
      return false;
    }
  }
  return true;
}

// Loops because one read may give fewer bytes than asked. At the end of the file the shorter count
// is returned, which ReadExactly takes as a failure. Seek and read are separate steps on one
// handle, so calls sharing it must not run at the same time.
int64_t GroupFileReadable::ReadAt(int64_t offset, void* buffer, int64_t count) {
  if (!SeekFileHandle(file_, offset)) return -1;
  int64_t done = 0;
  while (done < count) {
    const int64_t got = ReadFromFile(file_, static_cast<uint8_t*>(buffer) + done, count - done);
    if (got < 0) return -1;
    if (got == 0) break;
    done += got;
  }
  return done;
}

bool WriteGroupFile(const std::string& temporary, const std::string& target, const GroupTable& table,
                    const ParityWindowFill& fill, std::string& error, GroupWrite durability) {
  // A temporary left by a killed run is no version of the group: the target is.
  RemoveIfPresent(temporary);
  const OutputFile file = CreateOutputFile(temporary, error);
  if (file == -1) return false;
  // Both the offset of the next write and the final size given to FinishOutputFile. The second
  // write of the head leaves it alone, as those bytes are already counted.
  int64_t written = 0;
  const auto toFile = [&](std::span<const uint8_t> bytes) {
    if (!WriteOutputAt(file, written, bytes.data(), bytes.size(), error)) return false;
    written += static_cast<int64_t>(bytes.size());
    return true;
  };
  if (!EmitGroupFile(table, fill, toFile, error)) {
    AbandonOutputFile(file);
    RemoveIfPresent(temporary);
    return false;
  }
  // The fill may have set the digests of what it read: the head is the table as it stands.
  const std::vector<uint8_t> head = EncodeGroupHead(table);
  // The head's size depends only on the number of slots, so this covers exactly the first head and
  // does not reach the parity behind it.
  if (!WriteOutputAt(file, 0, head.data(), head.size(), error)) {
    AbandonOutputFile(file);
    RemoveIfPresent(temporary);
    return false;
  }
  const bool flushed = durability == GroupWrite::kFlushed;
  // The steps run in this order and stop at the first failure: finish, flush if asked, then move
  // onto the target. The target is untouched until the last, so an earlier failure keeps the group
  // file that was there. Flushing before the rename keeps the target's name from pointing at
  // content that is not yet on disk.
  if (!FinishOutputFile(file, written, error) || (flushed && !FlushFileToDisk(temporary, error)) ||
      !(flushed ? ReplaceByRename(temporary, target, error) : RenameFile(temporary, target, error))) {
    RemoveIfPresent(temporary);
    return false;
  }
  return true;
}
