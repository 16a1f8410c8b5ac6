#pragma once
// How far a run has come, published in its store while it works (as a small file replaced
// every few seconds), so that a status run beside it can say so.

#include <cstdint>
#include <optional>
#include <string>

#include "vok/report.h"
#include "vok/store.h"

// The store-relative name of the published progress; no other code of the store lists or
// sweeps the folder it is in.
inline constexpr char kRunProgressName[] = "progress";

// The progress as the file holds it (a JSON object).
std::string RunProgressText(const RunProgress& progress);

// The progress a file's text holds; nothing when it is not one.
std::optional<RunProgress> ParseRunProgress(const std::string& text);

// Replaces the store's published progress, atomically (written beside, then renamed over it);
// false with `error` set when it cannot.
bool PublishRunProgress(const StorePaths& store, const RunProgress& progress, std::string& error);

// The progress the store holds; nothing when there is none or it cannot be read.
std::optional<RunProgress> ReadRunProgress(const StorePaths& store);
