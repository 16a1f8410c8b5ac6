#include "vok/undo.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/atomic_replace.h"
#include "platform/tree_walk.h"
#include "vok/digest.h"
#include "vok/manifest.h"

namespace {

constexpr std::string_view kMagic = "vok-undo 1\n";

std::string JournalPath(const StorePaths& store) { return store.InStore("undo"); }

// A test hook: VOK_TEST_STOP_REPAIR_AT=N ends the process at once, as a kill would, at the
// Nth step of writing a repair (1 the journal saved, then each block written, then the file
// flushed, then its time given back).
void Step() {
  static const char* const stopAt = std::getenv("VOK_TEST_STOP_REPAIR_AT");
  static int step = 0;
  if (stopAt != nullptr && ++step == std::atoi(stopAt)) std::_Exit(137);
}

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
  int64_t size = 0;
  int64_t modifiedNs = 0;
  uint32_t mode = 0;
  std::vector<ProvenRange> ranges;
  std::vector<UndoBlock> blocks;
};

std::string Encode(const Journal& journal) {
  std::string out(kMagic);
  PutText(out, journal.path);
  PutNumber(out, static_cast<uint64_t>(journal.size));
  PutNumber(out, static_cast<uint64_t>(journal.modifiedNs));
  PutNumber(out, journal.mode);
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
  PutNumber(out, Fnv1a64(out));
  return out;
}

bool Decode(std::string_view in, Journal& journal) {
  if (in.size() < kMagic.size() + 8 || in.substr(0, kMagic.size()) != kMagic) return false;
  std::string_view closing = in.substr(in.size() - 8);
  uint64_t checksum = 0;
  if (!TakeNumber(closing, checksum) || checksum != Fnv1a64(in.substr(0, in.size() - 8))) return false;
  in = in.substr(kMagic.size(), in.size() - 8 - kMagic.size());
  uint64_t size = 0, modified = 0, mode = 0, count = 0;
  if (!TakeText(in, journal.path) || !TakeNumber(in, size) || !TakeNumber(in, modified) || !TakeNumber(in, mode) ||
      !TakeNumber(in, count))
    return false;
  journal.size = static_cast<int64_t>(size);
  journal.modifiedNs = static_cast<int64_t>(modified);
  journal.mode = static_cast<uint32_t>(mode);
  for (uint64_t i = 0; i < count; ++i) {
    ProvenRange range;
    uint64_t offset = 0, length = 0;
    if (!TakeNumber(in, offset) || !TakeNumber(in, length) || !TakeText(in, range.digest)) return false;
    range.offset = static_cast<int64_t>(offset);
    range.length = static_cast<int64_t>(length);
    journal.ranges.push_back(std::move(range));
  }
  if (!TakeNumber(in, count)) return false;
  for (uint64_t i = 0; i < count; ++i) {
    UndoBlock block;
    uint64_t offset = 0;
    if (!TakeNumber(in, offset) || !TakeText(in, block.before) || !TakeText(in, block.after) ||
        block.before.size() != block.after.size())
      return false;
    block.offset = static_cast<int64_t>(offset);
    journal.blocks.push_back(std::move(block));
  }
  return in.empty();
}

// Writes the chosen side of every block into the file and flushes it to the disk.
bool WriteBlocks(const std::string& file, const std::vector<UndoBlock>& blocks, bool after, std::string& error) {
  {
    std::fstream stream(NativePath(file), std::ios::in | std::ios::out | std::ios::binary);
    if (!stream) {
      error = "cannot open " + file + " for writing";
      return false;
    }
    for (const auto& block : blocks) {
      const std::string& bytes = after ? block.after : block.before;
      stream.seekp(block.offset);
      stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      if (after) {
        stream.flush();
        Step();
      }
    }
    stream.close();
    if (!stream) {
      error = "cannot write " + file;
      return false;
    }
  }
  if (!FlushFileToDisk(file, error)) return false;
  if (after) Step();
  return true;
}

bool RangesHold(const std::string& file, const std::vector<ProvenRange>& ranges) {
  for (const auto& range : ranges) {
    std::string error;
    const auto digest = DigestOfRange(file, range.offset, range.length, error);
    if (!digest || *digest != range.digest) return false;
  }
  return true;
}

bool SaveJournal(const StorePaths& store, const Journal& journal, std::string& error) {
  const std::string bytes = Encode(journal);
  bool given = false;
  // Written whole under another name and renamed: a journal is there complete or not at all.
  return WriteFileAtomically(JournalPath(store) + ".new", JournalPath(store),
                             [&]() -> std::string_view {
                               if (given) return {};
                               given = true;
                               return bytes;
                             },
                             error);
}

}  // namespace

bool WriteRepairInPlace(const StorePaths& store, const InPlaceRepairPlan& plan, std::string& error) {
  const std::string file = store.InTree(plan.path);
  Journal journal;
  journal.path = plan.path;
  journal.size = plan.size;
  journal.modifiedNs = plan.modifiedNs;
  journal.mode = plan.mode;
  journal.ranges = plan.ranges;
  {
    std::ifstream current(NativePath(file), std::ios::binary);
    for (const auto& block : plan.blocks) {
      UndoBlock undo;
      undo.offset = block.offset;
      undo.after = block.bytes;
      undo.before.resize(block.bytes.size());
      current.seekg(block.offset);
      if (!current.read(undo.before.data(), static_cast<std::streamsize>(undo.before.size()))) {
        error = "cannot read " + plan.path + " before repairing it";
        return false;
      }
      journal.blocks.push_back(std::move(undo));
    }
  }
  if (!SaveJournal(store, journal, error)) return false;
  Step();
  if (!WriteBlocks(file, journal.blocks, true, error)) {
    // What was written is not known: the journal puts the old bytes back.
    std::string ignored;
    if (WriteBlocks(file, journal.blocks, false, ignored)) {
      CopyTimeAndMode(file, plan.modifiedNs, plan.mode, ignored);
      std::error_code failure;
      std::filesystem::remove(NativePath(JournalPath(store)), failure);
    }
    return false;
  }
  if (!CopyTimeAndMode(file, plan.modifiedNs, plan.mode, error)) return false;
  Step();
  std::error_code failure;
  std::filesystem::remove(NativePath(JournalPath(store)), failure);
  return true;
}

UndoOutcome FinishInterruptedRepair(const StorePaths& store) {
  UndoOutcome outcome;
  const std::string journalPath = JournalPath(store);
  std::error_code failure;
  if (!std::filesystem::exists(NativePath(journalPath), failure)) return outcome;
  outcome.found = true;
  std::ifstream input(NativePath(journalPath), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
  Journal journal;
  if (!Decode(bytes, journal)) {
    outcome.message = "the journal of an interrupted repair (" + journalPath + ") is damaged; it was removed";
    std::filesystem::remove(NativePath(journalPath), failure);
    return outcome;
  }
  outcome.path = journal.path;
  const std::string file = store.InTree(journal.path);
  const auto now = DescribeEntry(store.root, journal.path);
  if (!now || now->kind != EntryKind::File || now->size != journal.size) {
    outcome.message = "an interrupted repair of this file was not finished: the file has changed since";
    std::filesystem::remove(NativePath(journalPath), failure);
    return outcome;
  }
  std::string error;
  if (WriteBlocks(file, journal.blocks, true, error) && RangesHold(file, journal.ranges)) {
    outcome.completed = true;
    outcome.message = "finished the repair that an interrupted run had begun";
  } else if (WriteBlocks(file, journal.blocks, false, error)) {
    outcome.message = "rolled back the repair that an interrupted run had begun: it did not verify";
  } else {
    // Neither way could be written: keep the journal for a later run.
    outcome.message = "could not finish an interrupted repair: " + error;
    return outcome;
  }
  CopyTimeAndMode(file, journal.modifiedNs, journal.mode, error);
  std::filesystem::remove(NativePath(journalPath), failure);
  return outcome;
}
