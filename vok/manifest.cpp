#include "vok/manifest.h"

#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/atomic_replace.h"
#include "platform/tree_walk.h"

namespace {

constexpr char kMagic[] = "vok-manifest 1";
constexpr int kCopies = 2;

std::string CopyPath(const std::string& storeFolder, int copy) {
  return storeFolder + "/manifest." + std::to_string(copy);
}

std::string Hex64(uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

template <typename Number>
bool ToNumber(const std::string& text, Number& value) {
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
  return failure == std::errc() && end == text.data() + text.size();
}

bool ReadWhole(const std::string& path, std::string& bytes) {
  std::ifstream file(NativePath(path), std::ios::binary);
  if (!file) return false;
  std::ostringstream content;
  content << file.rdbuf();
  bytes = content.str();
  return true;
}

}  // namespace

uint64_t Fnv1a64(std::string_view bytes) {
  uint64_t hash = 0xcbf29ce484222325ULL;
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

std::string SerializeManifest(const Manifest& manifest) {
  std::string text = std::string(kMagic) + "\tsequence " + std::to_string(manifest.sequence) + "\tmode " +
                     std::to_string(manifest.storeMode) + "\n";
  for (const auto& [path, entry] : manifest.entries) {
    text += EscapeField(path) + '\t' + (entry.isSymlink ? 'l' : 'f') + '\t' + std::to_string(entry.size) + '\t' +
            std::to_string(entry.modifiedNs) + '\t' + std::to_string(entry.device) + '\t' +
            std::to_string(entry.inode) + '\t' + std::to_string(entry.mode) + '\t' + EscapeField(entry.digest) +
            '\t' + EscapeField(entry.protection) + '\t' + std::to_string(entry.protectionMode) + '\t' +
            std::to_string(entry.protectedAt) + '\t' + std::to_string(entry.checkedAt) + '\t' +
            EscapeField(entry.verdict) + '\t' + (entry.missing ? '1' : '0') + '\t' + EscapeField(entry.linkTarget) +
            '\n';
  }
  text += "end " + Hex64(Fnv1a64(text)) + "\n";
  return text;
}

bool ParseManifest(const std::string& text, Manifest& manifest) {
  // The checksum line closes the text; anything cut short or changed fails here, before a
  // single entry is believed.
  constexpr size_t kChecksumLineSize = 21;
  if (text.size() < kChecksumLineSize + 1 || text.back() != '\n') return false;
  const size_t last = text.size() - kChecksumLineSize;
  if (text.compare(last, 4, "end ") != 0 || text[last - 1] != '\n') return false;
  const std::string_view body(text.data(), last);
  if (text.compare(last + 4, 16, Hex64(Fnv1a64(body))) != 0) return false;

  // Lines are taken in place: a copy of a large manifest would double its memory.
  size_t lineStart = 0;
  std::string line;
  const auto nextLine = [&] {
    if (lineStart >= body.size()) return false;
    const size_t end = body.find('\n', lineStart);
    line.assign(body.substr(lineStart, end - lineStart));
    lineStart = end == std::string_view::npos ? body.size() : end + 1;
    return true;
  };
  if (!nextLine()) return false;
  const auto header = SplitTabs(line);
  if (header.size() != 3 || header[0] != kMagic || header[1].rfind("sequence ", 0) != 0 ||
      header[2].rfind("mode ", 0) != 0)
    return false;
  if (!ToNumber(header[1].substr(9), manifest.sequence) || !ToNumber(header[2].substr(5), manifest.storeMode))
    return false;
  manifest.entries.clear();
  while (nextLine()) {
    const auto fields = SplitTabs(line);
    if (fields.size() != 15) return false;
    ManifestEntry entry;
    entry.isSymlink = fields[1] == "l";
    int missing = 0;
    if (!ToNumber(fields[2], entry.size) || !ToNumber(fields[3], entry.modifiedNs) ||
        !ToNumber(fields[4], entry.device) || !ToNumber(fields[5], entry.inode) || !ToNumber(fields[6], entry.mode) ||
        !ToNumber(fields[9], entry.protectionMode) || !ToNumber(fields[10], entry.protectedAt) ||
        !ToNumber(fields[11], entry.checkedAt) || !ToNumber(fields[13], missing))
      return false;
    entry.digest = UnescapeField(fields[7]);
    entry.protection = UnescapeField(fields[8]);
    entry.verdict = UnescapeField(fields[12]);
    entry.missing = missing != 0;
    entry.linkTarget = UnescapeField(fields[14]);
    manifest.entries.emplace(UnescapeField(fields[0]), std::move(entry));
  }
  return true;
}

ManifestLoad LoadManifest(const std::string& storeFolder) {
  ManifestLoad load;
  bool found = false;
  bool haveValid = false;
  for (int copy = 0; copy < kCopies; ++copy) {
    std::string text;
    if (!ReadWhole(CopyPath(storeFolder, copy), text)) continue;
    found = true;
    Manifest candidate;
    if (!ParseManifest(text, candidate)) {
      load.warnings.push_back("manifest copy " + CopyPath(storeFolder, copy) +
                              " is damaged; using the other copy");
      continue;
    }
    if (!haveValid || candidate.sequence > load.manifest.sequence) load.manifest = std::move(candidate);
    haveValid = true;
  }
  if (!found) {
    load.ok = true;
    load.fresh = true;
    return load;
  }
  if (!haveValid) {
    load.warnings.clear();
    load.error = "every copy of the manifest in " + storeFolder +
                 " is damaged; run 'vok protect --rebuild-manifest' to rebuild it";
    return load;
  }
  load.ok = true;
  return load;
}

bool SaveManifest(const std::string& storeFolder, Manifest& manifest, std::string& error) {
  ++manifest.sequence;
  // Copies alternate, so the copy not being written always holds the previous save.
  const std::string target = CopyPath(storeFolder, static_cast<int>(manifest.sequence % kCopies));
  return WriteFileAtomically(target + ".new", target, SerializeManifest(manifest), error);
}
