#pragma once
// What vok tells the user: a line per file that matters (or a JSON object per file), warnings
// and errors on standard error, a progress line on a terminal, and the closing summary.

#include <chrono>
#include <cstdint>
#include <map>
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
  bool countsForExit = true;  // false for a class the command has just resolved
};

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

  // Work done so far of the total, redrawn in place on a terminal.
  void Progress(uint64_t filesDone, uint64_t filesTotal, uint64_t bytesDone, uint64_t bytesTotal);

  // Entries the run counts but has no content of its own to read (symbolic links, entries of
  // missing files): the progress line counts them done and names them, so that its total is the
  // summary's.
  void NotRead(uint64_t links, uint64_t missing) {
    linksNotRead_ = links;
    missingNotRead_ = missing;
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

  ReportStyle style_;
  std::map<FileClass, uint64_t> counts_;
  std::map<std::string, int64_t> facts_;
  int exitCode_ = kExitAllWell;
  uint64_t bytesRead_ = 0;
  uint64_t linksNotRead_ = 0;
  uint64_t missingNotRead_ = 0;
  uint64_t bytesRepaired_ = 0;
  bool progressShown_ = false;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point lastDrawn_{};
};

// The version of the JSON lines' format, named by the summary line; raised when a key changes
// its meaning or goes away.
inline constexpr int kJsonFormatVersion = 1;

// A path as the terminal should show it: control bytes, backslashes and bytes that are not
// UTF-8 written as \xHH.
std::string DisplayPath(const std::string& path);

// True when the bytes are valid UTF-8.
bool IsValidUtf8(const std::string& bytes);
