// vok's reader of the undo journal of a repair in place on any bytes: no crash, no hang, and
// a journal that reads is acted on only where it proves its file, which in this empty tree
// is nowhere: the next run keeps it aside and writes no file of the tree.

#include <filesystem>
#include <string>

#include "fuzz/fuzz_support.h"
#include "vok/manifest.h"
#include "vok/undo.h"

namespace {

// The journal to read: the input closed by its right checksum (in place of its last 8 bytes),
// so that mutations reach the fields; an input starting with '!' is taken as it is.
std::string JournalOf(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  if (!bytes.empty() && bytes[0] == '!') return bytes.substr(1);
  if (bytes.size() < 8) return bytes;
  uint64_t checksum = Fnv1a64(std::string_view(bytes).substr(0, bytes.size() - 8));
  for (size_t i = bytes.size() - 8; i < bytes.size(); ++i, checksum >>= 8) bytes[i] = static_cast<char>(checksum);
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  EnterScratchFolder();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string journal = JournalOf(data, size);
  const bool readable = ReadsAsUndoJournal(journal);
  std::error_code ignored;
  std::filesystem::remove_all("tree", ignored);
  std::filesystem::create_directories("tree/.vok", ignored);
  const StorePaths store{"tree", "tree/.vok"};
  {
    std::FILE* file = std::fopen("tree/.vok/undo", "wb");
    Require(file != nullptr, "the scratch store takes a journal");
    std::fwrite(journal.data(), 1, journal.size(), file);
    std::fclose(file);
  }
  const UndoOutcome outcome = FinishInterruptedRepair(store);
  Require(outcome.found && !outcome.completed, "no journal is finished in a tree without its file");
  Require(!std::filesystem::exists("tree/.vok/undo"), "a journal that cannot be finished is kept aside");
  size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator("tree")) entries += entry.path().filename() != ".vok";
  Require(entries == 0, "nothing of the tree is written");
  Require(readable == (outcome.message.find("damaged") == std::string::npos), "the run reads the journal as the reader does");
  return 0;
}
