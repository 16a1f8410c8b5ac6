#pragma once
// Where a restore takes a file's recorded content from: one interface, so that a source of
// whole content other than the store's copies can stand beside them.

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/files_platform.h"
#include "vok/manifest.h"
#include "vok/ranges/group_restore.h"
#include "vok/store.h"

// Which content of an entry a restore asks for.
enum class RecordedContent {
  Current,   // the content the entry records, proven by its digest
  Previous,  // the newest content kept from before a size change with the time kept
};

// What became of writing a recorded content.
enum class SourceResult {
  Written,      // every byte is written to the target
  NotHeld,      // the source holds no such content, or cannot read it; the reason says which
  WriteFailed,  // the target could not be written
};

// A source of the recorded content of files.
class ContentSource {
 public:
  virtual ~ContentSource() = default;
  // Writes the bytes of the `which` content of `entry` to `target` from where it stands;
  // anything but Written sets `why`.
  virtual SourceResult WriteContent(const ManifestEntry& entry, RecordedContent which, FileHandle target,
                                    std::string& why) const = 0;
  // Why a content this source wrote was not the recorded one, for the user.
  virtual std::string NotAsRecorded() const = 0;
};

// The whole content the store holds: the copies of files too small for a Vok file, and the
// previous content of such a file when it was kept as a copy.
class StoreCopySource final : public ContentSource {
 public:
  explicit StoreCopySource(const StorePaths& store) : store_(store) {}
  SourceResult WriteContent(const ManifestEntry& entry, RecordedContent which, FileHandle target,
                            std::string& why) const override;
  std::string NotAsRecorded() const override {
    return "its copy in the store is damaged (its digest is not the one recorded)";
  }

 private:
  const StorePaths& store_;
};

// The current content of a member of a group of the tree layer, rebuilt from the files of the
// tree that hold the group's other members and from the group's parity. An entry with no
// group gets NotHeld with no reason: it is the other sources' to give.
class TreeLayerSource final : public ContentSource {
 public:
  // A source over the groups `manifest` names, both outliving it; the files at `notHolding`
  // (found damaged) are taken to hold nothing of their slots.
  TreeLayerSource(const StorePaths& store, const Manifest& manifest, std::set<std::string> notHolding = {});
  SourceResult WriteContent(const ManifestEntry& entry, RecordedContent which, FileHandle target,
                            std::string& why) const override;
  std::string NotAsRecorded() const override { return "what its group rebuilds is not the recorded content"; }
  // Why the entry's group could not rebuild it as the tree stands, judged without reading the
  // members' contents; empty when it could.
  std::string RebuildRefusal(const ManifestEntry& entry) const;
  // Writes the entry's content, rebuilt from its group (and so proven by its digest), to a new
  // file at the absolute `path` and flushes it; false with `why` set and nothing left there
  // when it cannot.
  bool WriteToNewFile(const ManifestEntry& entry, const std::string& path, std::string& why) const;

 private:
  // The rebuild of the entry's slot from the members the manifest says are there.
  GroupRestoreRequest RequestFor(const ManifestEntry& entry) const;

  const StorePaths& store_;
  const Manifest& manifest_;
  std::set<std::string> notHolding_;
  // The paths of each group's members, by group: who may hold a slot, asked at each restore
  // (a file restored earlier in the run is there for the next).
  std::map<uint64_t, std::vector<std::pair<uint8_t, std::string>>> members_;
};
