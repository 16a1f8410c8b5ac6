#pragma once
// Telling moved files from new ones: a new file that matches a missing entry by content (or,
// without reading, by size and time) is that entry's file under a new name; one that a missing
// entry's protection proves to be that file with rot is a damaged move.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/files_platform.h"
#include "vok/ranges/ranges.h"
#include "vok/content_sources.h"
#include "vok/manifest.h"
#include "vok/store.h"
#include "vok/tree_state.h"

// How many missing entries of its size a new file is checked against for rot, each a full read.
inline constexpr size_t kRotCandidates = 4;

// A new file whose content matched no missing entry of its size, with the entries it may be.
struct RotSuspect {
  Item* item = nullptr;
  std::vector<std::string> candidates;  // best first
};

// What move finding may learn of the files' content.
class MoveEvidence {
 public:
  virtual ~MoveEvidence() = default;
  // The check value of the item's content in the form of `recorded`'s; nothing when unreadable.
  virtual std::optional<std::string> ContentDigest(const Item& item, const ManifestEntry& recorded) = 0;
  // For each suspect and each of its candidates: Damaged or BeyondRepair when the candidate's
  // protection proves the file to be its own with rot, New when it proves nothing.
  virtual std::vector<std::vector<FileClass>> ProveRot(const std::vector<RotSuspect>& suspects) = 0;
};

// The evidence of the files themselves: digests read here, rot proven by checks against the
// candidates' protections.
class StoreEvidence : public MoveEvidence {
 public:
  StoreEvidence(const StorePaths& store, const Manifest& manifest, PlanSettings settings, std::function<void()> tick)
      : store_(store), manifest_(manifest), settings_(std::move(settings)), tick_(std::move(tick)) {}
  std::optional<std::string> ContentDigest(const Item& item, const ManifestEntry& recorded) override;
  std::vector<std::vector<FileClass>> ProveRot(const std::vector<RotSuspect>& suspects) override;

 private:
  // The whole content `recorded` holds, for a file too small for a Vok file: its copy, or what
  // its group rebuilds; `proven` says whether it has the recorded digest. Nothing when the
  // store cannot give it.
  std::optional<std::string> RecordedBytes(const ManifestEntry& recorded, bool& proven);
  // What the whole recorded content proves of `item`: damaged (the same file with a little
  // rot), beyond repair (the same, with the recorded content damaged too), or new.
  FileClass ProveByWholeContent(const Item& item, const ManifestEntry& recorded);

  const StorePaths& store_;
  const Manifest& manifest_;
  PlanSettings settings_;
  std::function<void()> tick_;
  std::optional<TreeLayerSource> layer_;  // made at the first group that must give a content
};

// The candidates a new file at `path` is checked against for rot: the entries of its own name
// first, then of its folder, then the others, at most kRotCandidates.
std::vector<std::string> RotCandidates(const std::string& path, std::vector<std::string> candidates);

// Turns new files into moved ones where a missing entry (in the scopes, or marked missing
// anywhere) matches: by content when `readContent`, else by size and time, which a move
// keeps. Reading content, also into damaged ones where a missing entry proves to be the same
// file with rot. The entries taken are no longer missing.
void FindMoves(TreeState& tree, const Manifest& manifest, const std::vector<std::string>& scopes, bool readContent,
               MoveEvidence& evidence);

// The check value of the open file's content in the form of `recorded`'s (for a file in
// segments, the digest of the digests of the same ranges); messages name it `shown`.
std::optional<std::string> ContentDigest(FileHandle file, const std::string& shown, const ManifestEntry& recorded,
                                         std::string& error);
