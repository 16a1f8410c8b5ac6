#pragma once
// Where a restore takes a file's recorded content from: one interface, so that a source of
// whole content other than the store's copies can stand beside them.

#include <string>

#include "platform/files_platform.h"
#include "vok/manifest.h"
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
};

// The whole content the store holds: the copies of files too small for a Vok file, and the
// previous content of such a file when it was kept as a copy.
class StoreCopySource final : public ContentSource {
 public:
  explicit StoreCopySource(const StorePaths& store) : store_(store) {}
  SourceResult WriteContent(const ManifestEntry& entry, RecordedContent which, FileHandle target,
                            std::string& why) const override;

 private:
  const StorePaths& store_;
};
