#include "vok/manifest.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <limits>

#include "platform/atomic_replace.h"
#include "vok/classes.h"
#include "vok/file_ops.h"

namespace {

// The first field of a manifest's header: the format this vok writes, and the older one it
// still reads (no owners, no folders).
constexpr char kMagic[] = "vok-manifest 3";
// The older formats it still reads: 1 has no owners and no folders, 2 no groups.
constexpr char kOlderMagic[] = "vok-manifest 1";
constexpr char kOldMagic[] = "vok-manifest 2";
// The data slots of the widest group the tree layer can hold.
constexpr unsigned kWidestGroupSlots = 254;
constexpr int kCopies = 2;

std::string CopyPath(const std::string& storeFolder, int copy) {
  return storeFolder + "/manifest." + std::to_string(copy);
}

std::string Hex64(uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

template <typename Number>
bool ToNumber(const std::string& text, Number& value, int base = 10) {
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return failure == std::errc() && end == text.data() + text.size();
}

std::vector<std::string> SplitOn(const std::string& line, char separator) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t at = line.find(separator, start);
    fields.push_back(line.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return fields;
    start = at + 1;
  }
}

}  // namespace

std::vector<std::string> SplitTabs(const std::string& line) { return SplitOn(line, '\t'); }

bool IsTreeRelativePath(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return false;
  bool first = true;
  for (size_t start = 0;;) {
    const size_t end = std::min(path.find('/', start), path.size());
    const std::string_view name = path.substr(start, end - start);
    if (name.empty() || name == "." || name == ".." || (first && name == ".vok")) return false;
    first = false;
    if (end == path.size()) return true;
    start = end + 1;
  }
}

uint64_t Fnv1a64(std::string_view bytes, uint64_t hash) {
  for (const char byte : bytes) {
    hash ^= static_cast<unsigned char>(byte);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::string EscapeField(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string field;
  field.reserve(bytes.size());
  for (const char byte : bytes) {
    const auto code = static_cast<unsigned char>(byte);
    if (code <= 0x20 || code == '%' || code == 0x7F) {
      field += '%';
      field += kDigits[code >> 4];
      field += kDigits[code & 15];
    } else {
      field += byte;
    }
  }
  // An empty field must still be a field.
  return field.empty() ? "%" : field;
}

std::string UnescapeField(const std::string& field) {
  if (field == "%") return {};
  std::string bytes;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '%' && i + 2 < field.size()) {
      unsigned value = 0;
      std::from_chars(field.data() + i + 1, field.data() + i + 3, value, 16);
      bytes += static_cast<char>(value);
      i += 2;
    } else {
      bytes += field[i];
    }
  }
  return bytes;
}

namespace {

constexpr std::string_view kVokFileSuffix = ".vok";
constexpr std::string_view kCopySuffix = ".copy";
constexpr std::string_view kParitySuffix = ".par";
// The highest redundancy a manifest may hold, in hundredths of a percent.
constexpr int kHighestRedundancyRecorded = 5000;

// The number of a protection name, checking its whole form; nothing when it is not one.
std::optional<uint64_t> ProtectionNumber(std::string_view text, std::string_view suffix) {
  // "p/" + 2 digits + "/" + 16 digits + suffix
  if (text.size() != 21 + suffix.size() || text[1] != '/' || text[4] != '/' ||
      text.substr(21) != suffix || text.substr(2, 2) != text.substr(5, 2))
    return std::nullopt;
  uint64_t number = 0;
  const char* digits = text.data() + 5;
  for (int i = 0; i < 16; ++i) {
    const char c = digits[i];
    const int value = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (value < 0) return std::nullopt;
    number = number << 4 | static_cast<uint64_t>(value);
  }
  return number;
}

}  // namespace

ProtectionName::ProtectionName(const std::string& text) {
  if (text.rfind("p/", 0) == 0) {
    if (const auto number = ProtectionNumber(text, kVokFileSuffix)) {
      number_ = *number;
      kind_ = Kind::VokFile;
    }
  } else if (text.rfind("c/", 0) == 0) {
    if (const auto number = ProtectionNumber(text, kCopySuffix)) {
      number_ = *number;
      kind_ = Kind::Copy;
    }
  }
}

bool ProtectionName::IsValidText(std::string_view text) {
  return text.empty() || !ProtectionName(std::string(text)).empty();
}

std::string ProtectionName::Text() const {
  if (kind_ == Kind::None) return {};
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(number_));
  std::string text(kind_ == Kind::Copy ? "c/" : "p/");
  text.append(digits, 2).append("/").append(digits, 16);
  text += kind_ == Kind::Copy ? kCopySuffix : kVokFileSuffix;
  return text;
}

bool ParseGroupShape(const std::string& text, uint32_t& dataSlots, uint32_t& parityMembers) {
  const size_t plus = text.find('+');
  uint32_t k = 0;
  uint32_t m = 0;
  if (plus == std::string::npos || !ToNumber(text.substr(0, plus), k) || !ToNumber(text.substr(plus + 1), m) ||
      k < 2 || k > kWidestGroupSlots || m < 1 || m > 32 || k + m > 255)
    return false;
  dataSlots = k;
  parityMembers = m;
  return true;
}

std::string GroupFileName(uint64_t number) {
  const std::string hex = Hex64(number);
  return "g/" + hex.substr(0, 2) + "/" + hex + ".grp";
}

uint64_t GroupNumberOfName(const std::string& text) {
  // "g/XX/" + 16 hex digits + ".grp"
  if (text.size() != 25 || text.rfind("g/", 0) != 0 || text[4] != '/' || text.compare(21, 4, ".grp") != 0 ||
      text.compare(2, 2, text, 5, 2) != 0)
    return 0;
  uint64_t number = 0;
  for (size_t at = 5; at < 21; ++at) {
    const char c = text[at];
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return 0;
    number = number << 4 | static_cast<uint64_t>(digit);
  }
  return number;
}

std::string GroupPlaceText(uint64_t groupNumber, uint8_t groupSlot) {
  return groupNumber == 0 ? std::string() : Hex64(groupNumber) + ":" + std::to_string(groupSlot);
}

bool ParseGroupPlace(const std::string& text, uint64_t& groupNumber, uint8_t& groupSlot) {
  groupNumber = 0;
  groupSlot = 0;
  if (text.empty()) return true;
  if (text.size() < 18 || text[16] != ':') return false;
  uint64_t number = 0;
  unsigned slot = 0;
  if (!ToNumber(text.substr(0, 16), number, 16) || !ToNumber(text.substr(17), slot) || number == 0 ||
      slot >= kWidestGroupSlots)
    return false;
  // Only the one text a place is written as: no capitals, no leading zeros in the slot.
  if (text != GroupPlaceText(number, static_cast<uint8_t>(slot))) return false;
  groupNumber = number;
  groupSlot = static_cast<uint8_t>(slot);
  return true;
}

std::string ParityNameOf(const ProtectionName& vokFile) {
  std::string text = vokFile.Text();
  if (text.rfind("p/", 0) != 0) return {};
  text.replace(text.size() - kVokFileSuffix.size(), kVokFileSuffix.size(), std::string(kParitySuffix));
  return text;
}

ProtectionName VokFileOfParityName(const std::string& text) {
  const size_t suffix = kParitySuffix.size();
  if (text.rfind("p/", 0) != 0 || text.size() <= suffix || text.compare(text.size() - suffix, suffix, kParitySuffix) != 0)
    return {};
  return ProtectionName(text.substr(0, text.size() - suffix) + std::string(kVokFileSuffix));
}

std::vector<ProtectionName> ManifestEntry::ProtectionNames() const {
  std::vector<ProtectionName> names;
  if (!protection.empty()) names.push_back(protection);
  if (segments) {
    for (const auto& segment : *segments) names.push_back(segment.protection);
  }
  return names;
}

std::vector<ProtectionName> ManifestEntry::PreviousNames() const {
  return previous ? *previous : std::vector<ProtectionName>();
}

std::string ManifestEntry::ProtectionText() const {
  return segments ? SegmentListText(*segments) : protection.Text();
}

std::string ManifestEntry::PreviousText() const {
  std::string names;
  for (const auto& name : PreviousNames()) {
    if (!names.empty()) names += ',';
    names += name.Text();
  }
  return names;
}

bool ParsePreviousText(const std::string& text, std::vector<ProtectionName>& names) {
  names.clear();
  if (text.empty()) return true;
  for (const auto& each : SplitOn(text, ',')) {
    const ProtectionName name(each);
    if (name.empty()) return false;
    names.push_back(name);
  }
  return true;
}

std::string SegmentListText(const std::vector<SegmentRecord>& segments) {
  std::string text;
  for (const auto& segment : segments) {
    if (!text.empty()) text += ',';
    text += segment.protection.Text() + ':' + std::string(segment.digest) + ':' + std::to_string(segment.offset) + ':' +
            std::to_string(segment.length);
  }
  return text;
}

bool ParseSegmentList(const std::string& text, std::vector<SegmentRecord>& segments) {
  segments.clear();
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = std::min(text.find(',', start), text.size());
    const auto parts = SplitOn(text.substr(start, end - start), ':');
    if (parts.size() != 4) return false;
    SegmentRecord segment;
    segment.protection = parts[0];
    // Segments follow one another from the start of the file.
    const int64_t expectedOffset = segments.empty() ? 0 : segments.back().offset + segments.back().length;
    if (segment.protection.empty() || parts[1].size() != 32 || !ToNumber(parts[2], segment.offset) ||
        !ToNumber(parts[3], segment.length) || segment.offset != expectedOffset || segment.length <= 0 ||
        segment.length > std::numeric_limits<int64_t>::max() - segment.offset)
      return false;
    segment.digest = parts[1];
    segments.push_back(segment);
    start = end + 1;
  }
  return !segments.empty();
}

namespace {

// How much of a manifest is built or read at a time: a large tree's manifest is never held whole.
constexpr size_t kPieceSize = 1 << 20;
constexpr size_t kChecksumLineSize = 21;  // "end " + 16 hex digits + "\n"

std::string HeaderLine(const Manifest& manifest) {
  std::string line = std::string(kMagic) + "\tsequence " + std::to_string(manifest.sequence) + "\tmode " +
                     std::to_string(manifest.storeMode);
  if (manifest.journalLength >= 0) line += "\tjournal " + std::to_string(manifest.journalLength);
  if (manifest.crossFileSystems) line += "\tcross-file-systems";
  if (manifest.defaultRedundancy >= 0) line += "\tredundancy " + std::to_string(manifest.defaultRedundancy);
  if (manifest.groupDataSlots != 0) {
    line += "\tgroups " + std::to_string(manifest.groupDataSlots) + "+" + std::to_string(manifest.groupParityMembers);
  }
  return line + "\n";
}

// Reads a header: the first three fields are in every manifest; the journal's length and
// the choice of crossing file systems came later and may be absent.
bool ParseHeaderLine(const std::string& line, Manifest& manifest) {
  const auto header = SplitTabs(line);
  if (header.size() < 3 || (header[0] != kMagic && header[0] != kOldMagic && header[0] != kOlderMagic) || header[1].rfind("sequence ", 0) != 0 ||
      header[2].rfind("mode ", 0) != 0 || !ToNumber(header[1].substr(9), manifest.sequence) ||
      !ToNumber(header[2].substr(5), manifest.storeMode))
    return false;
  manifest.journalLength = -1;
  manifest.crossFileSystems = false;
  manifest.defaultRedundancy = -1;
  manifest.groupDataSlots = 0;
  manifest.groupParityMembers = 0;
  for (size_t i = 3; i < header.size(); ++i) {
    if (header[i].rfind("journal ", 0) == 0) {
      if (!ToNumber(header[i].substr(8), manifest.journalLength) || manifest.journalLength < 0) return false;
    } else if (header[i].rfind("groups ", 0) == 0) {
      if (!ParseGroupShape(header[i].substr(7), manifest.groupDataSlots, manifest.groupParityMembers)) return false;
    } else if (header[i] == "cross-file-systems") {
      manifest.crossFileSystems = true;
    } else if (header[i].rfind("redundancy ", 0) == 0) {
      if (!ToNumber(header[i].substr(11), manifest.defaultRedundancy) || manifest.defaultRedundancy < 0 ||
          manifest.defaultRedundancy > kHighestRedundancyRecorded)
        return false;
    } else {
      return false;
    }
  }
  return true;
}

void AppendEntryLine(std::string& text, const std::string& path, const ManifestEntry& entry) {
  text += EscapeField(path) + '\t' + (entry.isSymlink ? 'l' : 'f') + '\t' + std::to_string(entry.size) + '\t' +
          std::to_string(entry.modifiedNs) + '\t' + std::to_string(entry.device) + '\t' +
          std::to_string(entry.inode) + '\t' + std::to_string(entry.mode) + '\t' + EscapeField(entry.digest) + '\t' +
          EscapeField(entry.protection.Text()) + '\t' + std::to_string(entry.protectionMode) + '\t' +
          std::to_string(entry.protectedAt) + '\t' + std::to_string(entry.checkedAt) + '\t' +
          EscapeField(std::string(entry.verdict)) + '\t' + (entry.missing ? '1' : '0') + '\t' + EscapeField(entry.linkTarget);
  // Only a file in segments has a sixteenth field, only one with previous protections a
  // seventeenth and only one with parity an eighteenth: manifests of trees without them stay
  // as they were.
  // An owner and group recorded come as the nineteenth and twentieth, after all of those.
  // A place in the tree layer comes as the twenty-first, the owner's two fields then empty
  // ("%", as every empty field is written) when none is known.
  const bool grouped = entry.groupNumber != 0;
  const bool more = entry.redundancy != 0 || entry.ownerKnown || grouped;
  if (entry.segments || entry.previous || more) text += '\t' + EscapeField(entry.segments ? SegmentListText(*entry.segments) : "");
  if (entry.previous || more) text += '\t' + EscapeField(entry.PreviousText());
  if (more) text += '\t' + std::to_string(entry.redundancy);
  if (entry.ownerKnown) {
    text += '\t' + std::to_string(entry.owner) + '\t' + std::to_string(entry.group);
  } else if (grouped) {
    text += "\t%\t%";
  }
  if (grouped) text += '\t' + GroupPlaceText(entry.groupNumber, entry.groupSlot);
  text += '\n';
}

// A folder's line: its path, "d", its mode and time, and its owner and group when known.
void AppendFolderLine(std::string& text, const std::string& path, const FolderRecord& folder) {
  text += EscapeField(path) + "\td\t" + std::to_string(folder.mode) + '\t' + std::to_string(folder.modifiedNs);
  if (folder.ownerKnown) text += '\t' + std::to_string(folder.owner) + '\t' + std::to_string(folder.group);
  text += '\n';
}

// A further name's line: the name, "h", and the path of its file's entry.
void AppendOtherNameLine(std::string& text, const std::string& name, const std::string& first) {
  text += EscapeField(name) + "\th\t" + EscapeField(first) + '\n';
}

bool ParseOtherNameLine(const std::vector<std::string>& fields, Manifest& manifest) {
  if (fields.size() != 3) return false;
  std::string name = UnescapeField(fields[0]);
  std::string first = UnescapeField(fields[2]);
  if (!IsTreeRelativePath(name) || !IsTreeRelativePath(first) || name == first) return false;
  manifest.otherNames.emplace_hint(manifest.otherNames.end(), std::move(name), std::move(first));
  return true;
}

bool ParseFolderLine(const std::vector<std::string>& fields, Manifest& manifest) {
  if (fields.size() != 4 && fields.size() != 6) return false;
  FolderRecord folder;
  if (!ToNumber(fields[2], folder.mode) || folder.mode > 07777 || !ToNumber(fields[3], folder.modifiedNs)) return false;
  if (fields.size() == 6) {
    if (!ToNumber(fields[4], folder.owner) || !ToNumber(fields[5], folder.group)) return false;
    folder.ownerKnown = true;
  }
  std::string path = UnescapeField(fields[0]);
  if (!IsTreeRelativePath(path)) return false;
  manifest.folders.emplace_hint(manifest.folders.end(), std::move(path), folder);
  return true;
}

bool ParseEntryLine(const std::string& line, Manifest& manifest) {
  const auto fields = SplitTabs(line);
  if (fields.size() >= 2 && fields[1] == "d") return ParseFolderLine(fields, manifest);
  if (fields.size() >= 2 && fields[1] == "h") return ParseOtherNameLine(fields, manifest);
  if (fields.size() < 15 || (fields.size() > 18 && fields.size() != 20 && fields.size() != 21)) return false;
  ManifestEntry entry;
  entry.isSymlink = fields[1] == "l";
  int missing = 0;
  if (!ToNumber(fields[2], entry.size) || !ToNumber(fields[3], entry.modifiedNs) ||
      !ToNumber(fields[4], entry.device) || !ToNumber(fields[5], entry.inode) || !ToNumber(fields[6], entry.mode) ||
      !ToNumber(fields[9], entry.protectionMode) || !ToNumber(fields[10], entry.protectedAt) ||
      !ToNumber(fields[11], entry.checkedAt) || !ToNumber(fields[13], missing))
    return false;
  entry.digest = UnescapeField(fields[7]);
  const std::string protection = UnescapeField(fields[8]);
  if (!ProtectionName::IsValidText(protection)) return false;
  entry.protection = protection;
  // The words are the class words themselves: one shared text, not a string per entry.
  const auto verdict = ClassFromWord(UnescapeField(fields[12]));
  entry.verdict = verdict ? ClassWord(*verdict) : std::string_view();
  entry.missing = missing != 0;
  entry.linkTarget = UnescapeField(fields[14]);
  if (fields.size() >= 16 && !UnescapeField(fields[15]).empty()) {
    std::vector<SegmentRecord> segments;
    if (!ParseSegmentList(UnescapeField(fields[15]), segments) ||
        segments.back().offset + segments.back().length != entry.size)
      return false;
    entry.segments = std::make_shared<const std::vector<SegmentRecord>>(std::move(segments));
  }
  if (fields.size() >= 20 && !(fields.size() == 21 && fields[18] == "%" && fields[19] == "%")) {
    if (!ToNumber(fields[18], entry.owner) || !ToNumber(fields[19], entry.group)) return false;
    entry.ownerKnown = true;
  }
  if (fields.size() == 21 && !ParseGroupPlace(fields[20], entry.groupNumber, entry.groupSlot)) return false;
  if (fields.size() >= 18) {
    int redundancy = 0;
    if (!ToNumber(fields[17], redundancy) || redundancy < 0 || redundancy > kHighestRedundancyRecorded) return false;
    entry.redundancy = static_cast<uint16_t>(redundancy);
  }
  if (fields.size() >= 17) {
    std::vector<ProtectionName> previous;
    if (!ParsePreviousText(UnescapeField(fields[16]), previous)) return false;
    if (!previous.empty()) entry.previous = std::make_shared<const std::vector<ProtectionName>>(std::move(previous));
  }
  std::string path = UnescapeField(fields[0]);
  if (!IsTreeRelativePath(path)) return false;
  // Entries come sorted by path: each goes in at the end of the map without a search.
  manifest.entries.emplace_hint(manifest.entries.end(), std::move(path), std::move(entry));
  return true;
}

// A copy's path opened for ReadManifestCopy; false when it cannot be read.
bool ReadCopy(const std::string& path, bool withEntries, Manifest& manifest) {
  std::ifstream file = OpenForReading(path);
  return file && ReadManifestCopy(file, withEntries, manifest);
}

}  // namespace

bool ReadManifestCopy(std::istream& file, bool withEntries, Manifest& manifest) {
  file.seekg(0, std::ios::end);
  const std::streamoff size = file.tellg();
  if (size < static_cast<std::streamoff>(kChecksumLineSize + 1)) return false;
  const auto bodySize = static_cast<uint64_t>(size) - kChecksumLineSize;
  file.seekg(0);
  // Sized to the copy: every page of a buffer costs a fault on first touch, which a small
  // manifest should not pay for a whole piece.
  std::string piece(static_cast<size_t>(std::min<uint64_t>(kPieceSize, bodySize)), '\0');
  uint64_t hash = Fnv1a64({});
  char lastBodyByte = '\0';
  for (uint64_t done = 0; done < bodySize;) {
    const auto want = static_cast<std::streamsize>(std::min<uint64_t>(kPieceSize, bodySize - done));
    if (!file.read(piece.data(), want)) return false;
    hash = Fnv1a64(std::string_view(piece.data(), static_cast<size_t>(want)), hash);
    lastBodyByte = piece[static_cast<size_t>(want) - 1];
    done += static_cast<uint64_t>(want);
  }
  std::string closing(kChecksumLineSize, '\0');
  if (!file.read(closing.data(), kChecksumLineSize) || lastBodyByte != '\n' ||
      closing != "end " + Hex64(hash) + "\n")
    return false;

  file.clear();
  file.seekg(0);
  std::string line;
  if (!std::getline(file, line) || !ParseHeaderLine(line, manifest)) return false;
  if (!withEntries) return true;
  manifest.entries.clear();
  manifest.folders.clear();
  manifest.otherNames.clear();
  uint64_t consumed = line.size() + 1;
  while (consumed < bodySize && std::getline(file, line)) {
    consumed += line.size() + 1;
    if (!ParseEntryLine(line, manifest)) return false;
  }
  return consumed == bodySize;
}

ManifestLoad LoadManifest(const std::string& storeFolder) {
  ManifestLoad load;
  bool found = false;
  // The copies' checksums are checked first and only then are entries parsed, newest first
  // and the other only when the newest is refused: the entries of both at once would double
  // the memory of a large tree.
  std::vector<std::pair<uint64_t, int>> intact;  // sequence, copy
  for (int copy = 0; copy < kCopies; ++copy) {
    const std::string path = CopyPath(storeFolder, copy);
    if (!Exists(path)) continue;
    found = true;
    Manifest header;
    if (!ReadCopy(path, false, header)) {
      load.warnings.push_back("manifest copy " + path + " is damaged; using the other copy");
      continue;
    }
    intact.emplace_back(header.sequence, copy);
  }
  if (!found) {
    load.ok = true;
    load.fresh = true;
    return load;
  }
  std::sort(intact.rbegin(), intact.rend());
  for (const auto& [sequence, copy] : intact) {
    // A copy whose checksum holds may still name what no copy vok writes names (a path
    // outside the tree, say): it is as damaged as a copy that fails its checksum.
    if (ReadCopy(CopyPath(storeFolder, copy), true, load.manifest)) {
      load.ok = true;
      return load;
    }
    load.warnings.push_back("manifest copy " + CopyPath(storeFolder, copy) + " is damaged; using the other copy");
  }
  load.warnings.clear();
  load.manifest = Manifest{};
  load.error = "every copy of the manifest in " + storeFolder +
               " is damaged; run 'vok protect --rebuild-manifest' to rebuild it";
  return load;
}

namespace {

// Writes the manifest with the next sequence number over the copy that number falls to.
bool WriteNextCopy(const std::string& storeFolder, Manifest& manifest, std::string& error);

}  // namespace

Manifest SalvageManifest(const std::string& storeFolder, int& copiesRead) {
  copiesRead = 0;
  const ManifestLoad load = LoadManifest(storeFolder);
  if (load.ok && !load.fresh) {
    copiesRead = 1;
    return load.manifest;
  }
  Manifest salvaged;
  for (int copy = 0; copy < kCopies; ++copy) {
    std::ifstream file = OpenForReading(CopyPath(storeFolder, copy));
    if (!file) continue;
    // Each line stands alone: a damaged byte costs the line it is in, not the others. The
    // header may be the damaged line, so every line is tried as an entry.
    Manifest one;
    std::string line;
    while (std::getline(file, line)) {
      Manifest single;
      if (!ParseEntryLine(line, single)) continue;
      for (auto& [path, entry] : single.entries) one.entries[path] = std::move(entry);
      // A folder only tells how to recreate it: any intact line of one will do.
      salvaged.folders.merge(single.folders);
      salvaged.otherNames.merge(single.otherNames);
    }
    if (one.entries.empty()) continue;
    ++copiesRead;
    for (auto& [path, entry] : one.entries) {
      const auto found = salvaged.entries.find(path);
      if (found == salvaged.entries.end() || found->second.protectedAt < entry.protectedAt)
        salvaged.entries[path] = std::move(entry);
    }
  }
  return salvaged;
}

bool SaveManifest(const std::string& storeFolder, Manifest& manifest, std::string& error) {
  // A store with one copy (a first save, or a store of an older run) gets its other copy at
  // once, so that one damaged byte never leaves it without a manifest.
  const std::string other = CopyPath(storeFolder, static_cast<int>((manifest.sequence + 2) % kCopies));
  const bool otherMissing = !Exists(other);
  if (!WriteNextCopy(storeFolder, manifest, error)) return false;
  return !otherMissing || WriteNextCopy(storeFolder, manifest, error);
}

namespace {

bool WriteNextCopy(const std::string& storeFolder, Manifest& manifest, std::string& error) {
  ++manifest.sequence;
  // Copies alternate, so the copy not being written always holds the previous save.
  const std::string target = CopyPath(storeFolder, static_cast<int>(manifest.sequence % kCopies));
  std::string piece;
  bool headerWritten = false;
  bool closed = false;
  auto next = manifest.entries.begin();
  auto nextFolder = manifest.folders.begin();
  auto nextName = manifest.otherNames.begin();
  uint64_t hash = Fnv1a64({});
  const PieceSource nextPiece = [&]() -> std::string_view {
    piece.clear();
    if (closed) return piece;
    if (!headerWritten) {
      piece = HeaderLine(manifest);
      headerWritten = true;
    }
    while (next != manifest.entries.end() && piece.size() < kPieceSize) {
      AppendEntryLine(piece, next->first, next->second);
      ++next;
    }
    // The folders follow the entries, sorted by path as they are.
    while (next == manifest.entries.end() && nextFolder != manifest.folders.end() && piece.size() < kPieceSize) {
      AppendFolderLine(piece, nextFolder->first, nextFolder->second);
      ++nextFolder;
    }
    // Then the further names of files with several.
    while (next == manifest.entries.end() && nextFolder == manifest.folders.end() &&
           nextName != manifest.otherNames.end() && piece.size() < kPieceSize) {
      AppendOtherNameLine(piece, nextName->first, nextName->second);
      ++nextName;
    }
    hash = Fnv1a64(piece, hash);
    if (next == manifest.entries.end() && nextFolder == manifest.folders.end() &&
        nextName == manifest.otherNames.end()) {
      piece += "end " + Hex64(hash) + "\n";
      closed = true;
    }
    return piece;
  };
  return WriteFileAtomically(target + ".new", target, nextPiece, error);
}

}  // namespace
