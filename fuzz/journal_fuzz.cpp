// vok's reader of the journal of protections on any bytes: no crash, no hang; the records it
// keeps name only paths inside the tree and protections vok gives, and come back the same
// when appended to a journal and read again.

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>

#include "fuzz/fuzz_support.h"
#include "vok/manifest.h"
#include "vok/store.h"

namespace {

// The journal to read: each line of the input closed by its right checksum (in place of the
// text after its last tab), so that mutations reach the fields; an input starting with '!'
// is taken as it is.
std::string JournalOf(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  if (!bytes.empty() && bytes[0] == '!') return bytes.substr(1);
  std::string journal;
  std::istringstream lines(bytes);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t lastTab = line.rfind('\t');
    if (lastTab != std::string::npos) {
      char hex[17];
      std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(Fnv1a64(line.substr(0, lastTab))));
      line.replace(lastTab + 1, std::string::npos, hex);
    }
    journal += line + '\n';
  }
  return journal;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  EnterScratchFolder();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream journal(JournalOf(data, size));
  const std::vector<JournalRecord> records = ReadJournalRecords(journal);
  for (const auto& record : records) {
    Require(IsTreeRelativePath(record.path), "every path lies inside the tree");
    std::vector<SegmentRecord> segments;
    Require(ProtectionName::IsValidText(record.protection) || ParseSegmentList(record.protection, segments),
            "every protection is a name vok gives or a list of segments");
  }
  const StorePaths store{".", "."};
  std::error_code ignored;
  std::filesystem::remove("journal", ignored);
  for (const auto& record : records) AppendJournal(store, record);
  const std::vector<JournalRecord> again = ReadJournal(store);
  Require(again.size() == records.size(), "every record comes back");
  for (size_t i = 0; i < records.size() && i < again.size(); ++i) {
    const JournalRecord& a = records[i];
    const JournalRecord& b = again[i];
    Require(a.path == b.path && a.size == b.size && a.modifiedNs == b.modifiedNs && a.digest == b.digest &&
                a.protection == b.protection && a.protectionMode == b.protectionMode && a.protectedAt == b.protectedAt &&
                a.previous == b.previous && a.redundancy == b.redundancy && a.ownerKnown == b.ownerKnown &&
                a.owner == b.owner && a.group == b.group && a.isFolder == b.isFolder &&
                a.folderGone == b.folderGone && a.mode == b.mode && a.isOtherName == b.isOtherName &&
                a.otherNameOf == b.otherNameOf,
            "each record comes back as it was");
  }
  return 0;
}
