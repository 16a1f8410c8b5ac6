#include "vok/store.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include "platform/atomic_replace.h"
#include "platform/tree_access.h"
#include "platform/tree_walk.h"
#include "vok/backups.h"
#include "vok/file_ops.h"
#include "vok/manifest.h"

namespace {

// The list of vok's temporaries outside the store, one escaped path a line.
constexpr char kOutsideTemporaries[] = "outside-temporaries";

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string Hex64(uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

// Names need not be secret, only distinct: a random start and a count do that.
uint64_t NextNameNumber(const std::string& seed) {
  static std::mt19937_64 generator(std::random_device{}() ^ Fnv1a64(seed) ^
                                   static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  return generator();
}

}  // namespace

std::optional<std::string> FindTreeRoot(const std::string& start) {
  return FindFolderHolding(start, kStoreFolderName);
}

bool CreateStoreFolders(const StorePaths& store, std::string& error) {
  for (const char* name : {"", "/p", "/c", "/g", "/tmp", "/damaged"}) {
    std::string reason;
    if (!CreateFolders(store.folder + name, reason)) {
      error = "cannot create " + store.folder + name + ": " + reason;
      return false;
    }
  }
  return true;
}

std::vector<std::string> CleanStoreTemporaries(const StorePaths& store) {
  // First: a swap a killed run left may have the damaged original at its temporary.
  SwapsFinished swaps = FinishInterruptedSwaps(store);
  EmptyFolderIfPossible(store.InStore("tmp"));
  // Only names this store recorded, and only files: whatever else stands there is not ours.
  std::ifstream recorded = OpenForReading(store.InStore(kOutsideTemporaries));
  for (std::string line; std::getline(recorded, line);) {
    const std::string path = UnescapeField(line);
    if (!IsTreeRelativePath(path)) continue;
    if (std::find(swaps.temporariesKept.begin(), swaps.temporariesKept.end(), path) != swaps.temporariesKept.end())
      continue;
    std::string ignored;
    const NameInFolder at = OpenParentBeneath(store.root, path, ignored);
    if (!at.folder.valid()) continue;
    const auto entry = DescribeIn(at.folder, at.name, ignored);
    if (entry && entry->kind == EntryKind::File) RemoveIn(at.folder, at.name, ignored);
  }
  recorded.close();
  // A temporary that still holds a damaged original stays recorded, for the next run.
  RemoveIfPresent(store.InStore(kOutsideTemporaries));
  for (const auto& path : swaps.temporariesKept) {
    std::ofstream out = OpenForAppending(store.InStore(kOutsideTemporaries));
    out << EscapeField(path) << "\n";
  }
  for (int copy = 0; copy < 2; ++copy) {
    // Built step by step: GCC 12 misreads a literal + temporary string here (-Wrestrict).
    std::string name = "manifest.";
    name += std::to_string(copy);
    name += ".new";
    RemoveIfPresent(store.InStore(name));
  }
  RemoveIfPresent(store.InStore("journal.new"));
  return std::move(swaps.messages);
}

bool RecordOutsideTemporary(const StorePaths& store, const std::string& relativePath, std::string& temporary,
                            std::string& error) {
  const size_t slash = relativePath.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : relativePath.substr(0, slash + 1);
  std::string name = relativePath.substr(folder.size());
  // Room for the mark and the number within the longest name a folder entry may have.
  size_t keep = std::min<size_t>(name.size(), 200);
  while (keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  temporary = folder + "." + name.substr(0, keep) + ".vok-repairing-" + Hex64(NextNameNumber(relativePath));
  return AppendToStoreFile(store, kOutsideTemporaries, EscapeField(temporary) + "\n", error);
}

bool AppendToStoreFile(const StorePaths& store, const std::string& name, const std::string& line, std::string& error) {
  const std::string path = store.InStore(name);
  {
    std::ofstream out = OpenForAppending(path);
    out << line;
    if (!out.flush()) {
      error = "cannot write " + path;
      return false;
    }
  }
  return FlushFileToDisk(path, error);
}

std::string NewProtectionName(const StorePaths& store, bool isCopy, const std::string& forPath) {
  for (;;) {
    const std::string number = Hex64(NextNameNumber(forPath));
    const std::string folder = std::string(isCopy ? "c/" : "p/") + number.substr(0, 2);
    const std::string name = folder + "/" + number + (isCopy ? ".copy" : ".vok");
    CreateFoldersIfPossible(store.InStore(folder));
    if (!Exists(store.InStore(name))) return name;
  }
}

std::string TemporaryNameOf(uint64_t number, const std::string& suffix) { return "tmp/" + Hex64(number) + suffix; }

uint64_t NewTemporaryNumber(const StorePaths& store, const std::string& suffix) {
  for (;;) {
    const uint64_t number = NextNameNumber(suffix);
    if (!Exists(store.InStore(TemporaryNameOf(number, suffix)))) return number;
  }
}

std::string NewTemporaryName(const StorePaths& store, const std::string& suffix) {
  return TemporaryNameOf(NewTemporaryNumber(store, suffix), suffix);
}

namespace {

// Sets the record's owner and group from their decimal fields; false when either is out of
// the range of an id. Throws as std::stoll does on a field that is no number.
bool ReadOwner(const std::string& ownerField, const std::string& groupField, JournalRecord& record) {
  const long long owner = std::stoll(ownerField);
  const long long group = std::stoll(groupField);
  if (owner < 0 || owner > UINT32_MAX || group < 0 || group > UINT32_MAX) return false;
  record.owner = static_cast<uint32_t>(owner);
  record.group = static_cast<uint32_t>(group);
  record.ownerKnown = true;
  return true;
}

// A folder's record: its path, "d", then its mode, time and (when known) owner and group, or
// "-" alone for a folder forgotten.
std::string FolderJournalLine(const JournalRecord& record) {
  std::string line = EscapeField(record.path) + "\td\t";
  if (record.folderGone) {
    line += '-';
  } else {
    line += std::to_string(record.mode) + '\t' + std::to_string(record.modifiedNs);
    if (record.ownerKnown) line += '\t' + std::to_string(record.owner) + '\t' + std::to_string(record.group);
  }
  return line + '\t' + Hex64(Fnv1a64(line)) + '\n';
}

std::optional<JournalRecord> ParseFolderJournalFields(const std::vector<std::string>& fields) {
  JournalRecord record;
  record.isFolder = true;
  record.path = UnescapeField(fields[0]);
  if (!IsTreeRelativePath(record.path)) return std::nullopt;
  if (fields.size() == 3 && fields[2] == "-") {
    record.folderGone = true;
    return record;
  }
  if (fields.size() != 4 && fields.size() != 6) return std::nullopt;
  try {
    const long long mode = std::stoll(fields[2]);
    if (mode < 0 || mode > 07777 || fields[2].find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    record.mode = static_cast<uint32_t>(mode);
    size_t used = 0;
    record.modifiedNs = std::stoll(fields[3], &used);
    if (used != fields[3].size()) return std::nullopt;
    if (fields.size() == 6 && !ReadOwner(fields[4], fields[5], record)) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return record;
}

std::string JournalLine(const JournalRecord& record) {
  if (record.isFolder) return FolderJournalLine(record);
  if (record.isOtherName) {
    // A further name's record: the name, "h", the path of its file's entry ("%" forgotten).
    const std::string line = EscapeField(record.path) + "\th\t" + EscapeField(record.otherNameOf);
    return line + '\t' + Hex64(Fnv1a64(line)) + '\n';
  }
  std::string line = EscapeField(record.path) + '\t' + std::to_string(record.size) + '\t' +
                     std::to_string(record.modifiedNs) + '\t' + EscapeField(record.digest) + '\t' +
                     EscapeField(record.protection) + '\t' + std::to_string(record.protectionMode) + '\t' +
                     std::to_string(record.protectedAt);
  // Only a record with previous protections has an eighth field and one with parity a ninth:
  // journals without them stay as they were.
  // The mode comes as a tenth field, after both of those, and an owner recorded as an
  // eleventh and twelfth after it.
  // A place in the tree layer comes as a thirteenth, after all of those, the owner's fields
  // empty ("%") when unknown.
  const bool grouped = record.groupNumber != 0;
  const bool more = record.redundancy != 0 || record.mode != 0 || record.ownerKnown || grouped;
  if (!record.previous.empty() || more) line += '\t' + EscapeField(record.previous);
  if (more) line += '\t' + std::to_string(record.redundancy);
  if (record.mode != 0 || record.ownerKnown || grouped) line += '\t' + std::to_string(record.mode);
  if (record.ownerKnown) {
    line += '\t' + std::to_string(record.owner) + '\t' + std::to_string(record.group);
  } else if (grouped) {
    line += "\t%\t%";
  }
  if (grouped) line += '\t' + GroupPlaceText(record.groupNumber, record.groupSlot);
  line += '\t' + Hex64(Fnv1a64(line)) + '\n';
  return line;
}

std::optional<JournalRecord> ParseJournalLine(const std::string& line) {
  const size_t lastTab = line.rfind('\t');
  if (lastTab == std::string::npos || line.substr(lastTab + 1) != Hex64(Fnv1a64(line.substr(0, lastTab))))
    return std::nullopt;
  const auto fields = SplitTabs(line.substr(0, lastTab));
  if (fields.size() >= 3 && fields[1] == "d") return ParseFolderJournalFields(fields);
  if (fields.size() == 3 && fields[1] == "h") {
    JournalRecord record;
    record.isOtherName = true;
    record.path = UnescapeField(fields[0]);
    record.otherNameOf = UnescapeField(fields[2]);
    if (!IsTreeRelativePath(record.path) || (!record.otherNameOf.empty() && !IsTreeRelativePath(std::string(record.otherNameOf))))
      return std::nullopt;
    return record;
  }
  if (fields.size() < 7 || fields.size() == 11 || fields.size() > 13) return std::nullopt;
  JournalRecord record;
  try {
    record.path = UnescapeField(fields[0]);
    record.size = std::stoll(fields[1]);
    record.modifiedNs = std::stoll(fields[2]);
    record.digest = UnescapeField(fields[3]);
    record.protection = UnescapeField(fields[4]);
    record.protectionMode = std::stoi(fields[5]);
    record.protectedAt = std::stoll(fields[6]);
    if (fields.size() >= 8) record.previous = UnescapeField(fields[7]);
    if (fields.size() >= 9) {
      const int redundancy = std::stoi(fields[8]);
      if (redundancy < 0 || redundancy > 5000) return std::nullopt;
      record.redundancy = static_cast<uint16_t>(redundancy);
    }
    if (fields.size() >= 10) {
      const long long mode = std::stoll(fields[9]);
      if (mode < 0 || mode > UINT32_MAX) return std::nullopt;
      record.mode = static_cast<uint32_t>(mode);
    }
    if (fields.size() == 13 && !ParseGroupPlace(fields[12], record.groupNumber, record.groupSlot)) return std::nullopt;
    const bool ownerUnknown = fields.size() == 13 && fields[10] == "%" && fields[11] == "%";
    if (fields.size() >= 12 && !ownerUnknown && !ReadOwner(fields[10], fields[11], record)) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // A record whose checksum holds may still be crafted: what it names must be a path of the
  // tree and protections vok gives (one name, or a list of segments), or nothing.
  std::vector<SegmentRecord> segments;
  std::vector<ProtectionName> previous;
  if (!IsTreeRelativePath(record.path) ||
      !(ProtectionName::IsValidText(record.protection) || ParseSegmentList(record.protection, segments)) ||
      !ParsePreviousText(record.previous, previous))
    return std::nullopt;
  return record;
}

}  // namespace

JournalRecord JournalRecordOf(const std::string& path, const ManifestEntry& entry) {
  return {.path = path,
          .size = entry.size,
          .modifiedNs = entry.modifiedNs,
          .protectedAt = entry.protectedAt,
          .digest = entry.digest,
          .protection = entry.ProtectionText(),
          .previous = entry.PreviousText(),
          .groupNumber = entry.groupNumber,
          .protectionMode = entry.protectionMode,
          .mode = entry.mode,
          .owner = entry.owner,
          .group = entry.group,
          .redundancy = entry.redundancy,
          .groupSlot = entry.groupSlot,
          .ownerKnown = entry.ownerKnown};
}

JournalRecord FolderJournalRecordOf(const std::string& path, const FolderRecord* folder) {
  JournalRecord record;
  record.path = path;
  record.isFolder = true;
  record.folderGone = folder == nullptr;
  if (folder != nullptr) {
    record.modifiedNs = folder->modifiedNs;
    record.mode = folder->mode;
    record.owner = folder->owner;
    record.group = folder->group;
    record.ownerKnown = folder->ownerKnown;
  }
  return record;
}

JournalRecord OtherNameJournalRecordOf(const std::string& name, const std::string& first) {
  JournalRecord record;
  record.path = name;
  record.isOtherName = true;
  record.otherNameOf = first;
  return record;
}

FolderRecord FolderOfRecord(const JournalRecord& record) {
  return {.modifiedNs = record.modifiedNs,
          .mode = record.mode,
          .owner = record.owner,
          .group = record.group,
          .ownerKnown = record.ownerKnown};
}

void AppendJournal(const StorePaths& store, const JournalRecord& record) {
  const std::string line = JournalLine(record);
  // Not flushed to the disk: the record is with the system once the stream is closed, which
  // is all a kill needs, and each record carries its own checksum, so that one a crash of the
  // system cuts short is left out when the journal is read.
  std::ofstream journal = OpenForAppending(store.InStore("journal"));
  journal << line;
}

std::vector<JournalRecord> ReadJournal(const StorePaths& store, int64_t from, JournalState* state) {
  JournalState found;
  std::vector<JournalRecord> records;
  std::ifstream journal = OpenForReading(store.InStore("journal"));
  if (journal) records = ReadJournalRecords(journal, from, &found);
  if (state) *state = found;
  return records;
}

namespace {

// Reads the records from `from` on into `records` (none kept when it is null), and what was
// found of the journal into `found`.
void ReadRecordsInto(std::istream& journal, int64_t from, JournalState& found, std::vector<JournalRecord>* records) {
  found.exists = true;
  journal.seekg(0, std::ios::end);
  found.length = static_cast<int64_t>(journal.tellg());
  if (from > 0) {
    char before = '\0';
    journal.seekg(from - 1);
    found.misaligned = from > found.length || !journal.get(before) || before != '\n';
  } else {
    journal.seekg(0);
  }
  std::string line;
  size_t badSinceLastGood = 0;
  bool lastEnded = true;
  found.endOfRecords = from;
  while (!found.misaligned && std::getline(journal, line)) {
    lastEnded = !journal.eof();
    if (lastEnded) found.endOfRecords = static_cast<int64_t>(journal.tellg());
    if (auto record = ParseJournalLine(line)) {
      found.damaged += badSinceLastGood;
      badSinceLastGood = 0;
      if (records != nullptr) records->push_back(std::move(*record));
    } else {
      ++badSinceLastGood;
    }
  }
  // Only a last line without its line break is a record a kill cut short; a bad line that
  // ends is damage.
  if (badSinceLastGood > 0) {
    found.damaged += badSinceLastGood - (lastEnded ? 0 : 1);
    found.tornTail = !lastEnded;
  }
}

}  // namespace

std::vector<JournalRecord> ReadJournalRecords(std::istream& journal, int64_t from, JournalState* state) {
  JournalState found;
  std::vector<JournalRecord> records;
  ReadRecordsInto(journal, from, found, &records);
  if (state) *state = found;
  return records;
}

JournalState ScanJournal(const StorePaths& store) {
  JournalState found;
  std::ifstream journal = OpenForReading(store.InStore("journal"));
  if (journal) ReadRecordsInto(journal, 0, found, nullptr);
  return found;
}

int64_t JournalLength(const StorePaths& store) {
  return FileSize(store.InStore("journal"));
}

void CutTornJournalTail(const StorePaths& store, const JournalState& state) {
  if (!state.tornTail) return;
  CutFileIfPossible(store.InStore("journal"), state.endOfRecords);
}

bool RewriteJournal(const StorePaths& store, const Manifest& manifest, std::string& error) {
  auto next = manifest.entries.begin();
  auto nextFolder = manifest.folders.begin();
  auto nextName = manifest.otherNames.begin();
  std::string piece;
  const PieceSource nextPiece = [&]() -> std::string_view {
    piece.clear();
    for (; next != manifest.entries.end() && piece.size() < (1 << 20); ++next) {
      const ManifestEntry& entry = next->second;
      if (!entry.HasProtection()) continue;
      piece += JournalLine(JournalRecordOf(next->first, entry));
    }
    // The folders follow the entries' records.
    for (; next == manifest.entries.end() && nextFolder != manifest.folders.end() && piece.size() < (1 << 20);
         ++nextFolder)
      piece += JournalLine(FolderJournalRecordOf(nextFolder->first, &nextFolder->second));
    for (; next == manifest.entries.end() && nextFolder == manifest.folders.end() &&
           nextName != manifest.otherNames.end() && piece.size() < (1 << 20);
         ++nextName)
      piece += JournalLine(OtherNameJournalRecordOf(nextName->first, nextName->second));
    return piece;
  };
  return WriteFileAtomically(store.InStore("journal.new"), store.InStore("journal"), nextPiece, error);
}

bool IsVokOwnName(const std::string& relativePath, bool isDirectory) {
  // The store of a tree nested inside this one is that tree's business.
  if (isDirectory) return relativePath == kStoreFolderName || EndsWith(relativePath, std::string("/") + kStoreFolderName);
  return relativePath == kStoreFolderName;
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}
