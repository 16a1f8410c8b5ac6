/*
 * Turns a run's progress into one line of JSON and back, and keeps that text as a single small
 * file in the store. Publishing goes through the store's temporary folder and a rename, so a
 * reader beside the run meets the earlier progress or the new one. Reading is bounded in size, and
 * text that lacks a part counts as no progress.
 */
#include "vok/run_progress.h"

#include <iterator>
#include <nlohmann/json.hpp>

#include "platform/atomic_replace.h"
#include "vok/file_ops.h"

namespace {

// The bigger the file, the surer it is not this: a published progress is a few hundred bytes.
constexpr size_t kLongestProgressText = 4096;

}  // namespace

std::string RunProgressText(const RunProgress& progress) {
  const nlohmann::json object = {{"command", progress.command},
                                 {"started", progress.startedAt},
                                 {"updated", progress.updatedAt},
                                 {"files_done", progress.counts.filesDone},
                                 {"files_total", progress.counts.filesTotal},
                                 {"bytes_done", progress.counts.bytesDone},
                                 {"bytes_total", progress.counts.bytesTotal}};
  // The command must be valid UTF-8: dump() throws on other bytes.
  return object.dump() + "\n";
}

std::optional<RunProgress> ParseRunProgress(const std::string& text) {
  // With exceptions off, malformed or empty text gives a discarded value, which is no object
  // either.
  const nlohmann::json object = nlohmann::json::parse(text, nullptr, false);
  if (!object.is_object()) return std::nullopt;
  RunProgress progress;
  // at() throws on an absent key and get() on a mismatched type, so one bad field drops the whole
  // record.
  try {
    progress.command = object.at("command").get<std::string>();
    progress.startedAt = object.at("started").get<int64_t>();
    progress.updatedAt = object.at("updated").get<int64_t>();
    progress.counts.filesDone = object.at("files_done").get<uint64_t>();
    progress.counts.filesTotal = object.at("files_total").get<uint64_t>();
    progress.counts.bytesDone = object.at("bytes_done").get<uint64_t>();
    progress.counts.bytesTotal = object.at("bytes_total").get<uint64_t>();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return progress;
}

bool PublishRunProgress(const StorePaths& store, const RunProgress& progress, std::string& error) {
  const std::string text = RunProgressText(progress);
  // Written in the store's temporary folder, which the next run empties should this one be
  // killed before the rename.
  return WriteBytesAtomically(store.InStore(std::string("tmp/") + kRunProgressName + ".new"),
                              store.InStore(kRunProgressName), text, error);
}

std::optional<RunProgress> ReadRunProgress(const StorePaths& store) {
  std::ifstream file = OpenForReading(store.InStore(kRunProgressName));
  if (!file) return std::nullopt;
  // One byte beyond the limit is asked for: 4096 bytes pass, 4097 show a file too long.
  std::string text(kLongestProgressText + 1, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A shorter file leaves zero bytes behind its text, which would spoil the parse.
  text.resize(static_cast<size_t>(file.gcount()));
  if (text.size() > kLongestProgressText) return std::nullopt;
  return ParseRunProgress(text);
}
