/*
 * Stores many keyed blobs in one pack file: a header, the blobs in ascending offset order, an
 * index with one entry per blob, and a trailer that locates the index. On the way out, PackWriter
 * owns a temporary file and lends its PackBuilder a write callback; the builder holds small blobs
 * back to fill the ends of blocks, writes index and trailer in Finish, and Commit then renames the
 * file into place. On the way in, PackIndex::Load checks the whole frame and index before Find can
 * answer, and StreamPackBlob checks each blob's bytes. Compaction joins both sides, copying the
 * wanted blobs of one pack into another.
 */
#include "vok/ranges/pack_file.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include "engine/core/little_endian.h"
#include "parity/parity_file.h"
#include "vok/file_ops.h"

namespace {

// Stands at the start of the header and again at byte 24 of the trailer, so a pack cut short at
// its end is told apart from a whole one. The eight bytes have no terminator, hence memcmp and
// memcpy.
constexpr char kMagic[8] = {'V', 'O', 'K', 'P', 'A', 'C', 'K', '1'};
// ReadFrame accepts exactly this value, and its refusal message spells the number out, so the two
// change together.
constexpr uint32_t kVersion = 1;

// False both when the read fails and when it comes back short; callers cannot tell the two apart.
bool ReadExactly(parity::Readable& file, int64_t offset, uint8_t* buffer, size_t count) {
  // An empty index has no buffer to read into, and needs no read.
  if (count == 0) return true;
  return file.ReadAt(offset, buffer, static_cast<int64_t>(count)) == static_cast<int64_t>(count);
}

bool Refuse(std::string& error, std::string why) {
  error = std::move(why);
  return false;
}

// The bounds are the stored kind numbers. A new kind needs this range widened as well as a case in
// PackBlobKindName, or Admit refuses to write it and DecodeEntry refuses to read it.
bool IsKnownKind(uint8_t kind) { return kind >= 1 && kind <= 4; }

// Layout: kind at byte 0, three zero bytes, checksum at 4, key number at 8, offset at 16, length
// at 24. The memset matters because DecodeEntry refuses an entry whose bytes 1 to 3 are not zero.
void EncodeEntry(const PackBlob& blob, uint8_t* at) {
  std::memset(at, 0, kPackEntrySize);
  at[0] = static_cast<uint8_t>(blob.key.kind);
  Put32(at + 4, blob.checksum);
  Put64(at + 8, blob.key.number);
  Put64(at + 16, static_cast<uint64_t>(blob.offset));
  Put64(at + 24, static_cast<uint64_t>(blob.length));
}

// The entry at `at`, which must follow a blob ending at `previousEnd` and end by `indexOffset`;
// its problem, if any, in `error`.
PackBlob DecodeEntry(const uint8_t* at, size_t position, int64_t previousEnd, int64_t indexOffset, std::string& error) {
  // Stays default-made when the entry is refused, so the caller must look at `error` before using
  // the result.
  PackBlob blob;
  const std::string where = "index entry " + std::to_string(position) + ": ";
  // Kept unsigned until checked, so a stored value with its top bit set fails the bounds instead
  // of turning negative. Length is compared with the room left rather than added to the offset,
  // which could wrap: with the index at 500, a blob at 450 of 60 bytes is refused because 60 > 500
  // - 450.
  const uint64_t offset = Get64(at + 16);
  const uint64_t length = Get64(at + 24);
  if (!IsKnownKind(at[0])) {
    error = where + "unknown kind " + std::to_string(at[0]);
  } else if (at[1] != 0 || at[2] != 0 || at[3] != 0) {
    error = where + "reserved bytes not zero";
  } else if (offset < uint64_t(previousEnd) || offset > uint64_t(indexOffset) ||
             length > uint64_t(indexOffset) - offset) {
    error = where + "a blob at " + std::to_string(offset) + " of " + std::to_string(length) +
            " bytes, outside the room after the previous blob (" + std::to_string(previousEnd) + " to " +
            std::to_string(indexOffset) + ")";
  } else {
    blob.key = {static_cast<PackBlobKind>(at[0]), Get64(at + 8)};
    blob.offset = static_cast<int64_t>(offset);
    blob.length = static_cast<int64_t>(length);
    blob.checksum = Get32(at + 4);
  }
  return blob;
}

// The index's offset and count from the header and trailer of a pack of `fileSize` bytes; false
// with `error` set when either is not one this version writes.
bool ReadFrame(parity::Readable& file, int64_t fileSize, int64_t& indexOffset, size_t& count, uint32_t& indexChecksum,
               std::string& error) {
  uint8_t header[kPackHeaderSize];
  uint8_t trailer[kPackTrailerSize];
  // The size is tested first, since the trailer is found by counting back from the end; a negative
  // size, as an unopened PackFileReader reports, is refused here too.
  if (fileSize < int64_t(kPackHeaderSize + kPackTrailerSize) || !ReadExactly(file, 0, header, sizeof header) ||
      !ReadExactly(file, fileSize - int64_t(kPackTrailerSize), trailer, sizeof trailer)) {
    error = "pack shorter than its header and trailer";
    return false;
  }
  if (std::memcmp(header, kMagic, sizeof kMagic) != 0) return Refuse(error, "not a pack file");
  if (Get32(header + 8) != kVersion) {
    error = "pack version " + std::to_string(Get32(header + 8)) + ", this vok reads version 1";
    return false;
  }
  if (Get32(header + 12) != 0) return Refuse(error, "pack flags not zero");
  if (std::memcmp(trailer + 24, kMagic, sizeof kMagic) != 0) return Refuse(error, "pack without its trailer");
  // The first 20 bytes cover the index's offset, its count and its checksum, so from here on those
  // three are known to be as written.
  if (Get32(trailer + 20) != parity::Crc32c(trailer, 20)) return Refuse(error, "the trailer's checksum fails");
  const uint64_t offset = Get64(trailer);
  const uint64_t blobs = Get64(trailer + 8);
  // Bounded before multiplying: a count the file cannot hold is refused, never allocated.
  const auto room = uint64_t(fileSize) - kPackTrailerSize;
  // The index must fill the space between its offset and the trailer exactly. The order of the
  // tests counts: the offset is bounded before it is subtracted, and the count before it is
  // multiplied. The 32-bit limit is there because PackIndex keeps positions as uint32_t.
  if (offset < kPackHeaderSize || offset > room || blobs > (room - offset) / kPackEntrySize ||
      offset + blobs * kPackEntrySize != room || blobs > std::numeric_limits<uint32_t>::max()) {
    error = "an index of " + std::to_string(blobs) + " entries at " + std::to_string(offset) +
            " that does not end at the trailer (" + std::to_string(room) + ")";
    return false;
  }
  indexOffset = static_cast<int64_t>(offset);
  count = static_cast<size_t>(blobs);
  indexChecksum = Get32(trailer + 16);
  return true;
}

}  // namespace

// The final return serves a value outside the enumeration, so a message can be made even for a key
// that Admit is about to refuse.
const char* PackBlobKindName(PackBlobKind kind) {
  switch (kind) {
    case PackBlobKind::kVokFile:
      return "Vok file";
    case PackBlobKind::kParity:
      return "parity file";
    case PackBlobKind::kGroup:
      return "group file";
    case PackBlobKind::kCopy:
      return "copy";
  }
  return "blob";
}

// The number is printed as 16 hex digits, padded with zeros, and the array has one more place for
// the terminator. A copy numbered 255 becomes "the copy 00000000000000ff".
std::string DescribeBlob(const PackBlobKey& key) {
  char number[17];
  std::snprintf(number, sizeof number, "%016llx", static_cast<unsigned long long>(key.number));
  return std::string("the ") + PackBlobKindName(key.kind) + " " + number;
}

// Moves a blob to the next block boundary only if that makes it touch fewer blocks. With blocks of
// 100 and position 70, a length of 20 stays (1 needed, 1 touched) and 50 moves to 100 (1 needed, 2
// touched). A length of 130 stays, ending at 200 (2 and 2), while 150 moves to 100 (2 needed, 3
// touched). An empty blob never moves.
int64_t PackBlobStart(int64_t position, int64_t length) {
  const int64_t inBlock = position % kPackBlockSize;
  if (inBlock == 0 || length == 0) return position;
  const int64_t needed = (length + kPackBlockSize - 1) / kPackBlockSize;
  const int64_t touched = (inBlock + length + kPackBlockSize - 1) / kPackBlockSize;
  return touched > needed ? position - inBlock + kPackBlockSize : position;
}

// Everything is decoded into locals and moved into the members only once all checks pass, so a
// failed load leaves the index empty rather than half filled or holding an earlier pack.
bool PackIndex::Load(parity::Readable& file, int64_t fileSize, std::string& error) {
  blobs_.clear();
  byKey_.clear();
  // Needed for more than tidiness: the decoding loop takes any text in `error` as a refused entry.
  error.clear();
  int64_t indexOffset = 0;
  size_t count = 0;
  uint32_t indexChecksum = 0;
  if (!ReadFrame(file, fileSize, indexOffset, count, indexChecksum, error)) return false;
  std::vector<uint8_t> index(count * kPackEntrySize);
  if (!ReadExactly(file, indexOffset, index.data(), index.size())) return Refuse(error, "cannot read the index");
  if (parity::Crc32c(index.data(), index.size()) != indexChecksum) {
    return Refuse(error, "the index's checksum fails");
  }
  std::vector<PackBlob> blobs;
  blobs.reserve(count);
  // The first blob may not reach into the header, and each later one must start at or after the
  // end of the one before, so blobs cannot overlap. Gaps are allowed, as the builder pads.
  int64_t end = static_cast<int64_t>(kPackHeaderSize);
  for (size_t i = 0; i < count; ++i) {
    blobs.push_back(DecodeEntry(index.data() + i * kPackEntrySize, i, end, indexOffset, error));
    if (!error.empty()) return false;
    end = blobs.back().offset + blobs.back().length;
  }
  std::vector<uint32_t> byKey(count);
  for (size_t i = 0; i < count; ++i) byKey[i] = static_cast<uint32_t>(i);
  // Positions are sorted instead of the blobs, which keeps `blobs_` in file order for CompactInto
  // while Find searches by key. Sorting also brings equal keys together for the duplicate check
  // below.
  std::sort(byKey.begin(), byKey.end(), [&](uint32_t a, uint32_t b) { return blobs[a].key < blobs[b].key; });
  const auto twice = std::adjacent_find(byKey.begin(), byKey.end(),
                                        [&](uint32_t a, uint32_t b) { return blobs[a].key == blobs[b].key; });
  if (twice != byKey.end()) {
    error = "the index names " + DescribeBlob(blobs[*twice].key) + " twice";
    return false;
  }
  blobs_ = std::move(blobs);
  byKey_ = std::move(byKey);
  return true;
}

// A binary search over the sorted positions; null when the key is absent. The pointer leads into
// `blobs_`, so it does not outlive the next Load.
const PackBlob* PackIndex::Find(const PackBlobKey& key) const {
  const auto at =
      std::lower_bound(byKey_.begin(), byKey_.end(), key,
                       [&](uint32_t position, const PackBlobKey& wanted) { return blobs_[position].key < wanted; });
  return at != byKey_.end() && blobs_[*at].key == key ? &blobs_[*at] : nullptr;
}

// The checksum can be judged only after the last piece, so the sink has taken all the bytes by the
// time kDamaged is returned, and the caller must discard or mark them. An empty blob never calls
// the sink and is sound only if its recorded checksum is 0.
BlobRead StreamPackBlob(parity::Readable& file, const PackBlob& blob, const BlobSink& sink, std::string& error) {
  std::vector<uint8_t> piece(static_cast<size_t>(std::min<int64_t>(blob.length, kPackReadPiece)));
  uint32_t checksum = 0;
  for (int64_t done = 0; done < blob.length;) {
    const auto step = static_cast<size_t>(std::min<int64_t>(blob.length - done, kPackReadPiece));
    if (!ReadExactly(file, blob.offset + done, piece.data(), step)) {
      error = "cannot read " + DescribeBlob(blob.key) + " from its pack";
      return BlobRead::kFailed;
    }
    checksum = parity::Crc32c(piece.data(), step, checksum);
    if (!sink(std::span<const uint8_t>(piece.data(), step))) {
      // A sink that explained its refusal keeps its own message; this one fills in when it gave
      // none.
      if (error.empty()) error = "cannot take " + DescribeBlob(blob.key);
      return BlobRead::kFailed;
    }
    done += static_cast<int64_t>(step);
  }
  if (checksum != blob.checksum) {
    error = DescribeBlob(blob.key) + " in its pack is damaged: its checksum fails";
    return BlobRead::kDamaged;
  }
  return BlobRead::kSound;
}

// After kDamaged, `bytes` holds the full damaged content, and after kFailed whatever was read
// before the failure, so the result has to be checked before the bytes are used.
BlobRead ReadPackBlob(parity::Readable& file, const PackBlob& blob, std::vector<uint8_t>& bytes, std::string& error) {
  bytes.clear();
  bytes.reserve(static_cast<size_t>(blob.length));
  return StreamPackBlob(
      file, blob,
      [&](std::span<const uint8_t> piece) {
        bytes.insert(bytes.end(), piece.begin(), piece.end());
        return true;
      },
      error);
}

// A damaged blob is still written out and renamed to `target`, with kDamaged returned and the
// damage described in `error`. Only kFailed means that the blob was not delivered, and then the
// temporary is removed.
BlobRead WritePackBlobToFile(parity::Readable& file, const PackBlob& blob, const std::string& temporary,
                             const std::string& target, std::string& error) {
  RemoveIfPresent(temporary);
  const OutputFile output = CreateOutputFile(temporary, error);
  if (output == -1) return BlobRead::kFailed;
  int64_t written = 0;
  const BlobRead read = StreamPackBlob(
      file, blob,
      [&](std::span<const uint8_t> piece) {
        if (!WriteOutputAt(output, written, piece.data(), piece.size(), error)) return false;
        written += static_cast<int64_t>(piece.size());
        return true;
      },
      error);
  if (read == BlobRead::kFailed) {
    AbandonOutputFile(output);
    RemoveIfPresent(temporary);
    return read;
  }
  // The damage message stays, whatever finishing the file says.
  std::string failure;
  // The flush comes before the rename, so the target's name is not given to bytes that may not
  // have reached the disk.
  if (!FinishOutputFile(output, written, failure) || !FlushFileToDisk(temporary, failure) ||
      !ReplaceByRename(temporary, target, failure)) {
    RemoveIfPresent(temporary);
    error = failure;
    return BlobRead::kFailed;
  }
  return read;
}

PackBuilder::PackBuilder(PackWriteAt writeAt) : writeAt_(std::move(writeAt)) {}

// A pack with nothing in it takes a blob of any length, so one beyond the target size still gets a
// pack of its own instead of being turned away by each new one.
bool PackBuilder::HasRoomFor(int64_t length) const {
  if (blobs_.empty() && held_.empty()) return true;
  if (length < 0 || length > kPackTargetSize) return false;
  // Counts the index entries of the blobs placed, those held back and the new one, plus the
  // trailer, since all of these are still to be written after the blobs.
  const auto tail = static_cast<int64_t>((blobs_.size() + held_.size() + 1) * kPackEntrySize + kPackTrailerSize);
  // A blob held back takes at most a block where it is placed.
  const int64_t placed = end_ + static_cast<int64_t>(held_.size()) * kPackBlockSize;
  return PackBlobStart(placed, length) + length + tail <= kPackTargetSize;
}

// The checks common to streamed and held blobs, made before anything changes. `keys_` also
// contains blobs still held back, so a duplicate is caught before the first one reaches the file.
bool PackBuilder::Admit(const PackBlobKey& key, int64_t length, std::string& error) const {
  if (broken_) return Refuse(error, "an earlier write of the pack failed");
  if (blobOpen_) return Refuse(error, "a blob is still open");
  if (!IsKnownKind(static_cast<uint8_t>(key.kind))) return Refuse(error, "a blob of no known kind");
  if (length < 0 || length > kLongestPackBlob) return Refuse(error, DescribeBlob(key) + ": length out of bounds");
  if (keys_.count(key) != 0) return Refuse(error, DescribeBlob(key) + " is in the pack already");
  return true;
}

// Each byte the builder puts out passes through here, so a single failure sets `broken_` for good.
// Empty spans skip the callback.
bool PackBuilder::Write(int64_t offset, std::span<const uint8_t> bytes, std::string& error) {
  if (!bytes.empty() && !writeAt_(offset, bytes, error)) {
    // A pack with a hole of unknown bytes is no pack: everything after is refused.
    broken_ = true;
    if (error.empty()) error = "cannot write the pack";
    return false;
  }
  return true;
}

// `start` must come from PackBlobStart(end_, ...): that moves less than a block ahead, which is
// why one block of zeros is enough. `end_` is left for the caller to advance.
bool PackBuilder::PadTo(int64_t start, std::string& error) {
  // The padding is written, not left to chance: a blob cancelled before may have left bytes there.
  static constexpr uint8_t kZeros[kPackBlockSize] = {};
  return Write(end_, std::span<const uint8_t>(kZeros, static_cast<size_t>(start - end_)), error);
}

// The last held blob takes the place of the removed one, so the order of `held_` changes and
// indexes into it taken earlier no longer hold.
bool PackBuilder::Place(size_t held, std::string& error) {
  HeldBlob blob = std::move(held_[held]);
  held_[held] = std::move(held_.back());
  held_.pop_back();
  const auto length = static_cast<int64_t>(blob.bytes.size());
  const int64_t start = PackBlobStart(end_, length);
  if (!PadTo(start, error) || !Write(start, blob.bytes, error)) return false;
  blobs_.push_back(PackBlob{blob.key, start, length, parity::Crc32c(blob.bytes.data(), blob.bytes.size())});
  end_ = start + length;
  return true;
}

// Best fit: takes the longest held blob that fits the rest of the block, again and again. With 100
// bytes left and blobs of 120, 60 and 30 held, it places 60, then 30, and stops with 10 left.
// Returns true also when nothing fits.
bool PackBuilder::FillBlock(std::string& error) {
  // Only what is left of a block begun: a blob that starts a block may as well be the next one.
  while (end_ % kPackBlockSize != 0) {
    const int64_t left = kPackBlockSize - end_ % kPackBlockSize;
    size_t best = held_.size();
    for (size_t i = 0; i < held_.size(); ++i) {
      const auto length = static_cast<int64_t>(held_[i].bytes.size());
      if (length <= left && (best == held_.size() || length > static_cast<int64_t>(held_[best].bytes.size()))) {
        best = i;
      }
    }
    if (best == held_.size()) return true;
    if (!Place(best, error)) return false;
  }
  return true;
}

// Places at least one blob whenever any is held, which is what ends the loop in Finish. If none
// fits the current block, the longest goes next, leaving the shorter ones to fill the gaps behind
// it.
bool PackBuilder::PlaceNext(std::string& error) {
  const size_t before = held_.size();
  if (!FillBlock(error)) return false;
  if (held_.size() < before || held_.empty()) return true;
  const auto longest = std::max_element(
      held_.begin(), held_.end(), [](const HeldBlob& a, const HeldBlob& b) { return a.bytes.size() < b.bytes.size(); });
  return Place(static_cast<size_t>(longest - held_.begin()), error);
}

// Starts a streamed blob whose length must be known beforehand, as it decides the start. Held
// blobs get the rest of the current block first. The key is recorded only by EndBlob, so a
// cancelled blob can be begun again.
bool PackBuilder::BeginBlob(const PackBlobKey& key, int64_t length, std::string& error) {
  if (!Admit(key, length, error) || !FillBlock(error)) return false;
  const int64_t start = PackBlobStart(end_, length);
  if (!PadTo(start, error)) return false;
  end_ = start;
  open_ = PackBlob{key, start, length, 0};
  openWritten_ = 0;
  blobOpen_ = true;
  return true;
}

// Bytes beyond the announced length are refused before any is written, and the blob stays open.
// The checksum is carried on from piece to piece, so how the bytes are divided makes no
// difference.
bool PackBuilder::AppendToBlob(std::span<const uint8_t> bytes, std::string& error) {
  if (!blobOpen_) return Refuse(error, "no blob is open");
  if (static_cast<int64_t>(bytes.size()) > open_.length - openWritten_) {
    error =
        DescribeBlob(open_.key) + " is longer than the " + std::to_string(open_.length) + " bytes it was begun with";
    return false;
  }
  if (!Write(open_.offset + openWritten_, bytes, error)) return false;
  open_.checksum = parity::Crc32c(bytes.data(), bytes.size(), open_.checksum);
  openWritten_ += static_cast<int64_t>(bytes.size());
  return true;
}

// A blob that is still short stays open: the caller can append the rest or call CancelBlob. Only
// here does it enter the index list and move `end_` past its bytes.
bool PackBuilder::EndBlob(std::string& error) {
  if (!blobOpen_) return Refuse(error, "no blob is open");
  if (openWritten_ != open_.length) {
    error = DescribeBlob(open_.key) + " has " + std::to_string(openWritten_) + " of the " +
            std::to_string(open_.length) + " bytes it was begun with";
    return false;
  }
  blobs_.push_back(open_);
  keys_.insert(open_.key);
  end_ = open_.offset + open_.length;
  blobOpen_ = false;
  return true;
}

// `end_` still stands at the blob's start, so whatever is written next goes over the bytes it
// left.
void PackBuilder::CancelBlob() { blobOpen_ = false; }

// Blobs longer than a block are written at once. Shorter ones are copied and held, so the caller's
// bytes need not outlive the call, and a write error reported here may concern an earlier blob
// that had to make room.
bool PackBuilder::AddBlob(const PackBlobKey& key, std::span<const uint8_t> bytes, std::string& error) {
  const auto length = static_cast<int64_t>(bytes.size());
  if (length > kPackBlockSize) return BeginBlob(key, length, error) && AppendToBlob(bytes, error) && EndBlob(error);
  if (!Admit(key, length, error)) return false;
  held_.push_back(HeldBlob{key, std::vector<uint8_t>(bytes.begin(), bytes.end())});
  keys_.insert(key);
  return held_.size() <= kPackHeldBlobs || PlaceNext(error);
}

// The held blobs must all be placed first, since index offsets and `end_` are final only then.
// Index and trailer are built in one buffer and written together at `end_`.
bool PackBuilder::Finish(int64_t& size, std::string& error) {
  if (broken_) return Refuse(error, "an earlier write of the pack failed");
  if (blobOpen_) return Refuse(error, DescribeBlob(open_.key) + " is still open");
  while (!held_.empty()) {
    if (!PlaceNext(error)) return false;
  }
  uint8_t header[kPackHeaderSize] = {};
  std::memcpy(header, kMagic, sizeof kMagic);
  Put32(header + 8, kVersion);
  std::vector<uint8_t> tail(blobs_.size() * kPackEntrySize + kPackTrailerSize);
  for (size_t i = 0; i < blobs_.size(); ++i) EncodeEntry(blobs_[i], tail.data() + i * kPackEntrySize);
  uint8_t* trailer = tail.data() + blobs_.size() * kPackEntrySize;
  Put64(trailer, static_cast<uint64_t>(end_));
  Put64(trailer + 8, blobs_.size());
  // The index checksum goes in before the trailer's own, which covers it; swapped, ReadFrame would
  // refuse the pack.
  Put32(trailer + 16, parity::Crc32c(tail.data(), blobs_.size() * kPackEntrySize));
  Put32(trailer + 20, parity::Crc32c(trailer, 20));
  std::memcpy(trailer + 24, kMagic, sizeof kMagic);
  if (!Write(0, header, error) || !Write(end_, tail, error)) return false;
  size = end_ + static_cast<int64_t>(tail.size());
  return true;
}

// The callback captures `this`, so the object must stay at one address for as long as the builder
// is used; Create hands it out by unique_ptr.
PackWriter::PackWriter(std::string temporary, std::string target, OutputFile file)
    : temporary_(std::move(temporary)),
      target_(std::move(target)),
      file_(file),
      builder_([this](int64_t offset, std::span<const uint8_t> bytes, std::string& error) {
        return WriteOutputAt(file_, offset, bytes.data(), bytes.size(), error);
      }) {}

std::unique_ptr<PackWriter> PackWriter::Create(const std::string& temporary, const std::string& target,
                                               std::string& error) {
  // A temporary left by a killed run is no pack: nothing names it.
  RemoveIfPresent(temporary);
  const OutputFile file = CreateOutputFile(temporary, error);
  if (file == -1) return nullptr;
  return std::unique_ptr<PackWriter>(new PackWriter(temporary, target, file));
}

// A writer dropped without Commit removes its temporary and leaves the target alone. A `file_` of
// -1 means that Commit has already taken charge of the file.
PackWriter::~PackWriter() {
  if (file_ == -1) return;
  AbandonOutputFile(file_);
  RemoveIfPresent(temporary_);
}

bool PackWriter::Commit(std::string& error) {
  if (file_ == -1) return Refuse(error, "the pack is committed or abandoned already");
  int64_t size = 0;
  const bool finished = builder_.Finish(size, error);
  const OutputFile file = file_;
  // Cleared before the outcome is known, so that neither a second Commit nor the destructor
  // handles the same file again.
  file_ = -1;
  // Written through CreateOutputFile, not WriteFileAtomically: that one truncates whatever is
  // at the temporary's name, a link planted there included, and takes its bytes pulled in
  // order, while a pack is pushed blob by blob and its header written last.
  if (!finished) {
    AbandonOutputFile(file);
    RemoveIfPresent(temporary_);
    return false;
  }
  if (!FinishOutputFile(file, size, error) || !FlushFileToDisk(temporary_, error) ||
      !ReplaceByRename(temporary_, target_, error)) {
    RemoveIfPresent(temporary_);
    return false;
  }
  return true;
}

// A failed open is not reported here: opened() tells, and until then size() and ReadAt answer -1.
PackFileReader::PackFileReader(const std::string& path)
    : handle_(OpenRegularFileByUtf8Path(path.c_str(), FileAccess::ReadDenyWrite)) {}

PackFileReader::~PackFileReader() {
  if (handle_ != kNoFile) CloseFileHandle(handle_);
}

bool PackFileReader::opened() const { return handle_ != kNoFile; }

int64_t PackFileReader::size() const { return handle_ == kNoFile ? -1 : SizeOfFile(handle_); }

// Loops because one read may return fewer bytes than asked; a total below `count` means the end of
// the file, and an error gives -1 even after some bytes arrived. Seek and read share the handle's
// position, so threads must not use one reader at the same time.
int64_t PackFileReader::ReadAt(int64_t offset, void* buffer, int64_t count) {
  if (handle_ == kNoFile || !SeekFileHandle(handle_, offset)) return -1;
  auto* cursor = static_cast<uint8_t*>(buffer);
  int64_t total = 0;
  while (total < count) {
    const int64_t got = ReadFromFile(handle_, cursor + total, count - total);
    if (got < 0) return -1;
    if (got == 0) break;
    total += got;
  }
  return total;
}

namespace {

// Copies one blob into `into`; kDamaged leaves `into` as it was before the blob.
BlobRead CopyBlob(parity::Readable& from, const PackBlob& blob, PackBuilder& into, std::string& error) {
  if (blob.length <= kPackBlockSize) {
    // Read whole, so that the builder can hold it back to fill a block.
    std::vector<uint8_t> bytes;
    const BlobRead read = ReadPackBlob(from, blob, bytes, error);
    if (read != BlobRead::kSound) return read;
    return into.AddBlob(blob.key, bytes, error) ? read : BlobRead::kFailed;
  }
  if (!into.BeginBlob(blob.key, blob.length, error)) return BlobRead::kFailed;
  const BlobRead read = StreamPackBlob(
      from, blob, [&](std::span<const uint8_t> piece) { return into.AppendToBlob(piece, error); }, error);
  if (read == BlobRead::kSound) return into.EndBlob(error) ? read : BlobRead::kFailed;
  // Reached for damaged and failed reads alike. Without it the builder would refuse the next blob
  // because this one is still open.
  into.CancelBlob();
  return read;
}

}  // namespace

// Missing and damaged blobs are listed in the report and do not make it fail, so a caller that
// needs every wanted blob must read the report even after true. Blobs are taken in the source's
// file order, not in key order.
bool CompactInto(parity::Readable& from, const PackIndex& index, const std::set<PackBlobKey>& wanted, PackBuilder& into,
                 CompactionReport& report, std::string& error) {
  report = {};
  for (const PackBlobKey& key : wanted) {
    if (index.Find(key) == nullptr) report.missing.push_back(key);
  }
  for (const PackBlob& blob : index.blobs()) {
    if (wanted.count(blob.key) == 0) continue;
    // A separate string for each blob keeps the message of a damaged one, which is passed over,
    // out of the caller's `error`.
    std::string damage;
    switch (CopyBlob(from, blob, into, damage)) {
      case BlobRead::kSound:
        report.kept.push_back(blob.key);
        break;
      case BlobRead::kDamaged:
        report.damaged.push_back(blob.key);
        break;
      case BlobRead::kFailed:
        error = damage;
        return false;
    }
  }
  return true;
}

// If the copying fails, Commit is skipped and the writer's destructor removes the temporary. With
// damaged or missing blobs the pack is still committed, holding just those in `report.kept`.
bool CompactPack(parity::Readable& from, const PackIndex& index, const std::set<PackBlobKey>& wanted,
                 const std::string& temporary, const std::string& target, CompactionReport& report,
                 std::string& error) {
  const auto writer = PackWriter::Create(temporary, target, error);
  return writer != nullptr && CompactInto(from, index, wanted, writer->builder(), report, error) &&
         writer->Commit(error);
}
