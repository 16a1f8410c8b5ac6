/*
 * Builds the lines a command reports about files and supplies small helpers to its flow. Reads
 * leave unreadable places in a map by path, and ReportItem later copies them into the file's line,
 * so they must be noted before that line is written. What the store knows of a path comes from its
 * manifest entry; a path without one gets an empty note.
 */
#include "vok/commands/command_context.h"

#include <algorithm>

#include "vok/ranges/ranges.h"

PlanSettings CommandContext::Plan() const { return {store.paths().root, options.jobs}; }

StoreEvidence CommandContext::Evidence() {
  // The callback keeps a pointer to this context, so the evidence must not outlive it.
  return StoreEvidence(store.paths(), store.manifest(), Plan(), [this] { store.SaveNowAndThen(); });
}

bool CommandContext::SameStat(const std::string& path, const TreeEntry& before) const {
  return StillAsSeen(store.paths().root, path, before);
}

FileNote CommandContext::NoteFor(const std::string& path) const {
  FileNote note;
  const Manifest& manifest = store.manifest();
  const auto found = manifest.entries.find(path);
  if (found != manifest.entries.end()) {
    const ManifestEntry& recorded = found->second;
    if (!recorded.protection.empty())
      note.protection = std::string(kStoreFolderName) + "/" + recorded.protection.Text();
    if (recorded.segments) {
      for (const auto& segment : *recorded.segments) {
        note.segments.push_back(
            {segment.offset, segment.length, std::string(kStoreFolderName) + "/" + segment.protection.Text()});
      }
    }
    note.verified = found->second.checkedAt;
    note.groupNumber = recorded.groupNumber;
    note.groupSlot = recorded.groupSlot;
    // Only where some range of the file has parity at its redundancy.
    const int64_t largestRange = recorded.segments ? recorded.segments->front().length : recorded.size;
    // The first segment stands for all, so it must be the longest and a present list must not be
    // empty: lengths 8, 8 and 3 are judged by 8.
    if (recorded.protectionMode != 0 && RangeGetsParity(largestRange, recorded.redundancy)) {
      note.redundancy = recorded.redundancy;
    }
  }
  return note;
}

void CommandContext::NoteUnreadable(const std::string& path, const std::vector<std::pair<int64_t, int64_t>>& places) {
  if (places.empty()) return;
  auto& known = unreadable[path];
  // A file is read by its check and again by its repair: a place is listed once.
  for (const auto& place : places) {
    // Only an equal offset and length counts as known; overlapping places both stay.
    if (std::find(known.begin(), known.end(), place) == known.end()) known.push_back(place);
  }
  std::sort(known.begin(), known.end());
}

void CommandContext::ReportItem(const Item& item, FileClass fileClass, FileNote note) {
  if (const auto found = unreadable.find(item.seen.path); found != unreadable.end()) note.unreadable = found->second;
  // Text the caller already set wins over the item's.
  if (note.message.empty()) note.message = item.message.str();
  if (note.from.empty()) note.from = item.from.str();
  if (fileClass == FileClass::Repaired) report.CountBytes(0, static_cast<uint64_t>(item.seen.size));
  report.File(item.seen.path, fileClass, note);
}
