#include "vok/commands/command_context.h"

#include "parity/layout.h"

PlanSettings CommandContext::Plan() const { return {store.paths().root, options.jobs}; }

StoreEvidence CommandContext::Evidence() {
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
    // Only where some range of the file has parity at its redundancy.
    const int64_t largestRange = recorded.segments ? recorded.segments->front().length : recorded.size;
    if (recorded.protectionMode != 0 && parity::PlanLayout(largestRange, recorded.redundancy)) {
      note.redundancy = recorded.redundancy;
    }
  }
  return note;
}

void CommandContext::ReportItem(const Item& item, FileClass fileClass, FileNote note) {
  if (note.message.empty()) note.message = item.message.str();
  if (note.from.empty()) note.from = item.from.str();
  if (fileClass == FileClass::Repaired) report.CountBytes(0, static_cast<uint64_t>(item.seen.size));
  report.File(item.seen.path, fileClass, note);
}
