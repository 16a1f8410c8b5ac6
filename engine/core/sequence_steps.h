#pragma once
// Steps that the build and repair sequences of both tools take alike.

#include <cstddef>
#include <cstdint>

#include "engine/core/run.h"
#include "engine/exit_codes.h"

namespace engine {

// Ends the run when the HostFile is too large for the signed 32-bit sizes of a Vok file;
// `job` completes the message ("protected", "repaired", "verified").
void RefuseOversizedHostFile(RunContext& run, int64_t hostFileSize, const char* job);

// Deletes the Vok file being built and ends the run when it would not be smaller than the
// HostFile.
void EnforceSizeRule(RunContext& run, int64_t finalVokFileSize, int64_t hostFileSize);

// What a run of the repair sequence does with its findings: R asks after each warning and
// writes the FixedFile; V goes on after each warning, writes nothing and ends in a verdict.
enum class RepairJob { Repair, Verify };


// True when `job` is R and its caller left its body check out: R then ends " Check
// HostFileBody..." with "Failed", as after a matching HostFile. V always checks.
bool IsBodyCheckLeftOut(const RunContext& run, RepairJob job);

// The opening warning of a repair and its prompt.
void ConfirmMatchingVokFile(RunContext& run);

// Completes " Check Vok File..." with "OK", or with "Failed" and the warning, after which R
// asks whether to go on.
void ReportVokFileCheck(RunContext& run, bool intact, RepairJob job);

// Completes " Check HostFileBody...". R announces a matching HostFile, confirms with the
// user and then reports the check as failed anyway, so that the repair always runs in full;
// V reports what it found.
void ReportHostFileBodyCheck(RunContext& run, bool matches, RepairJob job);

// Warns about an identifier that is not the tool's (R then asks whether to go on) and ends
// the run for a mode the tool cannot read.
void ReportVokHeaderChecks(RunContext& run, bool hasValidId, bool isSupportedMode, RepairJob job);

// " Check HostFileSize...": opens the HostFile in hostReadFile, compares its size with
// the stored one (a difference warns, and R asks whether to go on) and rewinds it. True
// when the sizes are equal.
bool CheckHostFileSize(RunContext& run, ByteSource& host, int64_t storedSize, RepairJob job);

// Reads the next chunk of the HostFile from hostReadFile (bytesRead). A chunk shorter than
// the size measured by CheckHostFileSize promises means that the HostFile changed under the
// run, and ends it with "Buffer R/W error!".
void ReadHostFileChunk(RunContext& run, uint8_t* chunk, uint32_t chunkSize);

// Appends the bytesRead bytes of the repaired chunk to the FixedFile.
void WriteRepairedChunk(RunContext& run, const uint8_t* chunk);

// The closing lines of a repair: the stored name of `nameLength` bytes, with each control
// character shown as '?', and the verdict of the remaining-errors flag.
void PrintRepairVerdict(RunContext& run, const char* originalHostFileName, size_t nameLength);

// What V found, from which its verdict follows.
struct VerifyFindings {
  bool vokFileTrusted = false;   // the Vok file passed its own check and carries the tool's identifier
  bool hostFileMatches = false;  // the HostFile's check value equals the stored one
  bool sizeMatches = false;      // the HostFile has the stored size
  bool repairedMatches = false;  // the bytes repaired in memory have the stored check value
};

// " Check repaired HostFileBody..." completed with "OK" or "Failed".
void ReportRepairedBodyCheck(RunContext& run, bool matches);

// Prints the verdict line of V with the block tallies of the chunk loop and returns its exit
// code: intact when the HostFile matched (kExitVokFileDamaged when its Vok file did not pass
// its own check), repairable when every bad block would be rebuilt and the repaired bytes
// match, beyond repair otherwise.
int PrintVerifyVerdict(RunContext& run, const VerifyFindings& findings);

}  // namespace engine
