/*
 * Turns the outcome of each file into output lines and one exit code. File counts the class and
 * raises the exit code before it decides whether to print, so hidden files still show in the
 * totals and the verdict. Finish then writes the summary from those counts and the recorded facts,
 * and belongs at the end of a run. Results go to standard output, as text or as one JSON object
 * per line, while warnings, errors and the progress line go to standard error. Output that follows
 * a progress line erases it first through ClearProgress.
 */
#include "vok/report.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <nlohmann/json.hpp>

#include "platform/stop_signals.h"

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

// A summary fact for people: times as UTC dates, counts as numbers, spaces for underscores.
std::string FactText(const std::string& key, int64_t value) {
  std::string name = key;
  std::replace(name.begin(), name.end(), '_', ' ');
  // The two keys listed hold seconds since the epoch, so 86400 becomes "1970-01-02 00:00 UTC". A
  // new time fact has to be added to this test, or it is printed as a bare number.
  if (key != "oldest_verification" && key != "last_full_coverage") return name + " " + std::to_string(value);
  const auto seconds = static_cast<std::time_t>(value);
  char date[32] = "?";
  if (const std::tm* utc = std::gmtime(&seconds)) std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", utc);
  return name + " " + date;
}

}  // namespace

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
    // The dump below replaces invalid bytes in "path", which would lose the real name. The
    // hexadecimal form lets a reader of the JSON recover it exactly.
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
    ClearProgress();
    // Without the replace handler, dump throws on a string that is not valid UTF-8, and one odd
    // file name would end the report.
    std::cout << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    std::cout.flush();
    return;
  }
  // Without quiet this leaves out only intact files that have neither an action nor a previous
  // protection to tell. In quiet mode the next test decides alone, so an action does not bring a
  // line back.
  if (!NeedsLine(fileClass, style_.quiet) && note.action.empty() && note.previous.empty()) return;
  if (style_.quiet && !NeedsLine(fileClass, true)) return;
  ClearProgress();
  std::string line(ClassWord(fileClass));
  // Pads the class to the path column, but leaves at least one space: a word of 7 letters gets 14,
  // and one of 20 or more gets a single space.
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

void Report::Progress(uint64_t filesDone, uint64_t filesTotal, uint64_t bytesDone, uint64_t bytesTotal) {
  if (!style_.progress) return;
  const auto now = std::chrono::steady_clock::now();
  // Redraws at most ten times a second, except for the last file, whose line would otherwise be
  // left showing an unfinished count.
  if (now - lastDrawn_ < std::chrono::milliseconds(100) && filesDone != filesTotal) return;
  lastDrawn_ = now;
  const double seconds = std::chrono::duration<double>(now - started_).count();
  const double rate = seconds > 0 ? static_cast<double>(bytesDone) / seconds : 0;
  char left[32] = "?";
  // The comparison guards the unsigned subtraction, and a rate of zero leaves "?" as the time.
  // With 100 MiB done in 10 seconds and 250 MiB to go, the line says "0:25"; minutes are not
  // turned into hours, so 3725 seconds show as "62:05".
  if (rate > 0 && bytesTotal >= bytesDone) {
    const auto remaining = static_cast<long long>(static_cast<double>(bytesTotal - bytesDone) / rate);
    std::snprintf(left, sizeof left, "%lld:%02lld", remaining / 60, remaining % 60);
  }
  // Entries with nothing to read are added to both sides of the count. With 8 of 10 files done, 2
  // links and 1 missing, the line shows "11/13 files (2 links, 1 missing: nothing to read)".
  const uint64_t notRead = linksNotRead_ + missingNotRead_;
  std::string apart;
  if (linksNotRead_ > 0) apart = std::to_string(linksNotRead_) + (linksNotRead_ == 1 ? " link" : " links");
  if (missingNotRead_ > 0) apart += (apart.empty() ? "" : ", ") + std::to_string(missingNotRead_) + " missing";
  if (!apart.empty()) apart = " (" + apart + ": nothing to read)";
  std::cerr << "\r" << style_.command << ": " << filesDone + notRead << "/" << filesTotal + notRead << " files" << apart
            << ", " << Bytes(bytesDone)
            << "/" << Bytes(bytesTotal) << ", " << Bytes(static_cast<uint64_t>(rate)) << "/s, " << left << " left\x1b[K";
  std::cerr.flush();
  progressShown_ = true;
}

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

// `reachedTree` set to false holds back the text summary and the repair hint, but a JSON summary
// is still written, so its readers get a closing line with the exit code.
int Report::Finish(bool reachedTree) {
  ClearProgress();
  if (style_.json) {
    nlohmann::json summary = nlohmann::json::object();
    for (const auto& [fileClass, count] : counts_) summary[std::string(ClassWord(fileClass))] = count;
    for (const auto& [key, value] : facts_) summary[key] = value;
    nlohmann::json line;
    line["summary"] = summary;
    // The code the process ends with: a stopped run's partial verdict is no verdict.
    line["exit"] = StopSignalled() ? StoppedExitCode() : exitCode_;
    line["format_version"] = kJsonFormatVersion;
    std::cout << line.dump() << '\n';
  } else if (!style_.quiet && reachedTree) {
    uint64_t total = 0;
    std::string parts;
    // Walks the fixed list of classes rather than the counts, so the order in the summary does not
    // depend on what the run met; classes without a count are left out.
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
  }
  // A scrub that found damage says what comes next, even when quiet: the line is about damage.
  const auto damaged = counts_.find(FileClass::Damaged);
  if (!style_.json && reachedTree && style_.command == "scrub" && damaged != counts_.end() && damaged->second > 0) {
    std::cout << "vok scrub: 'vok repair' can mend " << damaged->second << (damaged->second == 1 ? " file" : " files")
              << "; it keeps each damaged original (as NAME.vok-damaged beside it)\n";
  }
  std::cout.flush();
  return exitCode_;
}
