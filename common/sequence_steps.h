#pragma once
// Steps that the build and repair sequences of both tools take alike.

#include <cstdint>

// Ends the run when the HostFile is too large for the signed 32-bit sizes of a Vok file;
// `job` completes the message ("protected", "repaired").
void RefuseOversizedHostFile(int64_t hostFileSize, const char* job);

// Deletes the Vok file being built and ends the run when it would not be smaller than the
// HostFile.
void EnforceSizeRule(int64_t finalVokFileSize, int64_t hostFileSize);

// The opening warning of a repair and its prompt.
void ConfirmMatchingVokFile();

// Completes " Check Vok File..." with "OK", or with "Failed", the warning and the prompt.
void ReportVokFileCheck(bool intact);

// Completes " Check HostFileBody...". A matching HostFile is announced, confirmed with
// the user and then reported as failed anyway, so that the repair always runs in full.
void ReportHostFileBodyCheck(bool matches);

// Warns about an identifier that is not the tool's and ends the run for a mode it cannot read.
void ReportVokHeaderChecks(bool hasValidId, bool isSupportedMode);

// " Check HostFileSize...": opens the HostFile in HostReadFile, compares its size with
// the stored one (a difference asks whether to go on) and rewinds it.
void CheckHostFileSize(const char* hostFileName, int64_t storedSize);

// Appends the BytesRead bytes of the repaired chunk to the FixedFile.
void WriteRepairedChunk(const uint8_t* chunk);

// The closing lines of a repair: the stored name and the verdict of the remaining-errors flag.
void PrintRepairVerdict(const char* originalHostFileName);
