#pragma once
// The engine: build, verify and repair of both modes as one re-entrant library. A run works
// on its own context; it prints nothing, reads no key and never ends the process: its text
// goes to an Observer, its questions to an Asker, its files come as sources and sinks, and
// what it found comes back as a RunOutcome. Runs on different threads share nothing.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/byte_range.h"
#include "common/file_identity.h"

namespace engine {

// The engine's name for a range of bytes, which its sources and outcomes speak in.
using ByteRange = ::ByteRange;

// Where a run reads a file from: a file, a range of one, memory. Read positions are
// absolute, so a source keeps no position the run relies on.
class ByteSource {
 public:
  virtual ~ByteSource() = default;

  // The name the run's messages give the source.
  virtual const char* Name() const = 0;

  // Readies the source for reading; false when it cannot be opened, with `whyNot` set to the
  // line the run ends with (left empty: "ReadFile not found"). Called again after Close.
  virtual bool Open(std::string& whyNot) = 0;

  // The size in bytes; -1 when it cannot be told.
  virtual int64_t Size() = 0;

  // Reads up to `count` bytes at `offset` and returns how many it read (fewer only at the
  // end), or -1 on a failure. A source that reads through failing places fills them with
  // zeros, records them for UnreadableRanges and returns the count as if they were read.
  virtual int64_t ReadAt(int64_t offset, void* buffer, int64_t count) = 0;

  // Ends reading; what Open gave is released. False when the system reported a failure.
  virtual bool Close() = 0;

  // The last-write time in MS-DOS form (time in the low 16 bits, date in the high); 0 when unknown.
  virtual uint32_t DosTime() { return 0; }

  // The identity of the open file, for refusing to write over it; false when it has none.
  virtual bool Identity(FileIdentity&) { return false; }

  // The places that could not be read and were given to the run as zeros, in order.
  virtual const std::vector<ByteRange>& UnreadableRanges() const { return noRanges_; }

 private:
  std::vector<ByteRange> noRanges_;
};

// What a sink's steps came to; a failed step ends the run with exit code 1, after
// `message` as a line of the run's text when it has one.
struct SinkStatus {
  bool ok = true;
  std::string message;
};

// Where a run writes a file: a Vok file, a FixedFile, memory. A build reads back what it
// wrote and writes its header last, so a sink is read and written at absolute positions.
class ByteSink {
 public:
  virtual ~ByteSink() = default;

  // Creates the output, empty; the file it replaces (if any) stays as it is until Commit.
  virtual SinkStatus Create() = 0;

  // Writes `count` bytes at `offset`; false on a failure.
  virtual bool WriteAt(int64_t offset, const void* bytes, int64_t count) = 0;

  // Reads up to `count` bytes at `offset`; how many, or -1 on a failure.
  virtual int64_t ReadAt(int64_t offset, void* buffer, int64_t count) = 0;

  // The size of what was written; -1 on a failure.
  virtual int64_t Size() = 0;

  // Completes the output: it takes its place under its name. An empty output is discarded.
  virtual SinkStatus Commit() = 0;

  // Removes what Create made and has not been committed; safe to call in any state.
  virtual void Discard() = 0;
};

// Receives the text a run prints, in order: the tools' console text, byte for byte.
class Observer {
 public:
  virtual ~Observer() = default;

  // Text at the cursor.
  virtual void Text(const char* bytes, size_t count) = 0;

  // A point where everything so far should be visible: before a question, before a long pass.
  virtual void Flush() {}
};

// Answers a run's questions.
class Asker {
 public:
  virtual ~Asker() = default;

  // After a warning: true to go on, false to stop the run ("Recovery aborted").
  virtual bool ContinueAnyway() = 0;

  // Called before each chunk of a repair: a front end that lets the user pause does it here.
  virtual void PauseIfAsked() {}
};

// What a repair found of one damaged block, in file order.
struct BlockReport {
  int64_t offset = 0;      // in the HostFile (or the range the run saw)
  uint32_t length = 0;     // the block's size; the last block of a file may lie partly past its end
  uint32_t chunk = 0;      // from 1
  uint32_t row = 0;        // from 1
  uint32_t column = 0;     // from 1
  // The parity family that rebuilt it ("Dsw", "Dse", "Ver", "HECC", "VECC"), empty when no line could.
  const char* rebuiltBy = "";
};

// How a run ended.
enum class Verdict {
  Intact,          // the HostFile has its stored check value
  VokFileDamaged,  // the HostFile is intact, but its Vok file failed its own check
  Repaired,        // every damaged block rebuilt and proven (R wrote it, V would)
  Damaged,         // V asked to stop at the first sign of damage found some, not judged further
  BeyondRepair,    // blocks stayed damaged, or the result does not prove out
  Built,           // B wrote the Vok file
  Failed,          // the run ended in an error; `error` says which
};

// Why a run failed.
enum class ErrorKind {
  None,
  HostUnreadable,    // the HostFile could not be opened or read, or changed under the run
  VokFileUnusable,   // the Vok file could not be opened, read or understood
  OutputFailed,      // the output could not be created, written or completed
  TooSmall,          // a build whose Vok file would not be smaller than its HostFile
  TooLarge,          // a HostFile of 2 GiB or more
  Refused,           // an answer or an argument stopped the run
  Internal,          // the repair contradicted itself ("Unknown error!")
};

// Everything a run found, as values.
struct RunOutcome {
  Verdict verdict = Verdict::Failed;
  int exitCode = 1;      // what the tool ends with: 0, or V's 2, 3, 4; 1 after an error
  bool ended = false;    // the run stopped early (an error or a "No"); the tool prints no closing line
  ErrorKind error = ErrorKind::None;
  std::string errorText;  // the run's last line for a failed run
  std::vector<BlockReport> blocks;  // damaged blocks, with what became of them, up to the request's limit
  int64_t blocksUnlisted = 0;       // damaged blocks past that limit, counted only
  std::vector<ByteRange> unreadable;  // places of the HostFile its source could not read (read as zeros)
  int64_t blocksFound = 0;
  int64_t blocksLeft = 0;
  bool vokFileIntact = false;  // the Vok file passed its own check (repair and verify)
  bool hostFileMatched = false;  // the HostFile had its stored check value before any repair
  uint8_t hostDigest[16] = {};  // Mode 12: the HostFile's VELK128 (built, or stored in the Vok file)
  uint32_t hostCrc = 0;         // Mode 6: the HostFile's CRC32 (built, or stored)
};

// The Vok file's mode: Vok32w's or Vok32wo's.
enum class Mode { Mode12 = 12, Mode6 = 6 };

// The bytes of one block of the mode's grid: the unit that a repair rebuilds.
uint32_t BlockSizeOf(Mode mode);

// A build: `host` into the Vok file `vokFile`, storing `storedName` as the HostFile's name
// (already cut to the mode's limit).
struct BuildRequest {
  Mode mode = Mode::Mode12;
  ByteSource* host = nullptr;
  ByteSink* vokFile = nullptr;
  std::string storedName;
};

// A repair or a verification of `host` against `vokFile`; a repair writes `output`.
struct CheckRequest {
  Mode mode = Mode::Mode12;
  ByteSource* host = nullptr;
  ByteSource* vokFile = nullptr;
  ByteSink* output = nullptr;  // R only
  // R's check of the HostFile before its repair only informs the user (R repairs every chunk
  // anyway); a caller that proves the output by its digest leaves it out and spares a pass.
  bool skipBodyCheckOfRepair = false;
  // How many damaged blocks the outcome lists; a chunk whose blocks would pass the limit is
  // only counted, so that a file damaged throughout (shifted by a byte) costs no memory.
  size_t maxBlockReports = 65536;
  // V only: stop as soon as the HostFile is found not to match (verdict Damaged, exit code 2),
  // without the trial repair, for a caller that repairs such a file next and judges it then.
  bool stopAtDamage = false;
};

// Where a run's text and questions go.
struct RunIo {
  Observer* observer = nullptr;
  Asker* asker = nullptr;
};

// The runs below leave their sources and sinks as the last step left them (a source the run
// still reads stays open): the caller owns them and closes them.

// Option B.
RunOutcome Build(const BuildRequest& request, const RunIo& io);

// Option R: repairs every chunk into the output and reports the verdict.
RunOutcome Repair(const CheckRequest& request, const RunIo& io);

// Option V: checks as R would, repairing in memory only; writes nothing and asks nothing.
RunOutcome Verify(const CheckRequest& request, const RunIo& io);

// The tables and kernel choice that every run shares; made once, before the first run, and
// safe to call from any thread.
void PrepareEngine();

}  // namespace engine
