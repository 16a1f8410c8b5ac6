#include "vok/metrics.h"

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include "platform/atomic_replace.h"
#include "vok/file_ops.h"
#include "vok/report.h"

namespace {

constexpr char kLastSuccess[] = "vok_last_success_timestamp_seconds";

// A label value as the text format wants it: backslash, double quote and line feed escaped.
// A name that is not UTF-8 is shown as the terminal shows it, since the format takes UTF-8 only.
std::string LabelValue(const std::string& text) {
  const std::string shown = IsValidUtf8(text) ? text : DisplayPath(text);
  std::string escaped;
  for (const char c : shown) {
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '"') {
      escaped += "\\\"";
    } else if (c == '\n') {
      escaped += "\\n";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

std::string Number(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}

// The value of the sample `name{labels}` in a metrics text, or empty.
std::string SampleValue(const std::string& text, const std::string& nameAndLabels) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() > nameAndLabels.size() + 1 && line.compare(0, nameAndLabels.size(), nameAndLabels) == 0 &&
        line[nameAndLabels.size()] == ' ') {
      return line.substr(nameAndLabels.size() + 1);
    }
  }
  return {};
}

// The samples of the store's state: what it knows of all its files, not only of those the run read.
template <typename Gauge>
void WriteStoreState(std::ostream& out, const std::string& labels, const StoreState& state, const Gauge& gauge) {
  gauge("vok_store_files", "Files the store knows in each class, from their last check, whatever the last run read.");
  for (const FileClass fileClass : kStoreClasses) {
    const auto found = state.files.find(fileClass);
    out << "vok_store_files{" << labels << ",class=\"" << ClassWord(fileClass) << "\"} "
        << (found == state.files.end() ? 0 : found->second) << '\n';
  }
  gauge("vok_store_never_verified_files", "Files of the store that no check has verified yet.");
  out << "vok_store_never_verified_files{" << labels << "} " << state.neverVerified << '\n';
  if (state.oldestVerification != 0) {
    gauge("vok_store_oldest_verification_timestamp_seconds", "When the file verified longest ago was last verified.");
    out << "vok_store_oldest_verification_timestamp_seconds{" << labels << "} " << state.oldestVerification << '\n';
  }
}

}  // namespace

bool StoreState::KnowsDamage() const {
  for (const auto& [fileClass, count] : files) {
    const int exitCode = ExitCodeOf(fileClass);
    if (count > 0 && exitCode != kExitAllWell && exitCode != kExitNeedsProtect) return true;
  }
  return false;
}

StoreState StoreStateOf(const Manifest& manifest) {
  StoreState state;
  for (const FileClass fileClass : kStoreClasses) state.files[fileClass] = 0;
  for (const auto& [path, entry] : manifest.entries) {
    // An entry without protection is a file still to protect, which the store knows nothing of.
    if (!entry.isSymlink && !entry.HasProtection()) continue;
    const auto verdict = ClassFromWord(entry.verdict);
    const FileClass known = entry.missing                      ? FileClass::Missing
                            : verdict && IsBadVerdict(*verdict) ? *verdict
                                                                : FileClass::Intact;
    ++state.files[known];
    // A link has no content to verify.
    if (entry.isSymlink || entry.missing) continue;
    if (entry.checkedAt == 0) {
      ++state.neverVerified;
    } else if (state.oldestVerification == 0 || entry.checkedAt < state.oldestVerification) {
      state.oldestVerification = entry.checkedAt;
    }
  }
  return state;
}

std::string MetricsText(const RunMetrics& run, const std::string& previous) {
  const std::string labels = "tree=\"" + LabelValue(run.tree) + "\",command=\"" + LabelValue(run.command) + "\"";
  std::ostringstream out;
  const auto gauge = [&](const std::string& name, const std::string& help) {
    out << "# HELP " << name << ' ' << help << "\n# TYPE " << name << " gauge\n";
  };
  gauge("vok_run_end_timestamp_seconds", "When the last run of the command on the tree ended.");
  out << "vok_run_end_timestamp_seconds{" << labels << "} " << Number(run.endedAt) << '\n';
  gauge("vok_run_duration_seconds", "How long the last run of the command on the tree took.");
  out << "vok_run_duration_seconds{" << labels << "} " << Number(run.durationSeconds) << '\n';
  gauge("vok_run_exit_code", "The exit code of the last run (0 well, 4 needs protect, 1 error, 2 damage, 3 beyond repair).");
  out << "vok_run_exit_code{" << labels << "} " << run.exitCode << '\n';
  // Every class is written, those with no file too, so that no series comes and goes.
  gauge("vok_run_files", "Files of the tree the last run found in each class.");
  for (const FileClass fileClass : kAllClasses) {
    const auto found = run.files.find(fileClass);
    out << "vok_run_files{" << labels << ",class=\"" << ClassWord(fileClass) << "\"} "
        << (found == run.files.end() ? 0 : found->second) << '\n';
  }
  gauge("vok_run_read_bytes", "Bytes of files the last run read.");
  out << "vok_run_read_bytes{" << labels << "} " << run.bytesRead << '\n';
  gauge("vok_run_repaired_bytes", "Bytes of the files the last run repaired.");
  out << "vok_run_repaired_bytes{" << labels << "} " << run.bytesRepaired << '\n';
  if (run.store) WriteStoreState(out, labels, *run.store, gauge);
  // A failed run keeps the time of the last success it replaces: an alert on its age must
  // still find the series when runs fail. Known damage fails every run, whatever it checked.
  const std::string lastSuccessSample = std::string(kLastSuccess) + "{" + labels + "}";
  std::string lastSuccess;
  const bool knowsDamage = run.store && run.store->KnowsDamage();
  if ((run.exitCode == kExitAllWell || run.exitCode == kExitNeedsProtect) && !knowsDamage) {
    lastSuccess = Number(run.endedAt);
  } else {
    lastSuccess = SampleValue(previous, lastSuccessSample);
  }
  if (!lastSuccess.empty()) {
    gauge(kLastSuccess, "When a run of the command on the tree last ended with exit code 0 or 4.");
    out << lastSuccessSample << ' ' << lastSuccess << '\n';
  }
  return out.str();
}

bool WriteMetricsFile(const std::string& file, const RunMetrics& run, std::string& error) {
  std::string previous;
  {
    std::ifstream in = OpenForReading(file);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    previous = bytes.str();
  }
  const std::string text = MetricsText(run, previous);
  // A name of its own per run: two runs that end together never write one temporary.
  std::random_device random;
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".%08x.tmp", static_cast<unsigned>(random()));
  return WriteBytesAtomically(file + suffix, file, text, error);
}
