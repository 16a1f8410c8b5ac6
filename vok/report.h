#pragma once
// What vok tells the user: a line per file that matters (or a JSON object per file), warnings
// and errors on standard error, a progress line on a terminal, and the closing summary.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vok/classes.h"

// How the report is written.
struct ReportStyle {
  std::string command;   // "protect", "scrub", ...
  bool json = false;     // JSON lines on standard output
  bool quiet = false;    // only the lines of damage and errors
  bool progress = false;  // a progress line on standard error
  bool suggestsRepair = false;  // a summary with damage names 'vok repair'
};

// Extra facts about one file's line.
struct FileNote {
  std::string protection;  // the Vok file or copy, relative to the tree root
  // A file in segments: each segment's range and Vok file (relative to the tree root).
  struct Segment {
    int64_t offset = 0;
    int64_t length = 0;
    std::string protection;
  };
  std::vector<Segment> segments;
  std::string action;      // what the command did ("protected", "relinked", "would repair", ...)
  std::string message;     // why, for errors and warnings
  std::string from;        // the earlier path of a moved file
  // Protections kept of the content before a size change with the time kept (relative to the
  // tree root); a line is written for them even when the file is intact.
  std::vector<std::string> previous;
  // Places of the file that could not be read: offset, length; a line each under the file's.
  std::vector<std::pair<int64_t, int64_t>> unreadable{};
  int64_t verified = 0;    // seconds since 1970 of the last check, 0 never
  // The redundancy of the parity beside its Vok files, in hundredths of a percent; 0 none.
  uint32_t redundancy = 0;
  // The file's place in the tree layer, as its entry records it (GroupPlaceText); group 0 none.
  uint64_t groupNumber = 0;
  uint8_t groupSlot = 0;
  bool countsForExit = true;  // false for a class the command has just resolved
};

// A run's work so far: files and bytes done of the totals.
struct ProgressCounts {
  uint64_t filesDone = 0;
  uint64_t filesTotal = 0;
  uint64_t bytesDone = 0;
  uint64_t bytesTotal = 0;
};

// What a run publishes of itself in its store while it works.
struct RunProgress {
  std::string command;
  int64_t startedAt = 0;  // seconds since 1970
  int64_t updatedAt = 0;  // seconds since 1970
  ProgressCounts counts;
};

// What the progress line shows at one moment.
struct ProgressView {
  std::string command;
  ProgressCounts counts;  // the files counting the links and missing ones below
  uint64_t links = 0;     // counted done: nothing to read
  uint64_t missing = 0;   // counted done: nothing to read
  std::optional<double> bytesPerSecond;  // shown with the time left; none until worth reading
  std::string lastPath;   // the file done last, as the terminal shows it ("" for none)
};

// The progress line for a terminal `columns` wide (0 when it does not say): never wider than
// columns - 1, so that it cannot wrap; the parts that tell least go first, the path is shortened
// from its start before it goes.
std::string ProgressLine(const ProgressView& view, size_t columns);

// The columns UTF-8 text takes on a terminal: two for a wide character, none for a combining one.
size_t DisplayColumns(const std::string& text);

// Collects the outcome of one command and writes it as it comes.
class Report {
 public:
  explicit Report(ReportStyle style);

  // One file's class; a class that `countsForExit` raises the exit code.
  void File(const std::string& path, FileClass fileClass, const FileNote& note = {});

  // A line on standard error that does not change the exit code.
  void Warning(const std::string& text);

  // A failure of the run: a line on standard error and exit code 1 at least.
  void Error(const std::string& text);

  // Work done so far of the total, redrawn in place on a terminal; `lastPath` names the file
  // done last, when the call is for one.
  void Progress(uint64_t filesDone, uint64_t filesTotal, uint64_t bytesDone, uint64_t bytesTotal,
                const std::string& lastPath = {});

  // Entries the run counts but has no content of its own to read (symbolic links, entries of
  // missing files): the progress line counts them done and names them, so that its total is the
  // summary's. The list of missing entries is read at each redraw, since the moves found later
  // take entries off it; it must outlive the run's progress.
  void NotRead(uint64_t links, const std::vector<std::string>& missing) {
    linksNotRead_ = links;
    missingNotRead_ = &missing;
  }

  // The work done so far as the progress line counts it, also when no line is drawn.
  ProgressCounts progressSoFar() const;

  // Another vok at work on the store (status): the summary says so, with how far it has come
  // when it published that.
  void AnotherRun(const std::optional<RunProgress>& progress) {
    anotherRun_ = true;
    anotherRunProgress_ = progress;
  }

  // A fact for the summary (status): a count, a time, a text.
  void Fact(const std::string& key, int64_t value);

  // Writes the summary and returns the exit code; a run that never reached the tree has no
  // text summary (its error says it all), but JSON still ends with its summary object.
  int Finish(bool reachedTree = true);

  // The exit code so far.
  int exitCode() const { return exitCode_; }

  // Adds to the bytes of files this run read and repaired.
  void CountBytes(uint64_t read, uint64_t repaired) {
    bytesRead_ += read;
    bytesRepaired_ += repaired;
  }
  // The files reported so far, per class.
  const std::map<FileClass, uint64_t>& counts() const { return counts_; }
  uint64_t bytesRead() const { return bytesRead_; }
  uint64_t bytesRepaired() const { return bytesRepaired_; }
  // Seconds since the report began.
  double elapsedSeconds() const;

 private:
  void ClearProgress();
  // The speed worth showing with a time left: none in the first seconds and share of a phase.
  std::optional<double> Estimate(std::chrono::steady_clock::time_point now, const ProgressCounts& counts);
  uint64_t MissingNotRead() const { return missingNotRead_ == nullptr ? 0 : missingNotRead_->size(); }

  ReportStyle style_;
  std::map<FileClass, uint64_t> counts_;
  std::map<std::string, int64_t> facts_;
  int exitCode_ = kExitAllWell;
  uint64_t bytesRead_ = 0;
  uint64_t linksNotRead_ = 0;
  const std::vector<std::string>* missingNotRead_ = nullptr;
  uint64_t bytesRepaired_ = 0;
  bool progressShown_ = false;
  bool anotherRun_ = false;
  std::optional<RunProgress> anotherRunProgress_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point lastDrawn_{};
  ProgressCounts latest_;
  std::string lastPath_;
  // Where the current phase of work (a check, a build) began, for its speed.
  std::chrono::steady_clock::time_point phaseStarted_{};
  ProgressCounts phaseStart_;
  bool phaseKnown_ = false;
};

// The version of the JSON lines' format, named by the summary line; raised when a key changes
// its meaning or goes away.
inline constexpr int kJsonFormatVersion = 1;

// A path as the terminal should show it: control bytes, backslashes and bytes that are not
// UTF-8 written as \xHH.
std::string DisplayPath(const std::string& path);

// True when the bytes are valid UTF-8.
bool IsValidUtf8(const std::string& bytes);
