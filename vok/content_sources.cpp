/*
 * Writes recorded file content into a handle the caller has open, from one of two places.
 * StoreCopySource picks a whole copy by its name in the manifest entry and streams it.
 * TreeLayerSource indexes the manifest's grouped entries once, on construction, then turns an
 * entry into a request naming the files that can stand for the other slots, and hands it to
 * RestoreFromGroup. A refusal to rebuild is worked out from the same request, so both see the same
 * holders.
 */
#include "vok/content_sources.h"

#include <optional>
#include <vector>

#include "vok/file_ops.h"
#include "vok/ranges/ranges.h"

namespace {

// True when `name` is a copy in the store, not a Vok file.
bool IsCopyName(const ProtectionName& name) { return name.Text().rfind("c/", 0) == 0; }

// The copy in the store that holds the `which` content of `entry`; nothing with `why` set
// when the store keeps that content in no copy.
std::optional<ProtectionName> CopyHolding(const ManifestEntry& entry, RecordedContent which, std::string& why) {
  if (which == RecordedContent::Previous) {
    if (!entry.previous || entry.previous->empty()) {
      why = "the store keeps no previous content of it";
      return std::nullopt;
    }
    // Only the last name counts: a list of a copy followed by a Vok file is refused, though the
    // older copy is there.
    if (!IsCopyName(entry.previous->back())) {
      why = "its previous content is kept as a Vok file only, not whole";
      return std::nullopt;
    }
    return entry.previous->back();
  }
  // Its group alone holds it: the tree layer's to give.
  if (entry.IsGroupOnly()) return std::nullopt;
  if (entry.protectionMode != 0 || entry.protection.empty() || !IsCopyName(entry.protection)) {
    why = "the store holds no whole copy of it, only its Vok file; it keeps whole copies only of files too small "
          "for a Vok file";
    return std::nullopt;
  }
  return entry.protection;
}

}  // namespace

SourceResult StoreCopySource::WriteContent(const ManifestEntry& entry, RecordedContent which, FileHandle target,
                                           std::string& why) const {
  const std::optional<ProtectionName> copy = CopyHolding(entry, which, why);
  if (!copy) return SourceResult::NotHeld;
  const std::string path = store_.InStore(copy->Text());
  const FileHandle input = OpenRegularFileByUtf8Path(path.c_str(), FileAccess::ReadDenyWrite);
  if (input == kNoFile) {
    why = "its copy in the store cannot be opened (" + path + ")";
    return SourceResult::NotHeld;
  }
  // Content passes through in pieces of at most 65536 bytes, so memory use does not grow with the
  // file. A failure midway leaves the earlier pieces in the target.
  std::vector<char> buffer(1 << 16);
  SourceResult result = SourceResult::Written;
  for (;;) {
    const int64_t got = ReadFromFile(input, buffer.data(), static_cast<int64_t>(buffer.size()));
    if (got == 0) break;
    // A failed read counts as NotHeld, not WriteFailed, as the fault lies with the source and not
    // the target.
    if (got < 0) {
      why = "its copy in the store cannot be read (" + path + ")";
      result = SourceResult::NotHeld;
      break;
    }
    if (!WriteToFile(target, buffer.data(), got)) {
      why = "cannot write the restored content";
      result = SourceResult::WriteFailed;
      break;
    }
  }
  CloseFileHandle(input);
  return result;
}

TreeLayerSource::TreeLayerSource(const StorePaths& store, const Manifest& manifest, std::set<std::string> notHolding)
    : store_(store), manifest_(manifest), notHolding_(std::move(notHolding)) {
  for (const auto& [path, entry] : manifest.entries) {
    if (entry.groupNumber != 0) members_[entry.groupNumber].emplace_back(entry.groupSlot, path);
  }
}

// The entry's group must have been in the manifest at construction, or the lookup in members_
// throws. With slots 0 to 3 in a group, slot 2 wanted and the file of slot 1 missing, the holders
// are slots 0 and 3.
GroupRestoreRequest TreeLayerSource::RequestFor(const ManifestEntry& entry) const {
  GroupRestoreRequest request;
  request.treeRoot = store_.root;
  request.groupFile = store_.InStore(GroupFileName(entry.groupNumber));
  request.slot = entry.groupSlot;
  request.length = entry.size;
  request.digest = entry.digest;
  for (const auto& [slot, path] : members_.at(entry.groupNumber)) {
    const ManifestEntry& member = manifest_.entries.at(path);
    // A file not there at the last run, or found damaged, holds nothing of its slot.
    if (slot == entry.groupSlot || member.missing || member.groupNumber != entry.groupNumber ||
        notHolding_.count(path) != 0)
      continue;
    request.holders.push_back({slot, path});
  }
  return request;
}

SourceResult TreeLayerSource::WriteContent(const ManifestEntry& entry, RecordedContent which, FileHandle target,
                                           std::string& why) const {
  if (which != RecordedContent::Current || entry.groupNumber == 0) return SourceResult::NotHeld;
  switch (RestoreFromGroup(RequestFor(entry), target, why)) {
    case GroupRestoreResult::Written: return SourceResult::Written;
    case GroupRestoreResult::WriteFailed: return SourceResult::WriteFailed;
    case GroupRestoreResult::NotHeld: break;
  }
  return SourceResult::NotHeld;
}

std::string TreeLayerSource::RebuildRefusal(const ManifestEntry& entry) const {
  // Group 0 is never indexed, so this must come before RequestFor.
  if (entry.groupNumber == 0) return "it has no group";
  return GroupRebuildRefusal(RequestFor(entry));
}

// The file stays only if writing, flushing and closing all succeed. When it cannot be created,
// nothing is removed.
bool TreeLayerSource::WriteToNewFile(const ManifestEntry& entry, const std::string& path, std::string& why) const {
  const FileHandle file = OpenRegularFileByUtf8Path(path.c_str(), FileAccess::CreateEmptyShared);
  if (file == kNoFile) {
    why = "cannot create " + path;
    return false;
  }
  const bool written = WriteContent(entry, RecordedContent::Current, file, why) == SourceResult::Written &&
                       FlushFileToDisk(file);
  // The close stands first in the condition so that it runs even after a failed write, and before
  // the removal.
  if (CloseFileHandle(file) && written) return true;
  // A reason already set by WriteContent is kept; this fills in for a failed flush or close.
  if (why.empty()) why = "cannot write " + path;
  RemoveIfPresent(path);
  return false;
}
