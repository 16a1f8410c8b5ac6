#include "vok/undo.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>

#include "platform/atomic_replace.h"
#include "platform/tree_access.h"
#include "platform/tree_walk.h"
#include "vok/ranges/ranges.h"
#include "vok/file_ops.h"
#include "vok/manifest.h"
#include "vok/tree_reads.h"

namespace {

// Version 3 adds the places whose old bytes could not be read, version 2 the file's identity; a
// journal of an older version is still finished by its ranges.
constexpr std::string_view kMagic = "vok-undo 3\n";
constexpr std::string_view kMagicWithoutUnreadable = "vok-undo 2\n";
constexpr std::string_view kMagicWithoutIdentity = "vok-undo 1\n";

std::string JournalPath(const StorePaths& store) { return store.InStore("undo"); }

// A test hook: VOK_TEST_STOP_REPAIR_AT=N ends the process at once, as a kill would, at the
// Nth step of writing a repair (1 the journal saved, then each block written, then the file
// flushed, then its time given back).
void Step() {
  static const char* const stopAt = std::getenv("VOK_TEST_STOP_REPAIR_AT");
  static int step = 0;
  if (stopAt != nullptr && ++step == std::atoi(stopAt)) std::_Exit(137);
}

// What a look at the open file tells of who wrote it: its size and change and modification
// times, which every write sets.
struct WrittenState {
  int64_t size = -1;
  int64_t modifiedNs = 0;
  int64_t changedNs = 0;
  bool operator==(const WrittenState&) const = default;
};

WrittenState StateOf(const CheckedFile& file) { return {file.size, file.modifiedNs, file.changedNs}; }

WrittenState StateOf(FileHandle file) {
  TreeEntry entry;
  if (!DescribeOpenFile(file, entry)) return {};
  return StateOf(CheckedFileOf(entry));
}

// Tells whether anything but the repair wrote the open file: after each of the repair's own
// writes the file's state is noted, and the next look must find just that. A write of someone
// else's within the same tick of the file system's clock as one of the repair's cannot be told
// apart from it; nothing finer is to be had from the system.
class OwnWrites {
 public:
  OwnWrites(FileHandle file, WrittenState expected) : file_(file), last_(expected) {}
  // True when the file is as the repair's last write (or the check) left it.
  bool Unchanged() const { return StateOf(file_) == last_; }
  // Notes the state the repair's own write just left.
  void Wrote() { last_ = StateOf(file_); }

 private:
  FileHandle file_;
  WrittenState last_;
};

// How writing a journal's blocks into the file went.
enum class BlocksWritten { Written, WrittenMeanwhile, Failed };

void PutNumber(std::string& out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>(value >> (8 * i));
}

bool TakeNumber(std::string_view& in, uint64_t& value) {
  if (in.size() < 8) return false;
  value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(in[static_cast<size_t>(i)]);
  in.remove_prefix(8);
  return true;
}

void PutText(std::string& out, const std::string& text) {
  PutNumber(out, text.size());
  out += text;
}

bool TakeText(std::string_view& in, std::string& text) {
  uint64_t length = 0;
  if (!TakeNumber(in, length) || in.size() < length) return false;
  text.assign(in.substr(0, static_cast<size_t>(length)));
  in.remove_prefix(static_cast<size_t>(length));
  return true;
}

// One block as the journal keeps it: where, the bytes before and after.
struct UndoBlock {
  int64_t offset = 0;
  std::string before;
  std::string after;
};

struct Journal {
  std::string path;
  // The file it was written for: identity, size and modification time; the change time is not
  // kept, for the ranges' digests prove that nothing else changed the file.
  CheckedFile file;
  uint32_t mode = 0;
  bool knowsIdentity = false;
  std::vector<ProvenRange> ranges;
  std::vector<UndoBlock> blocks;
  // Places whose old bytes the disk could not give back: the blocks hold zeros there, which are
  // never put back as if they had been the file's.
  std::vector<ByteRange> unreadable;
};

std::string Encode(const Journal& journal) {
  std::string out(kMagic);
  PutText(out, journal.path);
  PutNumber(out, static_cast<uint64_t>(journal.file.size));
  PutNumber(out, static_cast<uint64_t>(journal.file.modifiedNs));
  PutNumber(out, journal.mode);
  PutNumber(out, journal.file.device);
  PutNumber(out, journal.file.inode);
  PutNumber(out, journal.ranges.size());
  for (const auto& range : journal.ranges) {
    PutNumber(out, static_cast<uint64_t>(range.offset));
    PutNumber(out, static_cast<uint64_t>(range.length));
    PutText(out, range.digest);
  }
  PutNumber(out, journal.blocks.size());
  for (const auto& block : journal.blocks) {
    PutNumber(out, static_cast<uint64_t>(block.offset));
    PutText(out, block.before);
    PutText(out, block.after);
  }
  PutNumber(out, journal.unreadable.size());
  for (const auto& place : journal.unreadable) {
    PutNumber(out, static_cast<uint64_t>(place.offset));
    PutNumber(out, static_cast<uint64_t>(place.length));
  }
  PutNumber(out, Fnv1a64(out));
  return out;
}

bool Decode(std::string_view in, Journal& journal) {
  if (in.size() < kMagic.size() + 8) return false;
  const std::string_view magic = in.substr(0, kMagic.size());
  const bool knowsUnreadable = magic == kMagic;
  journal.knowsIdentity = knowsUnreadable || magic == kMagicWithoutUnreadable;
  if (!journal.knowsIdentity && magic != kMagicWithoutIdentity) return false;
  std::string_view closing = in.substr(in.size() - 8);
  uint64_t checksum = 0;
  if (!TakeNumber(closing, checksum) || checksum != Fnv1a64(in.substr(0, in.size() - 8))) return false;
  in = in.substr(kMagic.size(), in.size() - 8 - kMagic.size());
  uint64_t size = 0, modified = 0, mode = 0, count = 0;
  if (!TakeText(in, journal.path) || !TakeNumber(in, size) || !TakeNumber(in, modified) || !TakeNumber(in, mode))
    return false;
  if (journal.knowsIdentity && (!TakeNumber(in, journal.file.device) || !TakeNumber(in, journal.file.inode)))
    return false;
  // Whoever can write the tree can write the store: a path must name a file of the tree.
  if (!TakeNumber(in, count) || !IsTreeRelativePath(journal.path) || size > (uint64_t{1} << 62)) return false;
  journal.file.size = static_cast<int64_t>(size);
  journal.file.modifiedNs = static_cast<int64_t>(modified);
  journal.mode = static_cast<uint32_t>(mode);
  for (uint64_t i = 0; i < count; ++i) {
    ProvenRange range;
    uint64_t offset = 0, length = 0;
    if (!TakeNumber(in, offset) || !TakeNumber(in, length) || !TakeText(in, range.digest) || offset > size ||
        length > size - offset)
      return false;
    range.offset = static_cast<int64_t>(offset);
    range.length = static_cast<int64_t>(length);
    journal.ranges.push_back(std::move(range));
  }
  if (!TakeNumber(in, count)) return false;
  for (uint64_t i = 0; i < count; ++i) {
    UndoBlock block;
    uint64_t offset = 0;
    if (!TakeNumber(in, offset) || !TakeText(in, block.before) || !TakeText(in, block.after) ||
        block.before.size() != block.after.size() || offset > size || block.after.size() > size - offset)
      return false;
    block.offset = static_cast<int64_t>(offset);
    journal.blocks.push_back(std::move(block));
  }
  if (knowsUnreadable) {
    if (!TakeNumber(in, count)) return false;
    for (uint64_t i = 0; i < count; ++i) {
      uint64_t offset = 0, length = 0;
      if (!TakeNumber(in, offset) || !TakeNumber(in, length) || offset > size || length > size - offset) return false;
      journal.unreadable.push_back({static_cast<int64_t>(offset), static_cast<int64_t>(length)});
    }
  }
  return in.empty();
}

// Writes the chosen side of every block into the open file and flushes it to the disk; of the
// old side, only what was read: the places in `unreadable` keep the new bytes. With `watch`,
// each write goes only where nothing but the repair wrote the file since its last write.
BlocksWritten WriteBlocks(FileHandle file, const std::vector<UndoBlock>& blocks, bool after, std::string& error,
                          const std::vector<ByteRange>& unreadable = {}, OwnWrites* watch = nullptr) {
  const auto put = [&](int64_t offset, const char* bytes, size_t count) {
    if (watch != nullptr && !watch->Unchanged()) return BlocksWritten::WrittenMeanwhile;
    if (!WriteOutputAt(file, offset, bytes, count, error)) {
      error = "cannot write the repair: " + error;
      return BlocksWritten::Failed;
    }
    if (watch != nullptr) watch->Wrote();
    return BlocksWritten::Written;
  };
  for (const auto& block : blocks) {
    const std::string& bytes = after ? block.after : block.before;
    if (!after && OverlapsAny(unreadable, block.offset, static_cast<int64_t>(bytes.size()))) {
      for (int64_t at = 0; at < static_cast<int64_t>(bytes.size()); ++at) {
        if (OverlapsAny(unreadable, block.offset + at, 1)) continue;
        const BlocksWritten wrote = put(block.offset + at, bytes.data() + at, 1);
        if (wrote != BlocksWritten::Written) return wrote;
      }
      continue;
    }
    const BlocksWritten wrote = put(block.offset, bytes.data(), bytes.size());
    if (wrote != BlocksWritten::Written) return wrote;
    if (after) Step();
  }
  if (!FlushFileToDisk(file)) {
    error = "cannot flush the repaired file";
    return BlocksWritten::Failed;
  }
  if (after) Step();
  return BlocksWritten::Written;
}

// True when every range of the open file, with the blocks' new bytes laid over what the file
// holds, has its digest: the file is then the one the journal was written for, whatever of the
// blocks a killed run had written, and nothing else changed it since.
bool OverlaidRangesHold(FileHandle file, const Journal& journal) {
  std::vector<const UndoBlock*> blocks;
  for (const auto& block : journal.blocks) blocks.push_back(&block);
  std::sort(blocks.begin(), blocks.end(), [](const UndoBlock* a, const UndoBlock* b) { return a->offset < b->offset; });
  std::vector<char> buffer(1 << 20);
  for (const auto& range : journal.ranges) {
    StreamingDigest digest;
    for (int64_t done = 0; done < range.length;) {
      const auto want = std::min<int64_t>(range.length - done, static_cast<int64_t>(buffer.size()));
      const int64_t pieceStart = range.offset + done;
      if (ReadOutputAt(file, pieceStart, buffer.data(), static_cast<size_t>(want)) != want) return false;
      const int64_t pieceEnd = pieceStart + want;
      for (const UndoBlock* block : blocks) {
        const int64_t blockEnd = block->offset + static_cast<int64_t>(block->after.size());
        if (blockEnd <= pieceStart || block->offset >= pieceEnd) continue;
        const int64_t from = std::max(pieceStart, block->offset);
        const int64_t to = std::min(pieceEnd, blockEnd);
        std::memcpy(buffer.data() + (from - pieceStart), block->after.data() + (from - block->offset),
                    static_cast<size_t>(to - from));
      }
      digest.Update(buffer.data(), static_cast<size_t>(want));
      done += want;
    }
    if (digest.Hex() != range.digest) return false;
  }
  return true;
}

// Moves a journal that cannot be finished out of the way, into the store's undo-kept folder,
// where it stays for whoever wants its bytes; the name it got, or "" when it could not move.
std::string KeepJournalAside(const StorePaths& store) {
  CreateFoldersIfPossible(store.InStore("undo-kept"));
  const std::string name = "undo-kept/" + std::to_string(NowSeconds()) + "-" + NewTemporaryName(store, "").substr(4);
  std::string ignored;
  return RenameFile(JournalPath(store), store.InStore(name), ignored) ? name : std::string();
}

bool SaveJournal(const StorePaths& store, const Journal& journal, std::string& error) {
  const std::string bytes = Encode(journal);
  // Written whole under another name and renamed: a journal is there complete or not at all.
  return WriteBytesAtomically(JournalPath(store) + ".new", JournalPath(store), bytes, error);
}

// Adds to the journal the bytes each of the plan's blocks replaces, read through the open file.
// The old bytes of a place the disk cannot give back are not known: the journal says so rather
// than keep the zeros read there as if they had been the file's.
bool RecordOldBytes(FileHandle file, const InPlaceRepairPlan& plan, Journal& journal, std::string& error) {
  MediaReader reader(plan.path);
  for (const auto& block : plan.blocks) {
    UndoBlock undo;
    undo.offset = block.offset;
    undo.after = block.bytes;
    undo.before.resize(block.bytes.size());
    const auto want = static_cast<int64_t>(undo.before.size());
    if (reader.Read(file, block.offset, undo.before.data(), want) != want) {
      error = reader.error().empty() ? "cannot read " + plan.path + " before repairing it" : reader.error();
      return false;
    }
    journal.blocks.push_back(std::move(undo));
  }
  journal.unreadable = reader.unreadable();
  return true;
}

// Writes the saved journal's blocks into the open file, each only where nothing but the repair
// wrote it since the check (`checked`), and gives it back its time; on a failure puts the old
// bytes back, and a file someone else wrote meanwhile keeps its new time and the journal aside.
InPlaceOutcome WriteJournaledBlocks(const StorePaths& store, FileHandle file, const Journal& journal,
                                    const WrittenState& checked, std::string& error) {
  OwnWrites watch(file, checked);
  const BlocksWritten wrote = WriteBlocks(file, journal.blocks, true, error, {}, &watch);
  AtRepairMoment("written");
  if (wrote == BlocksWritten::Failed) {
    // What was written is not known: the journal puts the old bytes back.
    std::string ignored;
    if (WriteBlocks(file, journal.blocks, false, ignored, journal.unreadable) == BlocksWritten::Written) {
      SetTimeAndModeOf(file, journal.file.modifiedNs, journal.mode, ignored);
      RemoveIfPresent(JournalPath(store));
    }
    return InPlaceOutcome::Failed;
  }
  // Someone else's write since the check keeps its time, so that the next scrub sees the edit
  // for what it is; the journal holds the bytes the repair replaced, for whoever wants them.
  if (wrote == BlocksWritten::WrittenMeanwhile || !watch.Unchanged()) {
    const std::string kept = KeepJournalAside(store);
    error = kept.empty() ? "its undo journal stays in " + JournalPath(store)
                         : "its undo journal is kept as " + std::string(kStoreFolderName) + "/" + kept;
    return InPlaceOutcome::ChangedMeanwhile;
  }
  if (!SetTimeAndModeOf(file, journal.file.modifiedNs, journal.mode, error)) return InPlaceOutcome::Failed;
  Step();
  RemoveIfPresent(JournalPath(store));
  return InPlaceOutcome::Written;
}

}  // namespace

void AtRepairMoment(std::string_view moment) {
  static const char* const hook = std::getenv("VOK_TEST_REPAIR_HOOK");
  if (hook == nullptr) return;
  const std::string_view setting = hook;
  const size_t colon = setting.find(':');
  if (colon == std::string_view::npos || setting.substr(0, colon) != moment) return;
  const int ignored = std::system(std::string(setting.substr(colon + 1)).c_str());
  (void)ignored;
}

InPlaceRepairPlan PlanForFile(const TreeEntry& seen) { return {seen.path, CheckedFileOf(seen), seen.mode, {}, {}}; }

InPlaceOutcome WriteRepairInPlace(const StorePaths& store, FileHandle file, const InPlaceRepairPlan& plan,
                                  const std::function<bool()>& stillNamed, std::string& error) {
  const WrittenState checked = StateOf(plan.checked);
  if (StateOf(file) != checked) return InPlaceOutcome::ChangedMeanwhile;
  Journal journal{plan.path, plan.checked, plan.mode, true, plan.ranges, {}, {}};
  if (!RecordOldBytes(file, plan, journal, error) || !SaveJournal(store, journal, error)) return InPlaceOutcome::Failed;
  Step();
  AtRepairMoment("write");
  // The last look before the first byte: a name that no longer leads to the file is left alone.
  if (!stillNamed() || StateOf(file) != checked) {
    RemoveIfPresent(JournalPath(store));
    return InPlaceOutcome::ChangedMeanwhile;
  }
  return WriteJournaledBlocks(store, file, journal, checked, error);
}

UndoOutcome FinishInterruptedRepair(const StorePaths& store) {
  UndoOutcome outcome;
  const std::string journalPath = JournalPath(store);
  if (!Exists(journalPath)) return outcome;
  outcome.found = true;
  const auto keptAside = [&](const std::string& why) {
    const std::string kept = KeepJournalAside(store);
    outcome.message = why + (kept.empty() ? "; its journal could not be moved aside and stays in " + journalPath
                                          : "; its journal is kept as " + std::string(kStoreFolderName) + "/" + kept);
    return outcome;
  };
  std::string bytes;
  {
    std::ifstream input = OpenForReading(journalPath);
    bytes.assign(std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>());
  }
  Journal journal;
  if (!Decode(bytes, journal)) return keptAside("the journal of an interrupted repair is damaged and was not used");
  outcome.path = journal.path;
  std::string error;
  const FileHandle file = OpenFileBeneath(store.root, journal.path, FileAccess::ReadWriteShared, error);
  TreeEntry now;
  const bool described = file != kNoFile && DescribeOpenFile(file, now);
  const auto closeAndKeepAside = [&](const std::string& why) {
    if (file != kNoFile) CloseFileHandle(file);
    return keptAside(why);
  };
  if (!described || now.size != journal.file.size ||
      (journal.knowsIdentity && !HasIdentity(now, IdentityOf(journal.file)))) {
    return closeAndKeepAside(
        "an interrupted repair was not finished: this is no longer the file it began on, which was left as it is");
  }
  if (!OverlaidRangesHold(file, journal)) {
    return closeAndKeepAside("an interrupted repair was not finished: the file changed since it began and was left as it is");
  }
  OwnWrites watch(file, StateOf(file));
  const BlocksWritten wrote = WriteBlocks(file, journal.blocks, true, error, {}, &watch);
  if (wrote == BlocksWritten::WrittenMeanwhile || (wrote == BlocksWritten::Written && !watch.Unchanged())) {
    return closeAndKeepAside("an interrupted repair was finished, but the file was written meanwhile and keeps its new time");
  }
  if (wrote == BlocksWritten::Failed || !SetTimeAndModeOf(file, journal.file.modifiedNs, journal.mode, error)) {
    CloseFileHandle(file);
    // Proven but not written: the journal stays for a later run.
    outcome.message = "could not finish an interrupted repair: " + error;
    return outcome;
  }
  CloseFileHandle(file);
  outcome.completed = true;
  outcome.message = "finished the repair that an interrupted run had begun";
  RemoveIfPresent(journalPath);
  return outcome;
}

bool ReadsAsUndoJournal(std::string_view bytes) {
  Journal journal;
  return Decode(bytes, journal);
}

bool BlocksThatDiffer(FileHandle current, const std::string& shown, const std::string& repaired, size_t blockSize,
                      std::vector<RebuiltBlock>& blocks, std::string& error) {
  std::ifstream now = OpenForReading(repaired);
  if (!now) {
    error = "cannot read " + repaired;
    return false;
  }
  // The current file is read past the places its disk cannot give back; those are written
  // anew whatever they read as.
  MediaReader reader(shown);
  std::vector<char> old(1 << 20);
  std::vector<char> fresh(old.size());
  int64_t at = 0;
  for (;;) {
    const int64_t read = reader.Read(current, at, old.data(), static_cast<int64_t>(old.size()));
    now.read(fresh.data(), static_cast<std::streamsize>(fresh.size()));
    const auto got = now.gcount();
    if (read != got || now.bad()) {
      error = read < 0 ? reader.error() : "cannot read " + shown + " beside its repaired copy";
      return false;
    }
    for (std::streamsize done = 0; done < got;) {
      const auto length = std::min<std::streamsize>(static_cast<std::streamsize>(blockSize), got - done);
      if (std::memcmp(old.data() + done, fresh.data() + done, static_cast<size_t>(length)) != 0 ||
          OverlapsAny(reader.unreadable(), at + done, length)) {
        RebuiltBlock* last = blocks.empty() ? nullptr : &blocks.back();
        if (last != nullptr && last->offset + static_cast<int64_t>(last->bytes.size()) == at + done) {
          last->bytes.append(fresh.data() + done, static_cast<size_t>(length));
        } else {
          blocks.push_back({at + done, std::string(fresh.data() + done, static_cast<size_t>(length))});
        }
      }
      done += length;
    }
    at += got;
    if (got == 0 || !now) return true;
  }
}
