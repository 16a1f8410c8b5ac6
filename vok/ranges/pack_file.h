#pragma once
// The pack file of the store: many small store files (Vok files, parity files, group files,
// copies) kept back to back in one file, so that a tree of many small files does not cost a
// store file, and an allocation block, per file. A pack is written once, whole, under a
// temporary name, flushed and renamed into place; it is never changed afterwards, only
// replaced by a compacted one. All numbers are little-endian.
//
//   header, 16 bytes:
//      0  8  "VOKPACK1"
//      8  4  format version, 1
//     12  4  flags, zero
//   blobs, back to back from offset 16, in the order of the index. Before a blob that would
//      otherwise cross one 4 KiB block boundary more than its length needs, zero bytes up to
//      the next multiple of 4096: a blob of at most 4 KiB lies in one block, a longer one in
//      as few blocks as its length allows, and small blobs share blocks.
//   index, at the offset the trailer gives: one entry of 32 bytes per blob, in file order:
//      0  1  kind: 1 a Vok file, 2 a parity file, 3 a group file, 4 a copy of a small file
//      1  3  zero
//      4  4  CRC-32C of the blob's bytes
//      8  8  the blob's number, the N of its store name
//     16  8  the blob's offset in the pack
//     24  8  the blob's length in bytes
//   trailer, the last 32 bytes:
//      0  8  the index's offset
//      8  8  the number of blobs
//     16  4  CRC-32C of the index
//     20  4  CRC-32C of trailer bytes 0..19
//     24  8  "VOKPACK1"
//
// A reader finds the index from the trailer alone, and refuses a pack whose header, trailer or
// index is out of these bounds: an index that does not end where the trailer starts, blobs
// outside [16, index offset), out of order or overlapping, a (kind, number) named twice. A blob
// whose bytes fail their CRC-32C is damaged on its own; the others stay readable. CRC-32C is
// Castagnoli's, as the parity files use it.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "parity/range_repair.h"
#include "platform/atomic_replace.h"
#include "platform/files_platform.h"

inline constexpr size_t kPackHeaderSize = 16;
inline constexpr size_t kPackEntrySize = 32;
inline constexpr size_t kPackTrailerSize = 32;
inline constexpr int64_t kPackBlockSize = 4096;
inline constexpr int64_t kLongestPackBlob = int64_t{1} << 40;

// Where a writer closes a pack: a store's packs stay few (a tree of 100,000 small files needs a
// handful), while a compaction, which rewrites a whole pack for each blob it drops, reads and
// writes at most this much, and a pack's index (32 bytes a blob) stays small enough to load whole.
inline constexpr int64_t kPackTargetSize = int64_t{8} << 20;

// The pieces in which a blob is read back: the bound on a reader's memory whatever its size.
inline constexpr size_t kPackReadPiece = size_t{1} << 20;

// What a blob is, as today's store names tell it ("p/XX/N.vok", "p/XX/N.par", "c/XX/N.copy").
enum class PackBlobKind : uint8_t { kVokFile = 1, kParity = 2, kGroup = 3, kCopy = 4 };

// The word for `kind` in messages ("Vok file", "parity file", "group file", "copy").
const char* PackBlobKindName(PackBlobKind kind);

// Which blob: its kind and number, unique in a pack.
struct PackBlobKey {
  PackBlobKind kind = PackBlobKind::kVokFile;
  uint64_t number = 0;

  friend auto operator<=>(const PackBlobKey&, const PackBlobKey&) = default;
};

// "the Vok file 00000000000004d2": the blob named in a message.
std::string DescribeBlob(const PackBlobKey& key);

// One entry of the index.
struct PackBlob {
  PackBlobKey key;
  int64_t offset = 0;
  int64_t length = 0;
  uint32_t checksum = 0;  // CRC-32C of its bytes

  bool operator==(const PackBlob&) const = default;
};

// Where the writer puts a blob of `length` bytes when the pack so far ends at `position`: there,
// or at the next block boundary when starting there would cross one more boundary than needed.
int64_t PackBlobStart(int64_t position, int64_t length);

// The index of a pack, as read and checked.
class PackIndex {
 public:
  // Reads the header, trailer and index of a pack of `fileSize` bytes and checks every field;
  // false with `error` saying what is wrong (the index then empty). Never reads past
  // `fileSize`; allocates only for an index whose size fits the file.
  bool Load(parity::Readable& file, int64_t fileSize, std::string& error);

  // The blobs in the order of the file.
  const std::vector<PackBlob>& blobs() const { return blobs_; }

  // The blob `key`; null when the pack has none.
  const PackBlob* Find(const PackBlobKey& key) const;

 private:
  std::vector<PackBlob> blobs_;
  std::vector<uint32_t> byKey_;  // positions in blobs_, in order of key
};

// What reading a blob found.
enum class BlobRead { kSound, kDamaged, kFailed };

// Takes the bytes of a blob in order; false stops the read.
using BlobSink = std::function<bool(std::span<const uint8_t> bytes)>;

// Feeds the bytes of `blob` from `file` to `sink` in pieces of at most kPackReadPiece, checking
// their CRC-32C on the way: kDamaged (with `error` naming the blob) when it fails, after all the
// bytes were given; kFailed with `error` set when a read fails or the sink stops.
BlobRead StreamPackBlob(parity::Readable& file, const PackBlob& blob, const BlobSink& sink, std::string& error);

// The bytes of `blob` in `bytes`, as StreamPackBlob judges them.
BlobRead ReadPackBlob(parity::Readable& file, const PackBlob& blob, std::vector<uint8_t>& bytes, std::string& error);

// Writes the bytes of `blob` to `temporary`, flushes it and renames it to `target`, a file of its
// own that the tools can be given; a damaged blob is written too (the tools judge a damaged Vok
// file block by block) and reported kDamaged. kFailed with `error` set leaves no `target` of it
// and no `temporary`.
BlobRead WritePackBlobToFile(parity::Readable& file, const PackBlob& blob, const std::string& temporary,
                             const std::string& target, std::string& error);

// Takes the bytes of a pack being built at absolute offsets; false with `error` set stops it.
using PackWriteAt = std::function<bool(int64_t offset, std::span<const uint8_t> bytes, std::string& error)>;

// The small blobs a builder holds back to fill the blocks of a pack: the bound on its memory,
// at most this many blocks.
inline constexpr size_t kPackHeldBlobs = 64;

// Lays out a pack as its blobs come in and writes it through a PackWriteAt: the blobs, then the
// header, index and trailer at the end. A blob of more than a block is streamed in pieces and
// written as they come; a smaller one given whole is held back among at most kPackHeldBlobs
// others, so that the one that best fills what is left of the current block goes there: small
// blobs share blocks and the padding stays small. The index lists the blobs in file order, not
// in the order they came. Memory: the index (32 bytes and a key a blob) and the blobs held back.
class PackBuilder {
 public:
  explicit PackBuilder(PackWriteAt writeAt);

  // True when a blob of `length` bytes still fits under kPackTargetSize, or the pack is empty (a
  // blob longer than the target gets a pack of its own). Each blob held back is counted as a
  // whole block, so that the pack never ends past the target.
  bool HasRoomFor(int64_t length) const;

  // Starts the blob `key` of exactly `length` bytes, to be given in pieces; false with `error`
  // set when a blob is open, the key is in the pack already, the length is out of bounds, or an
  // earlier write failed.
  bool BeginBlob(const PackBlobKey& key, int64_t length, std::string& error);

  // Adds the next bytes of the open blob; false with `error` set when they go past its length or
  // the write fails (the pack is then beyond use).
  bool AppendToBlob(std::span<const uint8_t> bytes, std::string& error);

  // Closes the open blob; false with `error` set when it is shorter than its length.
  bool EndBlob(std::string& error);

  // Drops the open blob, as if it had not been begun: the next one takes its place.
  void CancelBlob();

  // Adds a blob held whole: one of at most a block is held back to be placed later, a larger
  // one is written at once. False with `error` set as BeginBlob and AppendToBlob say.
  bool AddBlob(const PackBlobKey& key, std::span<const uint8_t> bytes, std::string& error);

  // Places the blobs held back and writes the header, index and trailer; the pack's whole size in
  // `size`, past which any byte a cancelled blob left is to be cut. False with `error` set when a
  // blob is open or a write fails.
  bool Finish(int64_t& size, std::string& error);

  // The blobs placed so far, in file order (all of them after Finish).
  const std::vector<PackBlob>& blobs() const { return blobs_; }

 private:
  struct HeldBlob {
    PackBlobKey key;
    std::vector<uint8_t> bytes;
  };

  bool Admit(const PackBlobKey& key, int64_t length, std::string& error) const;
  bool Write(int64_t offset, std::span<const uint8_t> bytes, std::string& error);
  bool PadTo(int64_t start, std::string& error);
  // Writes held_[held] where PackBlobStart puts it and takes it into the index.
  bool Place(size_t held, std::string& error);
  // Places the held blobs that fit what is left of the current block, longest first.
  bool FillBlock(std::string& error);
  // Places at least one held blob: FillBlock's, else the longest, which starts the next block.
  bool PlaceNext(std::string& error);

  PackWriteAt writeAt_;
  std::vector<PackBlob> blobs_;
  std::set<PackBlobKey> keys_;
  std::vector<HeldBlob> held_;
  int64_t end_ = static_cast<int64_t>(kPackHeaderSize);  // where the last blob placed ends
  PackBlob open_;
  int64_t openWritten_ = 0;
  bool blobOpen_ = false;
  bool broken_ = false;
};

// A pack written to a temporary file and renamed into place whole by Commit; a writer dropped
// without a committed pack removes its temporary and leaves nothing under the target.
class PackWriter {
 public:
  // Creates `temporary` (removing one a killed run left) for the pack that Commit puts at
  // `target`; null with `error` set when it cannot be created.
  static std::unique_ptr<PackWriter> Create(const std::string& temporary, const std::string& target,
                                            std::string& error);
  ~PackWriter();
  PackWriter(const PackWriter&) = delete;
  PackWriter& operator=(const PackWriter&) = delete;

  // Where the blobs go.
  PackBuilder& builder() { return builder_; }

  // Finishes the pack, flushes it and renames it over `target`; false with `error` set on any
  // failure, `target` then untouched and the temporary removed.
  bool Commit(std::string& error);

 private:
  PackWriter(std::string temporary, std::string target, OutputFile file);

  std::string temporary_, target_;
  OutputFile file_;
  PackBuilder builder_;
};

// A pack file opened for reading by its UTF-8 path; one thread at a time.
class PackFileReader final : public parity::Readable {
 public:
  explicit PackFileReader(const std::string& path);
  ~PackFileReader() override;
  PackFileReader(const PackFileReader&) = delete;
  PackFileReader& operator=(const PackFileReader&) = delete;

  // False when the file could not be opened.
  bool opened() const;
  // The file's size; -1 when it cannot be told.
  int64_t size() const;
  int64_t ReadAt(int64_t offset, void* buffer, int64_t count) override;

 private:
  FileHandle handle_;
};

// What a compaction did with the blobs it was asked to keep.
struct CompactionReport {
  std::vector<PackBlobKey> kept;     // copied, their CRC-32C checked
  std::vector<PackBlobKey> damaged;  // failed their CRC-32C in the old pack: left out
  std::vector<PackBlobKey> missing;  // wanted but not in the old pack
};

// Copies the blobs of `from` (its index `index`) whose keys are in `wanted` into `into`, in the
// old pack's order; damaged and missing ones are reported, not copied. False with `error` set
// when a read or write fails.
bool CompactInto(parity::Readable& from, const PackIndex& index, const std::set<PackBlobKey>& wanted, PackBuilder& into,
                 CompactionReport& report, std::string& error);

// CompactInto a new pack written through `temporary` to `target`. The old pack stays: the
// caller renames and removes it once the manifest that names the new one is committed. False
// with `error` set on any failure, no pack then at `target`.
bool CompactPack(parity::Readable& from, const PackIndex& index, const std::set<PackBlobKey>& wanted,
                 const std::string& temporary, const std::string& target, CompactionReport& report, std::string& error);
