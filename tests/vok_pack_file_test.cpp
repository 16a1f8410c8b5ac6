// The store's pack files: many blobs and a large one streamed in pieces read back byte for
// byte, a damaged blob reported alone, every kind of damage to the header, index and trailer
// refused, failed writes that leave no pack, and compaction.

#include <gtest/gtest.h>

#include <algorithm>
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
#include "vok/ranges/pack_file.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The same count and seed give the same bytes on each run, since the sequence of mt19937 is fixed
// by the C++ standard. A failure can therefore be repeated, and different seeds keep the blobs of
// a test distinguishable.
Bytes RandomBytes(size_t count, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes bytes(count);
  for (auto& byte : bytes) byte = static_cast<uint8_t>(random());
  return bytes;
}

// Holds a reference to the caller's bytes, not a copy. The vector must outlive the reader, and a
// later change to it shows up in the next read: the damaged-blob test loads its index first and
// flips a byte afterwards through the same reader.
class MemoryFile final : public parity::Readable {
 public:
  explicit MemoryFile(const Bytes& bytes) : bytes_(bytes) {}
  int64_t ReadAt(int64_t offset, void* buffer, int64_t count) override {
    EXPECT_TRUE(offset >= 0 && count >= 0);
    // Reads past the end behave as in a real file: nothing at or beyond the end, and a short count
    // across it. With 4000 bytes, a read of 100 at 3990 returns 10. The comparison comes before
    // the subtraction, so the count cannot turn negative.
    if (offset >= static_cast<int64_t>(bytes_.size())) return 0;
    count = std::min<int64_t>(count, static_cast<int64_t>(bytes_.size()) - offset);
    std::memcpy(buffer, bytes_.data() + offset, static_cast<size_t>(count));
    return count;
  }

 private:
  const Bytes& bytes_;
};

// A pack built in memory.
struct MemoryPack {
  // The callback below captures `this` to reach this buffer, so a pack has to stay at the address
  // where it was built; a copied or moved callback would still write into the old object.
  Bytes bytes;
  PackBuilder builder{[this](int64_t offset, std::span<const uint8_t> piece, std::string&) {
    const auto at = static_cast<size_t>(offset);
    // Pieces may arrive at any offset. The buffer grows to the end of the piece and the gap is
    // filled with zeros: a piece at 5000 after 3000 bytes leaves 2000 zeros between. A piece that
    // lands inside the buffer overwrites what was there.
    if (bytes.size() < at + piece.size()) bytes.resize(at + piece.size());
    std::copy(piece.begin(), piece.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    return true;
  }};

  Bytes Finish() {
    int64_t size = 0;
    std::string error;
    EXPECT_TRUE(builder.Finish(size, error)) << error;
    // The length that Finish reports decides where the pack ends, not how far the writes reached,
    // so the buffer is brought to exactly that length before it is read back.
    bytes.resize(static_cast<size_t>(size));
    return bytes;
  }
};

// A pack of a few blobs of every kind, one of them empty, one spanning blocks.
struct SamplePack {
  // The tests pick these by position: 3 is the 9000-byte blob that gets damaged, 4 the empty one,
  // and 5 has the largest number a key can hold. Inserting or reordering entries means changing
  // those positions too.
  std::vector<std::pair<PackBlobKey, Bytes>> blobs = {
      {{PackBlobKind::kVokFile, 7}, RandomBytes(1500, 1)},
      {{PackBlobKind::kParity, 7}, RandomBytes(3000, 2)},
      {{PackBlobKind::kCopy, 0x3f0a}, RandomBytes(200, 3)},
      {{PackBlobKind::kGroup, 1}, RandomBytes(9000, 4)},
      {{PackBlobKind::kVokFile, 8}, {}},
      {{PackBlobKind::kCopy, ~uint64_t{0}}, RandomBytes(40, 5)},
  };
  Bytes file;

  SamplePack() {
    MemoryPack pack;
    std::string error;
    for (const auto& [key, bytes] : blobs) EXPECT_TRUE(pack.builder.AddBlob(key, bytes, error)) << error;
    file = pack.Finish();
  }
};

// Stores the low half first, then the high half four bytes on. For 6 + 2^59 the word at `at` is 6
// and the next one is 0x08000000.
void Put64At(Bytes& file, size_t at, uint64_t value) {
  Put32(file.data() + at, static_cast<uint32_t>(value));
  Put32(file.data() + at + 4, static_cast<uint32_t>(value >> 32));
}

// The high half is widened to 64 bits before the shift; shifting the 32-bit value by 32 would be
// undefined.
uint64_t Get64At(const Bytes& file, size_t at) {
  return Get32(file.data() + at) | uint64_t{Get32(file.data() + at + 4)} << 32;
}

// The checksums of the index and trailer made to fit again, so that a field itself is judged.
void Reseal(Bytes& file) {
  // The trailer's fields as used here: the index's offset at 0, the number of blobs at 8, the
  // index's checksum at 16 and the trailer's own checksum at 20. The file must be at least a
  // trailer long, or this subtraction wraps.
  const size_t trailer = file.size() - kPackTrailerSize;
  const uint64_t index = Get64At(file, trailer);
  // A case may have set an offset beyond the trailer. There is then no index range to sum, and the
  // length below would wrap, so the old index checksum stays as it is.
  if (index <= trailer) {
    Put32(file.data() + trailer + 16, parity::Crc32c(file.data() + index, trailer - static_cast<size_t>(index)));
  }
  // This has to come last: the 20 bytes it covers include the index's checksum at 16, which may
  // just have been rewritten.
  Put32(file.data() + trailer + 20, parity::Crc32c(file.data() + trailer, 20));
}

// An empty result means that the index loaded; otherwise it is the loader's own message, which the
// damage table searches for a fragment.
std::string LoadError(const Bytes& file) {
  MemoryFile source(file);
  PackIndex index;
  std::string error;
  return index.Load(source, static_cast<int64_t>(file.size()), error) ? std::string() : error;
}

// Binary mode keeps line-end translation from altering the bytes on Windows. A file that cannot be
// opened yields an empty vector, so the comparisons with non-empty contents fail rather than pass.
Bytes FileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A scratch folder, removed at the end of the test.
struct ScratchFolder {
  // The random number in the name keeps test processes that run side by side out of each other's
  // folders.
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("vok-packs-" + std::to_string(std::random_device{}()));
  ScratchFolder() { std::filesystem::create_directories(path); }
  // Tests declare the folder before the readers and writers that use it. Locals are destroyed in
  // reverse order, so those files are closed by the time the folder is removed, which matters on
  // Windows.
  ~ScratchFolder() { std::filesystem::remove_all(path); }
  std::string operator/(const char* name) const { return (path / name).string(); }
};

// Every byte of `file` outside its header, blobs, index and trailer is a zero of padding.
void ExpectNothingBetweenBlobs(const Bytes& file, const PackIndex& index) {
  // Works on a copy: the known parts are overwritten with zeros, after which a byte that is not
  // zero can only lie in the padding. The index passed in must be the one loaded from this same
  // file.
  Bytes outside = file;
  std::fill_n(outside.begin(), kPackHeaderSize, 0);
  for (const PackBlob& blob : index.blobs()) {
    std::fill_n(outside.begin() + static_cast<std::ptrdiff_t>(blob.offset), blob.length, 0);
  }
  // The index and trailer are found by counting back from the end, as the trailer follows directly
  // on the index's entries.
  std::fill_n(outside.end() - static_cast<std::ptrdiff_t>(index.blobs().size() * kPackEntrySize + kPackTrailerSize),
              index.blobs().size() * kPackEntrySize + kPackTrailerSize, 0);
  EXPECT_EQ(std::count(outside.begin(), outside.end(), 0), static_cast<std::ptrdiff_t>(outside.size()));
}

TEST(PackFile, ManySmallBlobsAndALargeOneInPiecesReadBackWhole) {
  const ScratchFolder folder;
  std::mt19937 random(11);
  std::vector<std::pair<PackBlobKey, Bytes>> blobs;
  for (uint32_t i = 0; i < 3000; ++i) {
    const auto kind = static_cast<PackBlobKind>(1 + i % 4);
    // Kinds cycle through 1 to 4 and lengths run from 200 to 2000. The loop counter in the low 32
    // bits makes each number unique, whatever the random high half is; a repeated key would be
    // refused by the builder.
    blobs.push_back({{kind, uint64_t{random()} << 32 | i}, RandomBytes(200 + random() % 1801, i)});
  }
  const PackBlobKey largeKey{PackBlobKind::kVokFile, 42};
  // Longer than three read pieces and not a multiple of one, so reading it back takes several full
  // pieces and a short last one.
  const Bytes large = RandomBytes(3 * kPackReadPiece + 12345, 99);
  std::string error;
  auto writer = PackWriter::Create(folder / "pack.new", folder / "pack", error);
  ASSERT_NE(writer, nullptr) << error;
  // Half of the small blobs go in before the large one and half after it, so the large one is
  // streamed into a pack already in use and the builder has to carry on afterwards.
  for (size_t i = 0; i < blobs.size() / 2; ++i)
    ASSERT_TRUE(writer->builder().AddBlob(blobs[i].first, blobs[i].second, error)) << error;
  ASSERT_TRUE(writer->builder().BeginBlob(largeKey, static_cast<int64_t>(large.size()), error)) << error;
  // 7919 is prime, so the ends of the pieces shift against the block boundaries instead of lining
  // up with them. The last piece is whatever remains.
  for (size_t at = 0; at < large.size(); at += 7919) {
    const size_t piece = std::min<size_t>(7919, large.size() - at);
    ASSERT_TRUE(writer->builder().AppendToBlob(std::span(large).subspan(at, piece), error)) << error;
  }
  ASSERT_TRUE(writer->builder().EndBlob(error)) << error;
  for (size_t i = blobs.size() / 2; i < blobs.size(); ++i)
    ASSERT_TRUE(writer->builder().AddBlob(blobs[i].first, blobs[i].second, error)) << error;
  ASSERT_TRUE(writer->Commit(error)) << error;
  EXPECT_FALSE(std::filesystem::exists(folder / "pack.new"));
  // Added after the writing, for the checks below. Any earlier, it would shift the halves of the
  // two loops above and be written a second time under the same key.
  blobs.push_back({largeKey, large});

  PackFileReader file(folder / "pack");
  ASSERT_TRUE(file.opened());
  PackIndex index;
  ASSERT_TRUE(index.Load(file, file.size(), error)) << error;
  ASSERT_EQ(index.blobs().size(), blobs.size());
  for (const auto& [key, bytes] : blobs) {
    const PackBlob* blob = index.Find(key);
    ASSERT_NE(blob, nullptr) << DescribeBlob(key);
    Bytes read;
    ASSERT_EQ(ReadPackBlob(file, *blob, read, error), BlobRead::kSound) << error;
    ASSERT_EQ(read, bytes) << DescribeBlob(key);
    // No blob crosses more block boundaries than its length needs.
    const int64_t blocks = (blob->length + kPackBlockSize - 1) / kPackBlockSize;
    // The left side counts the blocks touched, from that of the first byte to that of the last.
    // With blocks of B bytes, a blob of B/2 bytes placed at 3B/4 touches two where one is enough,
    // and fails. The formula needs a length above zero, which holds for each blob here.
    EXPECT_EQ((blob->offset + blob->length - 1) / kPackBlockSize - blob->offset / kPackBlockSize + 1, blocks);
  }
  // A key is kind and number together: 42 is in the pack as the large Vok file, which must not
  // answer for a parity blob of the same number.
  EXPECT_EQ(index.Find({PackBlobKind::kParity, 42}), nullptr);
  // Small blobs share blocks, the ones held back filling what is left of each: the padding stays
  // a small share of the pack (placing each blob where it comes would leave a sixth of it).
  int64_t blobBytes = 0;
  for (const auto& blob : blobs) blobBytes += static_cast<int64_t>(blob.second.size());
  const auto frame = static_cast<int64_t>(kPackHeaderSize + blobs.size() * kPackEntrySize + kPackTrailerSize);
  // What remains of the file after the frame and the blobs' own bytes is padding, and it must stay
  // below 2.5 % of the blobs' bytes.
  EXPECT_LT(file.size() - frame - blobBytes, blobBytes / 40);
  // The large one written out as a file of its own.
  EXPECT_EQ(WritePackBlobToFile(file, *index.Find(largeKey), folder / "out.new", folder / "out.vok", error),
            BlobRead::kSound)
      << error;
  EXPECT_EQ(FileBytes(folder / "out.vok"), large);
  EXPECT_FALSE(std::filesystem::exists(folder / "out.new"));
}

TEST(PackFile, AWriterClosesItsPackAtTheTargetSize) {
  MemoryPack pack;
  std::string error;
  uint64_t number = 0;
  // The room is asked for before each blob, as a caller filling packs would do. The running number
  // keeps the keys apart although the contents are equal.
  while (pack.builder.HasRoomFor(3000))
    ASSERT_TRUE(pack.builder.AddBlob({PackBlobKind::kCopy, number++}, Bytes(3000, 1), error));
  const Bytes file = pack.Finish();
  EXPECT_LE(static_cast<int64_t>(file.size()), kPackTargetSize);
  // The lower bound shows that the builder does not stop far too early: it may fall short of the
  // target by at most one block for each blob it can hold back, and two more.
  EXPECT_GT(static_cast<int64_t>(file.size()), kPackTargetSize - int64_t{kPackHeldBlobs + 2} * kPackBlockSize);
  // An empty pack takes a blob of any length: one larger than the target gets a pack of its own.
  MemoryPack empty;
  EXPECT_TRUE(empty.builder.HasRoomFor(2 * kPackTargetSize));
}

TEST(PackFile, ADamagedBlobIsReportedAloneAndLeftOutOfACompaction) {
  const SamplePack sample;
  Bytes file = sample.file;
  MemoryFile source(file);
  PackIndex index;
  std::string error;
  ASSERT_TRUE(index.Load(source, static_cast<int64_t>(file.size()), error)) << error;
  const PackBlobKey rotten = sample.blobs[3].first;
  // One bit changes in byte 4100 of the 9000. The index was loaded before, so it still carries the
  // checksum of the sound bytes, and the frame itself stays intact.
  file[static_cast<size_t>(index.Find(rotten)->offset + 4100)] ^= 0x20;
  for (const auto& [key, bytes] : sample.blobs) {
    Bytes read;
    std::string why;
    const BlobRead verdict = ReadPackBlob(source, *index.Find(key), read, why);
    if (key == rotten) {
      EXPECT_EQ(verdict, BlobRead::kDamaged);
      EXPECT_NE(why.find("group file 0000000000000001 in its pack is damaged"), std::string::npos) << why;
    } else {
      EXPECT_EQ(verdict, BlobRead::kSound) << why;
      EXPECT_EQ(read, bytes);
    }
  }
  // Written out as a file of its own all the same, for the tools to judge block by block.
  const ScratchFolder folder;
  EXPECT_EQ(WritePackBlobToFile(source, *index.Find(rotten), folder / "g.new", folder / "g", error),
            BlobRead::kDamaged);
  // The copy has its full length under its final name although the verdict is damaged; only its
  // content differs from the original.
  EXPECT_EQ(FileBytes(folder / "g").size(), sample.blobs[3].second.size());
  EXPECT_NE(FileBytes(folder / "g"), sample.blobs[3].second);
  // A compaction keeps the wanted blobs byte for byte, leaves the damaged one out and names the
  // missing one.
  const PackBlobKey absent{PackBlobKind::kCopy, 5};
  // Three sound blobs, one of them empty, then the damaged one and a key that the pack lacks.
  // Blobs 1 and 2 are sound but not asked for, so they must turn up neither in the report nor in
  // the new pack.
  const std::set<PackBlobKey> wanted = {sample.blobs[0].first, rotten, sample.blobs[4].first, sample.blobs[5].first,
                                        absent};
  MemoryPack compacted;
  CompactionReport report;
  ASSERT_TRUE(CompactInto(source, index, wanted, compacted.builder, report, error)) << error;
  const Bytes result = compacted.Finish();
  // Sorted because the order in which blobs are kept is not part of what is tested. The expected
  // list is written in key order.
  std::sort(report.kept.begin(), report.kept.end());
  EXPECT_EQ(report.kept, (std::vector{sample.blobs[0].first, sample.blobs[4].first, sample.blobs[5].first}));
  EXPECT_EQ(report.damaged, std::vector{rotten});
  EXPECT_EQ(report.missing, std::vector{absent});
  MemoryFile newSource(result);
  PackIndex newIndex;
  ASSERT_TRUE(newIndex.Load(newSource, static_cast<int64_t>(result.size()), error)) << error;
  ASSERT_EQ(newIndex.blobs().size(), 3u);
  for (const size_t i : {size_t{0}, size_t{4}, size_t{5}}) {
    Bytes read;
    EXPECT_EQ(ReadPackBlob(newSource, *newIndex.Find(sample.blobs[i].first), read, error), BlobRead::kSound);
    EXPECT_EQ(read, sample.blobs[i].second);
  }
  // The damaged blob's bytes, copied before its checksum failed, left nothing behind.
  ExpectNothingBetweenBlobs(result, newIndex);
}

TEST(PackFile, TheReaderRefusesEveryKindOfDamageToItsFrame) {
  const SamplePack sample;
  const size_t trailer = sample.file.size() - kPackTrailerSize;
  // Read from the sound file once. The cases work on copies of it, so the offsets of the trailer
  // and of the entries hold in each copy until a case moves or cuts something.
  const size_t index = static_cast<size_t>(Get64At(sample.file, trailer));
  // Within an entry the cases use the kind at 0, a reserved byte at 2, the offset at 16 and the
  // length at 24. The first 16 bytes identify the blob, which is why copying them makes a
  // duplicate.
  const auto entry = [index](size_t i) { return index + i * kPackEntrySize; };
  struct Damage {
    const char* name;
    std::function<void(Bytes&)> apply;
    // False where a checksum or a check before it has to refuse the file; true where the checksums
    // must fit, so that the field's own rule is what refuses it.
    bool reseal;
    const char* error;
  };
  // The sample has six blobs. The count 6 + 2^59 is chosen for its product with the entry size:
  // 2^59 times 32 is 2^64, which vanishes in 64 bits and leaves the size of six entries, so a
  // plain multiplication would find that everything fits.
  const Damage damages[] = {
      {"another magic", [](Bytes& f) { f[2] = 'X'; }, false, "not a pack file"},
      {"a later version", [](Bytes& f) { Put32(f.data() + 8, 2); }, false, "version 2"},
      {"flags set", [](Bytes& f) { f[12] = 1; }, false, "flags not zero"},
      {"no trailer magic", [](Bytes& f) { f.back() = 'X'; }, false, "without its trailer"},
      {"a flipped trailer bit", [&](Bytes& f) { f[trailer + 3] ^= 4; }, false, "trailer's checksum"},
      {"a flipped index bit", [&](Bytes& f) { f[entry(1) + 9] ^= 1; }, false, "index's checksum"},
      {"an index offset one off", [&](Bytes& f) { Put64At(f, trailer, index + 1); }, true,
       "does not end at the trailer"},
      {"an index offset inside the header", [&](Bytes& f) { Put64At(f, trailer, 8); }, true, "does not end"},
      {"an index offset past the file", [&](Bytes& f) { Put64At(f, trailer, ~uint64_t{0} - 7); }, true, "does not end"},
      {"one blob more", [&](Bytes& f) { Put64At(f, trailer + 8, 7); }, true, "does not end"},
      {"a count the file cannot hold", [&](Bytes& f) { Put64At(f, trailer + 8, ~uint64_t{0}); }, true, "does not end"},
      {"a count whose size wraps to fit", [&](Bytes& f) { Put64At(f, trailer + 8, 6 + (uint64_t{1} << 59)); }, true,
       "does not end"},
      {"an unknown kind", [&](Bytes& f) { f[entry(2)] = 5; }, true, "entry 2: unknown kind 5"},
      {"kind zero", [&](Bytes& f) { f[entry(0)] = 0; }, true, "entry 0: unknown kind 0"},
      {"a reserved byte", [&](Bytes& f) { f[entry(1) + 2] = 1; }, true, "entry 1: reserved"},
      {"a blob inside the header", [&](Bytes& f) { Put64At(f, entry(0) + 16, 4); }, true, "entry 0: a blob at 4"},
      {"overlapping blobs", [&](Bytes& f) { Put64At(f, entry(2) + 16, Get64At(f, entry(2) + 16) - 1); }, true,
       "entry 2: a blob"},
      {"blobs out of order", [&](Bytes& f) { Put64At(f, entry(3) + 16, 16); }, true, "entry 3: a blob at 16"},
      {"a blob into the index", [&](Bytes& f) { Put64At(f, entry(5) + 24, 10000); }, true, "entry 5: a blob"},
      {"a length that wraps", [&](Bytes& f) { Put64At(f, entry(5) + 24, ~uint64_t{0} - 100); }, true,
       "entry 5: a blob"},
      {"an offset past the file", [&](Bytes& f) { Put64At(f, entry(5) + 16, uint64_t{1} << 63); }, true,
       "entry 5: a blob"},
      {"a blob named twice", [&](Bytes& f) { std::copy_n(f.begin() + entry(0), 16, f.begin() + entry(4)); }, true,
       "twice"},
      {"a byte cut off the end", [](Bytes& f) { f.pop_back(); }, false, "without its trailer"},
      {"a byte added at the end", [](Bytes& f) { f.push_back(0); }, false, "without its trailer"},
      {"the trailer cut off", [&](Bytes& f) { f.resize(trailer); }, false, "without its trailer"},
      {"cut to its header", [](Bytes& f) { f.resize(kPackHeaderSize); }, false, "shorter than its header"},
      {"nothing at all", [](Bytes& f) { f.clear(); }, false, "shorter than its header"},
  };
  // The undamaged pack has to load first; otherwise the refusals below would prove nothing about
  // the damage.
  ASSERT_EQ(LoadError(sample.file), "");
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    Bytes file = sample.file;
    damage.apply(file);
    // Runs after the damage, since it sums the changed bytes. The cases that cut the file short
    // leave it out, because Reseal needs a whole trailer at the end.
    if (damage.reseal) Reseal(file);
    const std::string error = LoadError(file);
    EXPECT_NE(error, "");
    EXPECT_NE(error.find(damage.error), std::string::npos) << error;
  }
}

TEST(PackFile, AFailedWriteLeavesNoPack) {
  const ScratchFolder folder;
  const std::string target = folder / "pack";
  const std::string temporary = folder / "pack.new";
  // The stream is a temporary and closes at the end of this statement, so the leftover is on disk
  // before Create meets it. Create must cope with an existing file of that name.
  std::ofstream(temporary) << "left by a killed run";
  std::string error;
  {
    // Abandoned halfway: a blob shorter than it was begun with.
    auto writer = PackWriter::Create(temporary, target, error);
    ASSERT_NE(writer, nullptr) << error;
    ASSERT_TRUE(writer->builder().AddBlob({PackBlobKind::kVokFile, 1}, Bytes(100, 1), error));
    // The key decides, not the content: 10 bytes under a key used for 100 are refused. The refusal
    // does not spoil the writer, as the next blob can still be begun.
    EXPECT_FALSE(writer->builder().AddBlob({PackBlobKind::kVokFile, 1}, Bytes(10, 1), error));
    EXPECT_NE(error.find("in the pack already"), std::string::npos) << error;
    ASSERT_TRUE(writer->builder().BeginBlob({PackBlobKind::kCopy, 2}, 50, error));
    // 51 bytes exceed the announced 50 and are refused whole. They do not count towards the blob,
    // so the 20 after them are accepted; EndBlob then finds 30 missing and the blob stays open,
    // which is what stops Commit.
    EXPECT_FALSE(writer->builder().AppendToBlob(Bytes(51, 2), error));
    EXPECT_NE(error.find("longer than the 50 bytes"), std::string::npos) << error;
    ASSERT_TRUE(writer->builder().AppendToBlob(Bytes(20, 2), error));
    EXPECT_FALSE(writer->builder().EndBlob(error));
    EXPECT_FALSE(writer->Commit(error));
    EXPECT_NE(error.find("still open"), std::string::npos) << error;
  }
  // The writer went out of scope with the block above, and its destructor has removed the
  // temporary, including the leftover it replaced.
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_FALSE(std::filesystem::exists(temporary));
  {
    // Dropped without a commit.
    auto writer = PackWriter::Create(temporary, target, error);
    ASSERT_TRUE(writer->builder().AddBlob({PackBlobKind::kVokFile, 1}, Bytes(100, 1), error));
  }
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_FALSE(std::filesystem::exists(temporary));
  // A rename refused (a folder that is not empty is in the way).
  std::filesystem::create_directories(folder.path / "pack" / "inside");
  auto writer = PackWriter::Create(temporary, target, error);
  ASSERT_TRUE(writer->builder().AddBlob({PackBlobKind::kVokFile, 1}, Bytes(100, 1), error));
  // The obstacle shows only at the rename, after the bytes were written. The writer still exists
  // here, so the temporary checked below was removed by the failed Commit and not by the
  // destructor.
  EXPECT_FALSE(writer->Commit(error));
  EXPECT_TRUE(std::filesystem::is_directory(folder.path / "pack" / "inside"));
  EXPECT_FALSE(std::filesystem::exists(temporary));
}

TEST(PackFile, AFailedWriteOfTheBytesMakesTheBuilderRefuseTheRest) {
  int64_t room = 8000;
  PackBuilder builder([&](int64_t, std::span<const uint8_t> bytes, std::string& error) {
    // Room is used up even by a write that fails, so it stays negative and further writes fail as
    // well until the test resets it.
    room -= static_cast<int64_t>(bytes.size());
    if (room < 0) error = "No space left on device";
    return room >= 0;
  });
  std::string error;
  // Blobs of more than a block, written at once; the second one's padding finds no room.
  ASSERT_TRUE(builder.AddBlob({PackBlobKind::kCopy, 1}, Bytes(5000, 1), error));
  EXPECT_FALSE(builder.AddBlob({PackBlobKind::kCopy, 2}, Bytes(5000, 1), error));
  EXPECT_EQ(error, "No space left on device");
  // With plenty of room again the callback would succeed, so the refusals that follow come from
  // the builder remembering its failed write. Without that, a pack with a hole in it could be
  // finished.
  room = 1 << 20;
  EXPECT_FALSE(builder.AddBlob({PackBlobKind::kCopy, 3}, Bytes(10, 1), error));
  int64_t size = 0;
  EXPECT_FALSE(builder.Finish(size, error));
  EXPECT_NE(error.find("earlier write"), std::string::npos) << error;
}

TEST(PackFile, ACompactedPackReplacesNothingUntilItIsWhole) {
  const ScratchFolder folder;
  const SamplePack sample;
  MemoryFile source(sample.file);
  PackIndex index;
  std::string error;
  ASSERT_TRUE(index.Load(source, static_cast<int64_t>(sample.file.size()), error)) << error;
  // Blobs of 3000 and 9000 bytes, which together cannot lie within the first 4000 bytes of the
  // pack; the cut source further down depends on this.
  const std::set<PackBlobKey> wanted = {sample.blobs[1].first, sample.blobs[3].first};
  CompactionReport report;
  ASSERT_TRUE(CompactPack(source, index, wanted, folder / "new.tmp", folder / "new", report, error)) << error;
  EXPECT_FALSE(std::filesystem::exists(folder / "new.tmp"));
  PackFileReader file(folder / "new");
  PackIndex compacted;
  ASSERT_TRUE(compacted.Load(file, file.size(), error)) << error;
  ASSERT_EQ(compacted.blobs().size(), 2u);
  for (const size_t i : {size_t{1}, size_t{3}}) {
    Bytes read;
    EXPECT_EQ(ReadPackBlob(file, *compacted.Find(sample.blobs[i].first), read, error), BlobRead::kSound);
    EXPECT_EQ(read, sample.blobs[i].second);
  }
  // The old pack cut short under it: the compaction fails and leaves no new pack.
  Bytes cut(sample.file.begin(), sample.file.begin() + 4000);
  MemoryFile shortSource(cut);
  // The index still describes the whole pack, so it points past the end of the shortened source.
  // Bytes that cannot be read make the compaction fail, unlike a checksum that does not fit, which
  // is reported as a damaged blob while the rest is kept.
  EXPECT_FALSE(CompactPack(shortSource, index, wanted, folder / "other.tmp", folder / "other", report, error));
  EXPECT_NE(error.find("from its pack"), std::string::npos) << error;
  EXPECT_FALSE(std::filesystem::exists(folder / "other"));
  EXPECT_FALSE(std::filesystem::exists(folder / "other.tmp"));
}

}  // namespace
