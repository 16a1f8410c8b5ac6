#include "vok/report.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/stop_signals.h"
#include "platform/terminal.h"
#include "vok/manifest.h"

namespace {

// The length of the UTF-8 sequence that starts at `at`, 0 when none valid starts there.
size_t Utf8SequenceLength(const std::string& bytes, size_t at) {
  // The cast matters where char is signed: a byte such as 0xC3 would otherwise be negative and
  // fail the comparisons below. `at` must lie inside the string.
  const auto lead = static_cast<unsigned char>(bytes[at]);
  size_t length = 0;
  uint32_t value = 0;
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    value = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    value = lead & 0x07;
  } else {
    // A continuation byte (0x80 to 0xBF) cannot start a sequence, nor can 0xF8 and above.
    return 0;
  }
  // A sequence cut off by the end of the string is invalid, and testing it here keeps the loop
  // from reading past the end.
  if (at + length > bytes.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(bytes[at + i]);
    if ((next & 0xC0) != 0x80) return 0;
    // Each further byte adds six bits: C3 A9 gives 3 * 64 + 0x29 = 0xE9. The bytes C0 AF decode to
    // 0x2F, which is below the smallest value for two bytes and is refused as overlong.
    value = (value << 6) | (next & 0x3F);
  }
  // Overlong forms, surrogates and values past Unicode are not UTF-8.
  static const uint32_t kSmallest[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kSmallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  return length;
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const char byte : bytes) {
    hex += kDigits[static_cast<unsigned char>(byte) >> 4];
    hex += kDigits[static_cast<unsigned char>(byte) & 15];
  }
  return hex;
}

// The smallest unit is KiB, so 512 bytes read "0.5 KiB", and 1572864 bytes read "1.5 MiB".
std::string Bytes(uint64_t count) {
  char text[32];
  const double value = static_cast<double>(count);
  if (count >= (uint64_t{1} << 30)) {
    std::snprintf(text, sizeof text, "%.1f GiB", value / (1 << 30));
  } else if (count >= (uint64_t{1} << 20)) {
    std::snprintf(text, sizeof text, "%.1f MiB", value / (1 << 20));
  } else {
    std::snprintf(text, sizeof text, "%.1f KiB", value / 1024);
  }
  return text;
}

// The time left is shown once this much of a phase has passed and this share of its bytes is
// done: before, a run of a second could promise minutes.
constexpr double kEstimateAfterSeconds = 5;
constexpr double kEstimateAfterShare = 0.01;

// The width the progress line assumes on a terminal that does not say its own.
constexpr size_t kAssumedColumns = 80;
// A shortened path shows at least this many columns of its end, or it goes.
constexpr size_t kShortestPath = 12;

// The code point of the valid UTF-8 sequence at `at` of `length` bytes.
uint32_t CodePointAt(const std::string& text, size_t at, size_t length) {
  static const uint8_t kLeadMask[5] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  uint32_t value = static_cast<unsigned char>(text[at]) & kLeadMask[length];
  for (size_t i = 1; i < length; ++i) value = (value << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  return value;
}

// The columns one code point takes: the common ranges of combining marks take none, those of
// East Asian wide characters and emoji two.
size_t CodePointColumns(uint32_t value) {
  struct Range {
    uint32_t first, last;
  };
  static constexpr Range kNone[] = {{0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A},
                                    {0x064B, 0x065F}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200B, 0x200F},
                                    {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}};
  static constexpr Range kTwo[] = {{0x1100, 0x115F},   {0x2E80, 0x303E},   {0x3041, 0x33FF}, {0x3400, 0x4DBF},
                                   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},   {0xAC00, 0xD7A3}, {0xF900, 0xFAFF},
                                   {0xFE30, 0xFE4F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6}, {0x1F300, 0x1F64F},
                                   {0x1F900, 0x1F9FF}, {0x20000, 0x3FFFD}};
  const auto within = [value](const auto& ranges) {
    return std::any_of(std::begin(ranges), std::end(ranges),
                       [value](const Range& range) { return value >= range.first && value <= range.last; });
  };
  if (within(kNone)) return 0;
  return within(kTwo) ? 2 : 1;
}

// The end of `text` that fits in `columns`, cut between whole characters.
std::string LastColumns(const std::string& text, size_t columns) {
  size_t from = text.size();
  size_t taken = 0;
  while (from > 0) {
    size_t start = from - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && from - start < 4) --start;
    const size_t width = DisplayColumns(text.substr(start, from - start));
    if (taken + width > columns) break;
    taken += width;
    from = start;
  }
  return text.substr(from);
}

// The parts of a progress line, in the order they are written.
struct LinePart {
  std::string text;
  int rank;  // the part of the highest rank goes first when the line is too wide
};

// Where the path starts on a file's line, after its class.
constexpr size_t kClassColumn = 21;

// The summary's classes are always the words of the table, so scripts can rely on them.
bool NeedsLine(FileClass fileClass, bool quiet) {
  // Intact files are silent in both modes. Quiet mode narrows the rest to the four classes listed
  // below, so a class added later stays unseen there until it is named here.
  if (fileClass == FileClass::Intact) return false;
  if (!quiet) return true;
  return fileClass == FileClass::Damaged || fileClass == FileClass::BeyondRepair ||
         fileClass == FileClass::ProtectionDamaged || fileClass == FileClass::Unreadable;
}

// Seconds since 1970 as a UTC date, to the minute.
std::string UtcDate(int64_t value) {
  const auto seconds = static_cast<std::time_t>(value);
  char date[32] = "?";
  if (const std::tm* utc = std::gmtime(&seconds)) std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", utc);
  return date;
}

// A summary fact for people: times as UTC dates, counts as numbers, spaces for underscores.
std::string FactText(const std::string& key, int64_t value) {
  std::string name = key;
  std::replace(name.begin(), name.end(), '_', ' ');
  if (key != "oldest_verification" && key != "last_full_coverage") return name + " " + std::to_string(value);
  return name + " " + UtcDate(value);
}

// What status says of another vok at work on the store.
std::string AnotherRunText(const std::optional<RunProgress>& progress) {
  std::string text = "vok status: another vok is at work on the store";
  if (progress) {
    const ProgressCounts& counts = progress->counts;
    text += ": " + progress->command + ", started " + UtcDate(progress->startedAt) + ", " +
            std::to_string(counts.filesDone) + "/" + std::to_string(counts.filesTotal) + " files, " +
            Bytes(counts.bytesDone) + "/" + Bytes(counts.bytesTotal) + " done at " + UtcDate(progress->updatedAt);
  } else {
    text += " (it has not said how far it has come)";
  }
  return text + "; the classes are those of the manifest it saved last";
}

}  // namespace

size_t DisplayColumns(const std::string& text) {
  size_t columns = 0;
  for (size_t at = 0; at < text.size();) {
    const size_t length = Utf8SequenceLength(text, at);
    columns += length == 0 ? 1 : CodePointColumns(CodePointAt(text, at, length));
    at += length == 0 ? 1 : length;
  }
  return columns;
}

std::string ProgressLine(const ProgressView& view, size_t columns) {
  const size_t room = (columns == 0 ? kAssumedColumns : columns) - 1;
  const ProgressCounts& counts = view.counts;
  std::string apart;
  if (view.links > 0) apart = std::to_string(view.links) + (view.links == 1 ? " link" : " links");
  if (view.missing > 0) apart += (apart.empty() ? "" : ", ") + std::to_string(view.missing) + " missing";
  std::vector<LinePart> parts;
  parts.push_back({view.command + ": " + std::to_string(counts.filesDone) + "/" + std::to_string(counts.filesTotal) +
                       " files",
                   0});
  if (!apart.empty()) parts.push_back({" (" + apart + ": nothing to read)", 4});
  parts.push_back({", " + Bytes(counts.bytesDone) + "/" + Bytes(counts.bytesTotal), 1});
  if (view.bytesPerSecond) {
    const double rate = *view.bytesPerSecond;
    const uint64_t bytesLeft = counts.bytesTotal > counts.bytesDone ? counts.bytesTotal - counts.bytesDone : 0;
    const auto seconds = static_cast<long long>(static_cast<double>(bytesLeft) / rate);
    char left[48];
    std::snprintf(left, sizeof left, ", %lld:%02lld left", seconds / 60, seconds % 60);
    parts.push_back({", " + Bytes(static_cast<uint64_t>(rate)) + "/s", 3});
    parts.push_back({left, 2});
  }
  const auto width = [&] {
    size_t total = 0;
    for (const LinePart& part : parts) total += DisplayColumns(part.text);
    return total;
  };
  while (width() > room && parts.size() > 1) {
    parts.erase(std::max_element(parts.begin(), parts.end(),
                                 [](const LinePart& a, const LinePart& b) { return a.rank < b.rank; }));
  }
  std::string line;
  for (const LinePart& part : parts) line += part.text;
  // Only the counts are left, and they are ASCII: a byte is a column.
  if (width() > room) return line.substr(0, room);
  // The path takes what room is left, its end kept: the name tells most.
  const std::string separator = ": ";
  const size_t left = room - width();
  if (view.lastPath.empty() || left < separator.size() + kShortestPath) return line;
  const size_t pathRoom = left - separator.size();
  if (DisplayColumns(view.lastPath) <= pathRoom) return line + separator + view.lastPath;
  return line + separator + "..." + LastColumns(view.lastPath, pathRoom - 3);
}

bool IsValidUtf8(const std::string& bytes) {
  for (size_t at = 0; at < bytes.size();) {
    const size_t length = Utf8SequenceLength(bytes, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::string DisplayPath(const std::string& path) {
  std::string shown;
  for (size_t at = 0; at < path.size();) {
    const size_t length = Utf8SequenceLength(path, at);
    const auto byte = static_cast<unsigned char>(path[at]);
    // Escaping the backslash itself keeps the output unambiguous, since a name that really
    // contains "\x0a" shows as "\x5cx0a". A newline in a name becomes "\x0a" and cannot split the
    // report line.
    if (length == 0 || byte < 0x20 || byte == 0x7F || byte == '\\') {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      shown += escaped;
      // Only one byte is skipped after an invalid one, so valid characters right behind it are
      // still shown as they are.
      ++at;
    } else {
      shown.append(path, at, length);
      at += length;
    }
  }
  return shown;
}

Report::Report(ReportStyle style) : style_(std::move(style)) {}

void Report::File(const std::string& path, FileClass fileClass, const FileNote& note) {
  ++counts_[fileClass];
  if (note.countsForExit) exitCode_ = MoreSevereExit(exitCode_, ExitCodeOf(fileClass));
  if (style_.json) {
    nlohmann::json line;
    line["path"] = path;
    if (!IsValidUtf8(path)) line["path_bytes"] = Hex(path);
    line["status"] = ClassWord(fileClass);
    if (!note.protection.empty()) line["protection"] = note.protection;
    if (!note.segments.empty()) {
      auto& segments = line["segments"] = nlohmann::json::array();
      for (const auto& segment : note.segments) {
        segments.push_back({{"offset", segment.offset}, {"length", segment.length}, {"protection", segment.protection}});
      }
    }
    if (!note.action.empty()) line["action"] = note.action;
    if (!note.message.empty()) line["message"] = note.message;
    if (!note.from.empty()) line["from"] = note.from;
    if (!note.previous.empty()) line["previous"] = note.previous;
    if (!note.unreadable.empty()) line["unreadable"] = note.unreadable;
    if (note.verified != 0) line["verified"] = note.verified;
    if (note.redundancy != 0) line["redundancy"] = note.redundancy / 100.0;
    if (note.groupNumber != 0) line["group"] = GroupPlaceText(note.groupNumber, note.groupSlot);
    ClearProgress();
    std::cout << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    std::cout.flush();
    return;
  }
  if (!NeedsLine(fileClass, style_.quiet) && note.action.empty() && note.previous.empty()) return;
  if (style_.quiet && !NeedsLine(fileClass, true)) return;
  ClearProgress();
  std::string line(ClassWord(fileClass));
  line.resize(std::max<size_t>(line.size() + 1, kClassColumn), ' ');
  line += DisplayPath(path);
  if (!note.from.empty()) line += " (from " + DisplayPath(note.from) + ")";
  if (!note.action.empty()) line += ": " + note.action;
  if (!note.message.empty()) line += ": " + note.message;
  for (size_t i = 0; i < note.previous.size(); ++i) line += (i == 0 ? ": previous protection " : ", ") + note.previous[i];
  std::cout << line << '\n';
  for (const auto& [offset, length] : note.unreadable) {
    std::cout << std::string(kClassColumn, ' ') << "unreadable " << length << " bytes at " << offset << '\n';
  }
  std::cout.flush();
}

void Report::Warning(const std::string& text) {
  ClearProgress();
  std::cerr << "vok: warning: " << text << '\n';
}

void Report::Error(const std::string& text) {
  ClearProgress();
  std::cerr << "vok: error: " << text << '\n';
  // A warning leaves the exit code alone, while an error merges into it, so a more severe code
  // already reached is kept.
  exitCode_ = MoreSevereExit(exitCode_, kExitError);
}

void Report::Progress(uint64_t filesDone, uint64_t filesTotal, uint64_t bytesDone, uint64_t bytesTotal,
                      const std::string& lastPath) {
  const uint64_t notRead = linksNotRead_ + MissingNotRead();
  latest_ = {filesDone + notRead, filesTotal + notRead, bytesDone, bytesTotal};
  if (!lastPath.empty()) lastPath_ = lastPath;
  if (!style_.progress) return;
  const auto now = std::chrono::steady_clock::now();
  const std::optional<double> speed = Estimate(now, latest_);
  if (now - lastDrawn_ < std::chrono::milliseconds(100) && filesDone != filesTotal) return;
  lastDrawn_ = now;
  const ProgressView view{.command = style_.command,
                          .counts = latest_,
                          .links = linksNotRead_,
                          .missing = MissingNotRead(),
                          .bytesPerSecond = speed,
                          .lastPath = DisplayPath(lastPath_)};
  std::cerr << "\r" << ProgressLine(view, static_cast<size_t>(std::max(TerminalColumns(), 0))) << "\x1b[K";
  std::cerr.flush();
  progressShown_ = true;
}

std::optional<double> Report::Estimate(std::chrono::steady_clock::time_point now, const ProgressCounts& counts) {
  // A new phase (its totals differ) or a first call starts the measure afresh: the time before
  // it went on the walk or another phase, not on these bytes.
  if (!phaseKnown_ || counts.bytesTotal != phaseStart_.bytesTotal || counts.filesTotal != phaseStart_.filesTotal ||
      counts.bytesDone < phaseStart_.bytesDone) {
    phaseKnown_ = true;
    phaseStart_ = counts;
    phaseStarted_ = now;
    return std::nullopt;
  }
  const double seconds = std::chrono::duration<double>(now - phaseStarted_).count();
  const uint64_t bytes = counts.bytesDone - phaseStart_.bytesDone;
  // The first seconds of a run say little of its speed (caches, the largest file first).
  if (seconds < kEstimateAfterSeconds ||
      static_cast<double>(bytes) < kEstimateAfterShare * static_cast<double>(counts.bytesTotal) || bytes == 0) {
    return std::nullopt;
  }
  return static_cast<double>(bytes) / seconds;
}

ProgressCounts Report::progressSoFar() const { return latest_; }

void Report::ClearProgress() {
  // Without this test the escape codes would also reach a standard error on which no progress was
  // ever drawn.
  if (!progressShown_) return;
  std::cerr << "\r\x1b[K";
  std::cerr.flush();
  progressShown_ = false;
}

double Report::elapsedSeconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
}

// Setting a key again replaces its value. In the JSON summary facts share one object with the
// class words, so a key equal to such a word would overwrite its count.
void Report::Fact(const std::string& key, int64_t value) { facts_[key] = value; }

int Report::Finish(bool reachedTree) {
  ClearProgress();
  if (style_.json) {
    nlohmann::json summary = nlohmann::json::object();
    for (const auto& [fileClass, count] : counts_) summary[std::string(ClassWord(fileClass))] = count;
    for (const auto& [key, value] : facts_) summary[key] = value;
    if (anotherRun_) {
      auto& running = summary["running"] = nlohmann::json::object();
      if (anotherRunProgress_) {
        const ProgressCounts& counts = anotherRunProgress_->counts;
        running = {{"command", anotherRunProgress_->command}, {"started", anotherRunProgress_->startedAt},
                   {"updated", anotherRunProgress_->updatedAt}, {"files_done", counts.filesDone},
                   {"files_total", counts.filesTotal}, {"bytes_done", counts.bytesDone},
                   {"bytes_total", counts.bytesTotal}};
      }
    }
    nlohmann::json line;
    line["summary"] = summary;
    // The code the process ends with: a stopped run's partial verdict is no verdict.
    line["exit"] = StopSignalled() ? StoppedExitCode() : exitCode_;
    line["format_version"] = kJsonFormatVersion;
    std::cout << line.dump() << '\n';
  } else if (!style_.quiet && reachedTree) {
    uint64_t total = 0;
    std::string parts;
    for (const FileClass fileClass : kAllClasses) {
      const auto found = counts_.find(fileClass);
      if (found == counts_.end()) continue;
      total += found->second;
      parts += (parts.empty() ? "" : ", ") + std::to_string(found->second) + " " + std::string(ClassWord(fileClass));
    }
    std::cout << "vok " << style_.command << ": " << total << (total == 1 ? " file" : " files")
              << (parts.empty() ? "" : ": " + parts);
    for (const auto& [key, value] : facts_) std::cout << ", " << FactText(key, value);
    std::cout << '\n';
    if (anotherRun_) std::cout << AnotherRunText(anotherRunProgress_) << '\n';
  }
  // A scrub that found damage says what comes next, even when quiet: the line is about damage.
  const auto damaged = counts_.find(FileClass::Damaged);
  if (!style_.json && reachedTree && style_.suggestsRepair && damaged != counts_.end() && damaged->second > 0) {
    std::cout << "vok scrub: 'vok repair' can mend " << damaged->second << (damaged->second == 1 ? " file" : " files")
              << "; it keeps each damaged original (as NAME.vok-damaged beside it)\n";
  }
  std::cout.flush();
  return exitCode_;
}
