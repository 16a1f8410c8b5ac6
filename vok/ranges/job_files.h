#pragma once
// The files of vok's jobs as the engine and the parity see them: a file of the tree (or a range
// of it) as the walk saw it, read positionally; a new Vok file in the store; the output of a
// repair, written sparse and digested as it is written, or opened again to be patched; the blocks
// a repair in place would change; the checksums of the pieces of what a repair writes.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/content_digest.h"
#include "parity/encoder.h"
#include "parity/layout.h"
#include "parity/range_repair.h"
#include "platform/atomic_replace.h"
#include "vok/ranges/rebuilt_blocks.h"
#include "vok/ranges/media_reads.h"
#include "vok/tree_reads.h"

// What every read of a job reports to the pool: that it moved (for telling a hung read from a
// slow one) and whether the job is to stop (given up, or the run stopped).
struct JobSignals {
  std::atomic<int64_t>* progress = nullptr;  // bumped by every read
  const std::atomic<bool>* stop = nullptr;   // when set, no read is issued any more and the job ends
  bool* fileChanged = nullptr;               // set when a file of the tree is not the one the walk saw
};

// A job's files for opening: its file of the tree as the walk saw it, and the store's files
// under the tree's root. Its messages keep the paths as given.
struct JobPaths {
  SeenFile host;
  std::string vokFile, output, parity;
};

// A file by its UTF-8 path, or the range [offset, offset + length) of it (length -1: the whole
// file), read at absolute positions; its messages name it `shown`.
class TreeFileSource final : public engine::ByteSource {
 public:
  TreeFileSource(std::string path, std::string shown, int64_t offset, int64_t length, JobSignals signals);
  // The same for a file of the tree, opened as OpenSeenFile does: one that is not the file the
  // walk saw fails to open and sets the signals' fileChanged.
  TreeFileSource(SeenFile file, std::string shown, int64_t offset, int64_t length, JobSignals signals);
  ~TreeFileSource() override;

  const char* Name() const override { return shown_.c_str(); }
  bool Open(std::string& whyNot) override;
  int64_t Size() override;
  int64_t ReadAt(int64_t offset, void* buffer, int64_t count) override;
  bool Close() override;
  uint32_t DosTime() override;
  const std::vector<engine::ByteRange>& UnreadableRanges() const override { return media_.unreadable(); }

  // Reads on past places the medium cannot give back, as zeros listed by UnreadableRanges, for
  // a check or repair that takes them as damage; off by default (a build must read every byte).
  void ReadThroughMediaErrors(bool readThrough) { readThrough_ = readThrough; }

  // Why the last open or read failed ("cannot read PATH: reason"); empty when none did.
  const std::string& error() const { return error_; }

  // Keeps a copy of the bytes of every read, for a repair in place that compares its output
  // with what the file held.
  void KeepReads(bool keep) { keepReads_ = keep; }
  // The bytes of the last read and where they lie in the range.
  const std::vector<uint8_t>& lastRead() const { return lastRead_; }
  int64_t lastReadAt() const { return lastReadAt_; }

  // Digests the bytes of the first pass over the range from its start, for a build whose Vok
  // file does not hold the content digest.
  void DigestFirstPass(bool digest);
  // The digest of the whole range when the first pass read all of it in order; empty otherwise.
  std::string FirstPassDigest();
  // Gives the bytes of the first pass over the range, while it reads in order from the start,
  // to `encoder` too; the encoder is Complete only when that pass read the whole range.
  void EncodeFirstPass(parity::ParityEncoder* encoder) { encoder_ = encoder; }

 private:
  // Reads up to `count` bytes at `position` of the file, through failing places when asked to;
  // how many, or -1 with the error set.
  int64_t ReadFileAt(int64_t position, void* buffer, int64_t count);
  // Hands the `moved` bytes read at `offset` on to the last read kept, the encoder and the digest.
  void PassOn(int64_t offset, const void* buffer, int64_t moved);

  std::string path_;
  std::optional<SeenFile> seen_;
  std::string shown_;
  int64_t start_;
  int64_t length_;
  JobSignals signals_;
  intptr_t handle_ = -1;
  int64_t filePosition_ = -1;
  std::string error_;
  bool keepReads_ = false;
  std::vector<uint8_t> lastRead_;
  int64_t lastReadAt_ = -1;
  bool digestFirstPass_ = false;
  bool digestBroken_ = false;
  int64_t digested_ = 0;
  engine::ContentDigest digest_;
  bool readThrough_ = false;
  MediaReader media_;
  parity::ParityEncoder* encoder_ = nullptr;
  int64_t encoded_ = 0;
};

// A new file in the store, created exclusively and written at absolute positions: a Vok file
// being built. Completed by Commit (closed, kept under its name), removed otherwise.
class StoreFileSink final : public engine::ByteSink {
 public:
  explicit StoreFileSink(std::string path) : path_(std::move(path)) {}
  ~StoreFileSink() override { Discard(); }

  engine::SinkStatus Create() override;
  bool WriteAt(int64_t offset, const void* bytes, int64_t count) override;
  int64_t ReadAt(int64_t offset, void* buffer, int64_t count) override;
  int64_t Size() override { return file_ == -1 ? -1 : size_; }
  engine::SinkStatus Commit() override;
  void Discard() override;

  // Why the last step failed.
  const std::string& error() const { return error_; }

 private:
  std::string path_;
  OutputFile file_ = -1;
  int64_t size_ = 0;
  bool committed_ = false;
  std::string error_;
};

// The output of a copy repair: created exclusively, written in order with whole blocks of zeros
// left as holes (a sparse file comes back as sparse as it was), digested as it is written.
class RepairOutputSink final : public engine::ByteSink {
 public:
  explicit RepairOutputSink(std::string path) : path_(std::move(path)) {}
  ~RepairOutputSink() override;

  engine::SinkStatus Create() override;
  bool WriteAt(int64_t offset, const void* bytes, int64_t count) override;
  int64_t ReadAt(int64_t, void*, int64_t) override { return -1; }
  int64_t Size() override { return written_; }
  engine::SinkStatus Commit() override;
  void Discard() override;

  // The digest of every byte written (32 hex digits), once committed.
  const std::string& digest() const { return digest_; }
  const std::string& error() const { return error_; }
  bool created() const { return file_ != -1 || committed_; }

 private:
  bool WritePending(bool all);

  std::string path_;
  OutputFile file_ = -1;
  size_t blockSize_ = 4096;
  std::string pending_;
  int64_t pendingAt_ = 0;  // where the pending bytes go, a multiple of the block size
  int64_t written_ = 0;
  engine::ContentDigest velk_;
  std::string digest_;
  bool committed_ = false;
  std::string error_;
};

// The output of a repair in place: nothing is written; the repaired bytes are digested and
// compared block by block with the bytes the source read there, and the blocks that differ
// are kept.
class InPlaceRepairSink final : public engine::ByteSink {
 public:
  // `source` is the range being repaired, `start` where the range begins in the file, and
  // `blockSize` the unit of what is kept.
  InPlaceRepairSink(TreeFileSource& source, int64_t start, uint32_t blockSize);

  engine::SinkStatus Create() override { return {}; }
  bool WriteAt(int64_t offset, const void* bytes, int64_t count) override;
  int64_t ReadAt(int64_t, void*, int64_t) override { return -1; }
  int64_t Size() override { return written_; }
  engine::SinkStatus Commit() override { return {}; }
  void Discard() override {}

  // The digest of the repaired bytes (32 hex digits).
  std::string Digest();
  // The blocks that differ from the file's, in order, neighbours merged.
  std::vector<RebuiltBlock>& blocks() { return blocks_; }
  // False when the bytes the repair replaced could not be read back.
  bool ok() const { return !readFailed_; }

 private:
  TreeFileSource& source_;
  int64_t start_;
  uint32_t blockSize_;
  int64_t written_ = 0;
  engine::ContentDigest velk_;
  std::vector<RebuiltBlock> blocks_;
  std::vector<uint8_t> scratch_;
  bool readFailed_ = false;
};

// Passes a repair's output on to another sink (or to none) and keeps the CRC-32C of every
// piece of it as it is written, pieces counted from the range's start.
class PieceChecksumSink final : public engine::ByteSink {
 public:
  // `passTo` receives every call (nullptr: the bytes go nowhere).
  explicit PieceChecksumSink(engine::ByteSink* passTo, uint32_t pieceSize = parity::kPieceSize);

  engine::SinkStatus Create() override;
  bool WriteAt(int64_t offset, const void* bytes, int64_t count) override;
  int64_t ReadAt(int64_t offset, void* buffer, int64_t count) override;
  int64_t Size() override;
  engine::SinkStatus Commit() override;
  void Discard() override;

  // The checksum of every piece written, the last one padded with zeros; empty when the
  // writes did not come in order, once each.
  const std::vector<uint32_t>& sums();

 private:
  engine::ByteSink* passTo_;
  uint32_t pieceSize_;
  std::vector<uint8_t> partial_;  // the bytes of a piece not yet complete
  std::vector<uint32_t> sums_;
  int64_t written_ = 0;
  bool inOrder_ = true;
  bool finished_ = false;
};

// A job's source (opened) as the parity reads it.
class SourceReader final : public parity::Readable {
 public:
  explicit SourceReader(engine::ByteSource& source) : source_(source) {}
  int64_t ReadAt(int64_t offset, void* buffer, int64_t count) override;

  // Whether a read failed or found the file shorter than asked.
  bool failed() const { return failed_; }

 private:
  engine::ByteSource& source_;
  bool failed_ = false;
};

// A repair's committed output, opened again to be read and patched where the parity rebuilds
// pieces; every access counts as a move of the job's reads.
class OutputPatch final : public parity::Rewritable {
 public:
  OutputPatch(const std::string& path, JobSignals signals);
  ~OutputPatch() override { Close(); }
  OutputPatch(const OutputPatch&) = delete;
  OutputPatch& operator=(const OutputPatch&) = delete;

  bool opened() const { return handle_ != kNoFile; }

  int64_t ReadAt(int64_t offset, void* buffer, int64_t count) override;
  bool WriteAt(int64_t offset, const void* bytes, int64_t count) override;

  // False when the file was not opened, a write failed or closing it did.
  bool Close();

 private:
  // False once the job is to stop; else counts the access as a move.
  bool Moved();

  FileHandle handle_;
  JobSignals signals_;
  bool writeFailed_ = false;
};
