#pragma once
// The group file of the tree layer: one group's parity and the table of the contents it
// includes, self-describing, so that the store's manifest can be reconciled against it after
// any crash. A new version is written beside the old one and renamed over it, so the file on
// disk is always a whole version: the table of a version says exactly which contents its
// parity includes. All numbers are little-endian.
//
//   header, 32 bytes:
//      0  8  "VOKGRP1\n"
//      8  4  format version, 1
//     12  4  data slots k, 1 to 254
//     16  4  parity members m, 1 to 255 - k
//     20  4  piece size, 4096
//     24  8  parity length L: the longest content in the table (0 when there is none), at
//            most 2^40
//   slot table, k entries of 32 bytes, slot 0 first:
//      0  1  state: 0 empty, 1 the current content of its member, 2 a content kept (an old
//            content of an edited member, or a deleted member's) until a prune takes it out
//      1  7  zero
//      8  8  content length in bytes (0 for an empty slot)
//     16 16  the content's digest, as the store keeps it (zero for an empty slot)
//   4 bytes: CRC-32C of the header and the slot table
//   parity records, piece by piece: for each of the ceil(L / 4096) pieces, for each parity
//      member in turn, the member's bytes at [4096 p, min(L, 4096 (p + 1))) (the last piece
//      shorter; nothing padded), then their CRC-32C. Piece after piece, so that the parity of
//      a window of offsets is one run of the file for all m members: an update that reads a
//      content once writes the new file front to back.
//
// The parity members are those of the code of group_code.h over the contents of the slots
// (an empty slot counts as zeros; a content shorter than L is padded with zeros). CRC-32C is
// Castagnoli's, as the parity files use it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "parity/range_repair.h"
#include "platform/files_platform.h"

inline constexpr size_t kGroupHeaderSize = 32;
inline constexpr size_t kGroupSlotSize = 32;
inline constexpr uint32_t kGroupPieceSize = 4096;
inline constexpr int64_t kLongestGroupParity = int64_t{1} << 40;

// The pieces a write asks its fill for at once: the bound on its memory, m times this.
inline constexpr int64_t kGroupWritePieces = 64;

// What a slot of the table holds.
enum class SlotState : uint8_t { kEmpty = 0, kCurrent = 1, kKept = 2 };

// One slot of the table.
struct GroupSlot {
  SlotState state = SlotState::kEmpty;
  int64_t length = 0;
  std::array<uint8_t, 16> digest{};

  bool operator==(const GroupSlot&) const = default;
};

// The table of one group: its shape and the contents its parity includes.
struct GroupTable {
  uint32_t parityMembers = 0;
  std::vector<GroupSlot> slots;  // k of them

  uint32_t dataSlots() const { return static_cast<uint32_t>(slots.size()); }
  // The longest content in the table: the length of each parity member.
  int64_t ParityLength() const;

  bool operator==(const GroupTable&) const = default;
};

// An open group file read at absolute positions, for LoadGroupHead and ReadParityWindow.
class GroupFileReadable final : public parity::Readable {
 public:
  explicit GroupFileReadable(FileHandle file) : file_(file) {}
  int64_t ReadAt(int64_t offset, void* buffer, int64_t count) override;

 private:
  FileHandle file_;
};

// The bytes before the parity records of a group of `dataSlots` slots.
size_t GroupHeadSize(uint32_t dataSlots);

// The pieces of a parity member of `parityLength` bytes.
int64_t GroupParityPieces(int64_t parityLength);

// The size of the whole file of `table`.
int64_t GroupFileSize(const GroupTable& table);

// Where the record of parity member `member` at piece `piece` starts in the file of `table`.
int64_t GroupRecordOffset(const GroupTable& table, int64_t piece, uint32_t member);

// Why `table` cannot be written (a shape beyond 255, a slot whose fields disagree with its
// state, a length beyond 2^40); empty when it can.
std::string GroupTableProblem(const GroupTable& table);

// The header, slot table and their checksum of a table GroupTableProblem accepts.
std::vector<uint8_t> EncodeGroupHead(const GroupTable& table);

// Reads and checks the head of a group file of `fileSize` bytes; false with `error` saying
// what is wrong when any field is out of bounds or inconsistent, the checksum fails, or the
// size is not the one the table makes. Never reads past `fileSize`.
bool LoadGroupHead(parity::Readable& file, int64_t fileSize, GroupTable& table, std::string& error);

// Reads the parity at offsets [offset, offset + length) of every member into `members` (m
// windows of one length; `offset` a multiple of the piece size, and the window whole pieces or
// ending at L), with `sound[j * pieces + p]` telling whether piece p of the window of member j
// passed its checksum. False with `error` set when the window does not fit or a read fails.
bool ReadParityWindow(parity::Readable& file, const GroupTable& table, int64_t offset,
                      std::span<const std::span<uint8_t>> members, std::vector<bool>& sound, std::string& error);

// Fills the m windows `members` with the new parity at `offset`; false with `error` set stops
// the write.
using ParityWindowFill =
    std::function<bool(int64_t offset, std::span<const std::span<uint8_t>> members, std::string& error)>;

// Takes the bytes of the file in order; false stops the write.
using GroupFileSink = std::function<bool(std::span<const uint8_t> bytes)>;

// Emits the group file of `table` to `sink`, the parity window by window from `fill` (at most
// kGroupWritePieces pieces at once) with the checksum of each piece; false with `error` set
// when the table cannot be written, the fill fails or the sink refuses.
bool EmitGroupFile(const GroupTable& table, const ParityWindowFill& fill, const GroupFileSink& sink,
                   std::string& error);

// How a group file is put in place.
enum class GroupWrite {
  // Flushed to the disk before it is renamed over the old version, so that a crash of the
  // system leaves the old version or the new one whole.
  kFlushed,
  // Renamed into place as written, for a new group: a kill leaves it whole, and a crash of the
  // system that tears it leaves a file whose checksums fail, as a Vok file would.
  kLeftToTheSystem,
};

// Writes the group file of `table` to `temporary` and renames it over `target` as
// `durability` says, so that a kill leaves the old file or the new one whole; false with
// `error` set on any failure, `target` then untouched and `temporary` removed. The head is
// written again after the last fill from `table` as it then stands, so a fill may set the
// digests of the contents it read (never a length or a state).
bool WriteGroupFile(const std::string& temporary, const std::string& target, const GroupTable& table,
                    const ParityWindowFill& fill, std::string& error, GroupWrite durability = GroupWrite::kFlushed);
