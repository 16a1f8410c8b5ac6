/*
 * Reads ranges of files for a job and takes in the bytes a job produces, with digests, checksums
 * and progress gathered on the way so that content need not be read again. A source read goes
 * through the stop check and the range limit, then to the file, then to whatever listens: a kept
 * copy, an encoder, a digest. The file sinks are used in the order Create, WriteAt, then Commit or
 * Discard, and their handle is -1 outside that span. The in-place repair sink writes no file: it
 * compares repaired bytes with the source's last read and collects the blocks that differ.
 */
#include "vok/ranges/job_files.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "parity/parity_file.h"
#include "platform/files_platform.h"
#include "vok/ranges/digest.h"
#include "vok/file_ops.h"

namespace {

// Reads errno at the time of the call, so callers set it to 0 before the operation that may fail;
// otherwise an older error would be given as the reason.
std::string Because(const std::string& what, const std::string& path) {
  return what + " " + path + (errno != 0 ? std::string(": ") + std::strerror(errno) : std::string());
}

// Neighbouring rebuilt blocks share a record up to this size.
constexpr size_t kLargestRecord = 1 << 20;

}  // namespace

TreeFileSource::TreeFileSource(std::string path, std::string shown, int64_t offset, int64_t length,
                               JobSignals signals)
    : path_(std::move(path)),
      shown_(std::move(shown)),
      start_(std::max<int64_t>(offset, 0)),
      length_(length),
      signals_(signals),
      media_(shown_, start_, signals.progress, signals.stop) {}

// path_ stays empty here: Open looks at seen_ first and does not use path_ when it is set.
TreeFileSource::TreeFileSource(SeenFile file, std::string shown, int64_t offset, int64_t length, JobSignals signals)
    : TreeFileSource(std::string(), std::move(shown), offset, length, signals) {
  seen_ = std::move(file);
}

TreeFileSource::~TreeFileSource() { Close(); }

bool TreeFileSource::Open(std::string& whyNot) {
  // A second Open starts from a closed handle, so none leaks. The digest and encoder positions are
  // left as they are, so a pass may go on across a reopening.
  Close();
  errno = 0;
  if (seen_) {
    const SeenOpen opened = OpenSeenFile(*seen_, shown_, handle_, error_);
    // Only a changed file raises the flag; any other failure is told through whyNot alone.
    if (opened == SeenOpen::Changed && signals_.fileChanged != nullptr) *signals_.fileChanged = true;
    if (opened != SeenOpen::Opened) {
      whyNot = error_;
      return false;
    }
    filePosition_ = 0;
    return true;
  }
  handle_ = OpenRegularFileByUtf8Path(path_.c_str(), FileAccess::ReadDenyWrite);
  if (handle_ == kNoFile) {
    error_ = Because("cannot open", shown_);
    whyNot = error_;
    return false;
  }
  filePosition_ = 0;
  return true;
}

int64_t TreeFileSource::Size() {
  if (handle_ == kNoFile) return -1;
  const int64_t size = SizeOfFile(handle_);
  if (size < 0) return -1;
  // A range is as long as it was set, or shorter where the file has since shrunk.
  const int64_t rest = std::max<int64_t>(size - start_, 0);
  // For a start of 1000 and a set length of 500, a file of 1200 bytes gives min(200, 500) = 200. A
  // negative length_ means up to the end of the file.
  return length_ < 0 ? rest : std::min(rest, length_);
}

int64_t TreeFileSource::ReadAt(int64_t offset, void* buffer, int64_t count) {
  if (handle_ == kNoFile) return -1;
  if (signals_.stop != nullptr && signals_.stop->load(std::memory_order_relaxed)) {
    error_ = "stopped while reading " + shown_;
    return -1;
  }
  // Keeps a read inside the range: with length_ 500, a read of 100 at 450 is cut to 50, and one at
  // 600 clamps -100 up to 0 and returns 0, as at an end of file.
  if (length_ >= 0) count = std::clamp<int64_t>(length_ - offset, 0, count);
  if (count == 0) return 0;
  const int64_t moved = ReadFileAt(start_ + offset, buffer, count);
  // Listeners get offsets relative to the range, not to the file, and only bytes that were really
  // read. A failed read leaves their positions alone, so a retry at the same offset continues the
  // pass.
  if (moved >= 0) PassOn(offset, buffer, moved);
  return moved;
}

int64_t TreeFileSource::ReadFileAt(int64_t position, void* buffer, int64_t count) {
  errno = 0;
  // Sequential reads skip the seek. This holds only while filePosition_ matches the handle's real
  // position.
  if (filePosition_ != position) {
    if (!SeekFileHandle(handle_, position)) {
      error_ = Because("cannot read", shown_);
      return -1;
    }
    filePosition_ = position;
  }
  const auto began = std::chrono::steady_clock::now();
  int64_t moved = ReadFromFile(handle_, buffer, count);
  // Counted for a failed read too: it shows that the call came back, not that bytes arrived.
  if (signals_.progress != nullptr) signals_.progress->fetch_add(1, std::memory_order_relaxed);
  if (moved >= 0) {
    filePosition_ += moved;
    return moved;
  }
  // After a failure the handle's position is unknown. No real offset equals -1, so the next read
  // has to seek, also when the recovery below succeeds.
  filePosition_ = -1;
  if (!readThrough_) {
    error_ = Because("cannot read", shown_);
    return -1;
  }
  // The time the failed read took is handed over along with its failure, so it is measured from
  // just before that read.
  moved = media_.ReadAfterFailure(handle_, position, buffer, count, LastReadFailure(),
                                  std::chrono::steady_clock::now() - began);
  if (moved < 0) error_ = media_.error();
  return moved;
}

void TreeFileSource::PassOn(int64_t offset, const void* buffer, int64_t moved) {
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  if (keepReads_) {
    lastRead_.assign(bytes, bytes + moved);
    lastReadAt_ = offset;
  }
  // The encoder takes each byte once and in order: a read that does not start where it stands is
  // skipped, and feeding resumes when a read starts at encoded_ again.
  if (encoder_ != nullptr && offset == encoded_) {
    encoder_->Feed(bytes, static_cast<size_t>(moved));
    encoded_ += moved;
  }
  if (digestFirstPass_ && !digestBroken_) {
    if (offset == digested_) {
      digest_.Update(bytes, static_cast<size_t>(moved));
      digested_ += moved;
    } else {
      // Unlike the encoder, the digest does not wait for the missing offset: one read out of
      // sequence, a repeated one included, spoils it until DigestFirstPass is called again.
      digestBroken_ = true;
    }
  }
}

bool TreeFileSource::Close() {
  const bool closed = handle_ == kNoFile || CloseFileHandle(handle_);
  handle_ = kNoFile;
  return closed;
}

void TreeFileSource::DigestFirstPass(bool digest) {
  digestFirstPass_ = digest;
  digestBroken_ = false;
  digested_ = 0;
  digest_.Reset();
}

uint32_t TreeFileSource::DosTime() { return handle_ == kNoFile ? 0 : LastWriteDosTime(handle_); }

// Gives the digest of the range if the reads covered it once from front to back, otherwise an
// empty string. Success ends the digesting, so a second call returns empty too.
std::string TreeFileSource::FirstPassDigest() {
  if (!digestFirstPass_ || digestBroken_) return "";
  std::string unused;
  const bool wasOpen = handle_ != kNoFile;
  if (!wasOpen && !Open(unused)) return "";
  const int64_t size = Size();
  if (!wasOpen) Close();
  // Guards against a pass that stopped early, a file whose size has changed since, and a Size of
  // -1, which digested_ never equals.
  if (size != digested_) return "";
  uint8_t digest[16];
  digest_.Final(digest);
  digestFirstPass_ = false;
  return DigestHex(digest);
}

engine::SinkStatus StoreFileSink::Create() {
  file_ = CreateOutputFile(path_, error_);
  if (file_ == -1) return {false, error_};
  size_ = 0;
  return {};
}

bool StoreFileSink::WriteAt(int64_t offset, const void* bytes, int64_t count) {
  if (file_ == -1 || !WriteOutputAt(file_, offset, bytes, static_cast<size_t>(count), error_)) return false;
  // Writes may come in any order; size_ is the furthest end reached, and both ReadAt and Commit
  // rely on it.
  size_ = std::max(size_, offset + count);
  return true;
}

int64_t StoreFileSink::ReadAt(int64_t offset, void* buffer, int64_t count) {
  if (file_ == -1) return -1;
  return ReadOutputAt(file_, offset, buffer, static_cast<size_t>(std::clamp<int64_t>(size_ - offset, 0, count)));
}

engine::SinkStatus StoreFileSink::Commit() {
  const OutputFile file = file_;
  // Cleared before finishing, so that a Discard after Commit returns at once and cannot remove the
  // committed file.
  file_ = -1;
  if (!FinishOutputFile(file, size_, error_)) {
    RemoveIfPresent(path_);
    return {false, "cannot write " + path_ + ": " + error_};
  }
  committed_ = true;
  return {};
}

void StoreFileSink::Discard() {
  if (file_ == -1) return;
  AbandonOutputFile(file_);
  file_ = -1;
  RemoveIfPresent(path_);
}

// A sink dropped between Create and Commit leaves no partial file behind; Commit sets file_ to -1,
// so a finished one is kept.
RepairOutputSink::~RepairOutputSink() {
  if (file_ != -1) Discard();
}

engine::SinkStatus RepairOutputSink::Create() {
  // Made here and only here, exclusively: a name someone planted (a link above all) is never
  // written through.
  file_ = CreateOutputFile(path_, error_);
  if (file_ == -1) return {false, error_};
  // At least 1, because WritePending divides by it.
  blockSize_ = static_cast<size_t>(std::max<int64_t>(AllocationBlockSize(file_), 1));
  velk_.Reset();
  return {};
}

bool RepairOutputSink::WriteAt(int64_t offset, const void* bytes, int64_t count) {
  // A repair writes its output in order, once.
  if (file_ == -1 || offset != written_ || !error_.empty()) return false;
  velk_.Update(static_cast<const uint8_t*>(bytes), static_cast<size_t>(count));
  pending_.append(static_cast<const char*>(bytes), static_cast<size_t>(count));
  written_ += count;
  // Pending bytes are written in runs this large at most, which keeps the writes few.
  if (pending_.size() >= (size_t{1} << 20)) return WritePending(false);
  return true;
}

bool RepairOutputSink::WritePending(bool all) {
  // Each run of blocks that hold data goes in one write; whole blocks of zeros stay holes.
  const size_t end = all ? pending_.size() : pending_.size() / blockSize_ * blockSize_;
  size_t runStart = 0;
  size_t at = 0;
  const auto writeRun = [&](size_t from, size_t to) {
    return WriteOutputAt(file_, pendingAt_ + static_cast<int64_t>(from), pending_.data() + from, to - from, error_);
  };
  while (at < end) {
    const size_t length = std::min(blockSize_, end - at);
    const char* block = pending_.data() + at;
    // A first byte of 0, with every byte equal to the one after it, means the whole block is
    // zeros. A block of one byte compares nothing and rests on the first test.
    if (block[0] == 0 && std::memcmp(block, block + 1, length - 1) == 0) {
      if (at > runStart && !writeRun(runStart, at)) return false;
      // The next run starts after the hole. For blocks data, data, zero, data, the first two go in
      // one write and the last in another.
      runStart = at + length;
    }
    at += length;
  }
  if (end > runStart && !writeRun(runStart, end)) return false;
  pending_.erase(0, end);
  // pendingAt_ is the file offset of the first pending byte, so it moves past holes as well as
  // written runs.
  pendingAt_ += static_cast<int64_t>(end);
  return true;
}

engine::SinkStatus RepairOutputSink::Commit() {
  const bool written = error_.empty() && WritePending(true);
  const OutputFile file = file_;
  file_ = -1;
  std::string error;
  // Finishing gets the full length written_, since the output may end in a hole. An earlier write
  // error is kept in preference to the one from finishing.
  if (!FinishOutputFile(file, written_, error) && error_.empty()) error_ = error;
  if (!written || !error_.empty()) {
    RemoveIfPresent(path_);
    return {false, "cannot write " + path_ + ": " + error_};
  }
  uint8_t digest[16];
  velk_.Final(digest);
  digest_ = DigestHex(digest);
  committed_ = true;
  return {};
}

void RepairOutputSink::Discard() {
  if (file_ != -1) AbandonOutputFile(file_);
  file_ = -1;
  if (committed_) return;
  RemoveIfPresent(path_);
}

InPlaceRepairSink::InPlaceRepairSink(TreeFileSource& source, int64_t start, uint32_t blockSize)
    : source_(source), start_(start), blockSize_(blockSize) {
  velk_.Reset();
  // WriteAt depends on the source keeping a copy of its last read.
  source_.KeepReads(true);
}

bool InPlaceRepairSink::WriteAt(int64_t offset, const void* data, int64_t count) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  // Digested in the order of the calls, which is not checked here: Digest is that of the content
  // only if the writes come front to back.
  velk_.Update(bytes, static_cast<size_t>(count));
  written_ += count;
  // The bytes these replace: those of the read that brought them, copied before the repair
  // changed them, which spares reading the file a second time.
  const uint8_t* original = source_.lastRead().data();
  if (source_.lastReadAt() != offset || source_.lastRead().size() != static_cast<size_t>(count)) {
    scratch_.resize(static_cast<size_t>(count));
    if (readFailed_ || source_.ReadAt(offset, scratch_.data(), count) != count) {
      readFailed_ = true;
      return true;
    }
    // The fallback read replaces the source's kept copy, so the comparison uses scratch_ and no
    // longer the pointer taken above.
    original = scratch_.data();
  }
  // Records carry offsets in the file, while the source's reads and unreadable ranges count from
  // start_.
  const int64_t at = start_ + offset;
  for (int64_t done = 0; done < count;) {
    const int64_t length = std::min<int64_t>(blockSize_, count - done);
    // A place the file could not give back is written whatever it was read as: its zeros may
    // equal the repaired bytes, and the sector must still get them.
    if (std::memcmp(bytes + done, original + done, static_cast<size_t>(length)) != 0 ||
        OverlapsAny(source_.UnreadableRanges(), offset + done, length)) {
      RebuiltBlock* last = blocks_.empty() ? nullptr : &blocks_.back();
      const char* piece = reinterpret_cast<const char*>(bytes) + done;
      // A changed block joins the previous record only when it touches it: changed blocks of 4096
      // at 12288 and 16384 make one record of 8192 bytes, and an unchanged block between two
      // changed ones starts a new record.
      if (last != nullptr && last->offset + static_cast<int64_t>(last->bytes.size()) == at + done &&
          last->bytes.size() < kLargestRecord) {
        last->bytes.append(piece, static_cast<size_t>(length));
      } else {
        blocks_.push_back({at + done, std::string(piece, static_cast<size_t>(length))});
      }
    }
    done += length;
  }
  return true;
}

std::string InPlaceRepairSink::Digest() {
  uint8_t digest[16];
  velk_.Final(digest);
  return DigestHex(digest);
}

PieceChecksumSink::PieceChecksumSink(engine::ByteSink* passTo, uint32_t pieceSize)
    : passTo_(passTo), pieceSize_(pieceSize) {}

engine::SinkStatus PieceChecksumSink::Create() {
  partial_.clear();
  sums_.clear();
  written_ = 0;
  inOrder_ = true;
  finished_ = false;
  return passTo_ != nullptr ? passTo_->Create() : engine::SinkStatus{};
}

bool PieceChecksumSink::WriteAt(int64_t offset, const void* bytes, int64_t count) {
  if (offset != written_ || finished_) {
    inOrder_ = false;
  } else if (inOrder_) {
    const auto* at = static_cast<const uint8_t*>(bytes);
    size_t left = static_cast<size_t>(count);
    if (!partial_.empty()) {
      const size_t take = std::min(left, pieceSize_ - partial_.size());
      partial_.insert(partial_.end(), at, at + take);
      at += take;
      left -= take;
      if (partial_.size() == pieceSize_) {
        sums_.push_back(parity::PieceChecksum(partial_.data(), pieceSize_, pieceSize_));
        partial_.clear();
      }
    }
    for (; left >= pieceSize_; at += pieceSize_, left -= pieceSize_) {
      sums_.push_back(parity::PieceChecksum(at, pieceSize_, pieceSize_));
    }
    partial_.assign(at, at + left);
    written_ += count;
  }
  return passTo_ == nullptr || passTo_->WriteAt(offset, bytes, count);
}

int64_t PieceChecksumSink::ReadAt(int64_t offset, void* buffer, int64_t count) {
  return passTo_ != nullptr ? passTo_->ReadAt(offset, buffer, count) : -1;
}

int64_t PieceChecksumSink::Size() { return passTo_ != nullptr ? passTo_->Size() : written_; }

engine::SinkStatus PieceChecksumSink::Commit() {
  return passTo_ != nullptr ? passTo_->Commit() : engine::SinkStatus{};
}

void PieceChecksumSink::Discard() {
  if (passTo_ != nullptr) passTo_->Discard();
}

const std::vector<uint32_t>& PieceChecksumSink::sums() {
  if (!finished_) {
    finished_ = true;
    if (!partial_.empty()) sums_.push_back(parity::PieceChecksum(partial_.data(), partial_.size(), pieceSize_));
    partial_.clear();
    // Bytes that came out of order give an empty list instead of sums for the wrong pieces.
    if (!inOrder_) sums_.clear();
  }
  return sums_;
}

int64_t SourceReader::ReadAt(int64_t offset, void* buffer, int64_t count) {
  const int64_t got = source_.ReadAt(offset, buffer, count);
  // The parity reads only what lies inside the file: coming short is a failure too.
  if (got <= 0 && count > 0) failed_ = true;
  return got;
}

// A failed open is not reported here; it shows when the first ReadAt, WriteAt or Close returns
// failure.
OutputPatch::OutputPatch(const std::string& path, JobSignals signals)
    : handle_(OpenRegularFileByUtf8Path(path.c_str(), FileAccess::ReadWriteShared)), signals_(signals) {}

int64_t OutputPatch::ReadAt(int64_t offset, void* buffer, int64_t count) {
  if (!Moved() || !SeekFileHandle(handle_, offset)) return -1;
  return ReadFromFile(handle_, buffer, count);
}

bool OutputPatch::WriteAt(int64_t offset, const void* bytes, int64_t count) {
  writeFailed_ = !Moved() || !SeekFileHandle(handle_, offset) || !WriteToFile(handle_, bytes, count);
  return !writeFailed_;
}

bool OutputPatch::Close() {
  if (handle_ == kNoFile) return false;
  const bool closed = CloseFileHandle(handle_);
  handle_ = kNoFile;
  return closed && !writeFailed_;
}

// The gate before each access: it refuses when there is no file or a stop was asked for, and
// otherwise counts one step of progress before the access is tried.
bool OutputPatch::Moved() {
  if (handle_ == kNoFile) return false;
  if (signals_.stop != nullptr && signals_.stop->load(std::memory_order_relaxed)) return false;
  if (signals_.progress != nullptr) signals_.progress->fetch_add(1, std::memory_order_relaxed);
  return true;
}
