#pragma once
// The manifest: what the store knows of each path, kept in two copies written in turn, each
// closed by its own checksum, so that a damaged copy is detected and the other one used.

#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vok/rare_text.h"

// A content check value, 32 hex digits, held in place: a string would take a heap block of
// its own for every file of a large tree. Converts to and from std::string.
class DigestText {
 public:
  DigestText() = default;
  DigestText(const std::string& hex)  // NOLINT(google-explicit-constructor): used as a string
      : length_(static_cast<uint8_t>(hex.size() < sizeof hex_ ? hex.size() : sizeof hex_)) {
    hex.copy(hex_, length_);
  }
  operator std::string() const { return std::string(hex_, length_); }  // NOLINT(google-explicit-constructor)
  bool empty() const { return length_ == 0; }
  friend bool operator==(const DigestText& digest, const std::string& hex) {
    return std::string_view(digest.hex_, digest.length_) == hex;
  }

 private:
  char hex_[32] = {};
  uint8_t length_ = 0;
};

// The name of a protection in the store, "p/XX/N.vok" for a Vok file or "c/XX/N.copy" for a
// copy (N 16 hex digits, XX its first two), held as its number and kind: a string would take
// a heap block of its own for every file of a large tree. Converts to and from std::string.
class ProtectionName {
 public:
  ProtectionName() = default;
  // The name in `text`; none when the text is empty or not such a name.
  ProtectionName(const std::string& text);  // NOLINT(google-explicit-constructor): used as a string
  // True when `text` is empty or such a name, which is all a manifest may hold.
  static bool IsValidText(std::string_view text);
  std::string Text() const;
  operator std::string() const { return Text(); }  // NOLINT(google-explicit-constructor)
  bool empty() const { return kind_ == Kind::None; }
  friend auto operator<=>(const ProtectionName&, const ProtectionName&) = default;

 private:
  enum class Kind : uint8_t { None, VokFile, Copy };
  uint64_t number_ = 0;
  Kind kind_ = Kind::None;
};

// The protection of one segment of a large file.
struct SegmentRecord {
  ProtectionName protection;
  DigestText digest;  // VELK128 of the segment's bytes
  int64_t offset = 0;
  int64_t length = 0;
};

// What the manifest records of one path of the tree. Laid out largest fields first: a
// large tree holds one per file.
struct ManifestEntry {
  int64_t size = 0;
  int64_t modifiedNs = 0;
  int64_t protectedAt = 0;  // seconds since 1970
  int64_t checkedAt = 0;    // seconds since 1970 of the last check; 0 never
  uint64_t device = 0;
  uint64_t inode = 0;
  ProtectionName protection;  // the Vok file or copy, relative to the store folder
  RareText linkTarget;      // for a symbolic link
  std::string_view verdict;  // class word of the last check, a ClassWord ("" never checked)
  DigestText digest;         // the content's VELK128 when protected
  uint32_t mode = 0;
  uint32_t owner = 0;  // user id of the file or link, when ownerKnown
  uint32_t group = 0;  // group id, when ownerKnown
  int32_t protectionMode = 0;  // 12 or 6 for a Vok file, 0 for a copy
  // The redundancy of the Reed-Solomon parity beside its Vok files, in hundredths of a percent
  // (0 none); a range too small for parity has none whatever it says (parity::PlanLayout).
  uint16_t redundancy = 0;
  // The slot of the group of the tree layer that holds this content (GroupFileName), when
  // groupNumber is not 0: the group's table records the content's length and digest there.
  uint8_t groupSlot = 0;
  bool isSymlink = false;
  bool missing = false;  // the path was gone at the last run
  // Owner and group were recorded: a manifest of an older format and Windows record none.
  bool ownerKnown = false;
  // A file over 2 GiB - 1 bytes: its segments' protections (`protection` is then empty and
  // `digest` is DigestOfDigests of theirs). Shared and held apart: most files have none.
  std::shared_ptr<const std::vector<SegmentRecord>> segments;
  // Protections of the content the file had before its size changed with its time kept,
  // which may be the only good copy of it: kept until a prune. Held apart: most files have none.
  std::shared_ptr<const std::vector<ProtectionName>> previous;
  // The group of the tree layer the content is a member of; 0 for none.
  uint64_t groupNumber = 0;

  // True when the entry has protection of any kind.
  bool HasProtection() const { return !protection.empty() || segments != nullptr || groupNumber != 0; }
  // True when its group of the tree layer is all that protects the content: a file too small
  // for a Vok file, whose digest the entry records.
  bool IsGroupOnly() const { return protection.empty() && segments == nullptr && groupNumber != 0; }
  // Every protection the entry names in the store.
  std::vector<ProtectionName> ProtectionNames() const;
  // The entry's protection as one text: its name, or the list of its segments (SegmentListText).
  std::string ProtectionText() const;
  // The previous protections as one text, their names joined by ',' ("" for none).
  std::string PreviousText() const;
  // The previous protections the entry keeps, oldest first.
  std::vector<ProtectionName> PreviousNames() const;
};

// The shape "K+M" of groups of K data slots and M parity members, as the manifest and the
// command line spell it; false when `text` is none, or a shape no group may have (K from 2 to
// 254, M from 1 to 32, K + M at most 255).
bool ParseGroupShape(const std::string& text, uint32_t& dataSlots, uint32_t& parityMembers);

// The name of the file of the tree layer's group `number`, "g/XX/N.grp" (N 16 hex digits, XX
// its first two), relative to the store folder.
std::string GroupFileName(uint64_t number);

// The group of a GroupFileName; 0 when `text` is no such name.
uint64_t GroupNumberOfName(const std::string& text);

// The entry's place in the tree layer as one text, "N:S" (N the group's 16 hex digits, S the
// slot in decimal), as the manifest and the journal keep it; "" for none.
std::string GroupPlaceText(uint64_t groupNumber, uint8_t groupSlot);

// The place of a GroupPlaceText ("" gives group 0); false when the text is not one.
bool ParseGroupPlace(const std::string& text, uint64_t& groupNumber, uint8_t& groupSlot);

// The name of the parity file kept beside the Vok file `vokFile` ("p/XX/N.par"); empty for a copy.
std::string ParityNameOf(const ProtectionName& vokFile);

// The Vok file whose parity file `text` names; none when it names no parity file.
ProtectionName VokFileOfParityName(const std::string& text);

// The protections of a PreviousText; false when it holds anything but protection names.
bool ParsePreviousText(const std::string& text, std::vector<ProtectionName>& names);

// The segments as one text, "NAME:DIGEST:OFFSET:LENGTH,..." in order, as the manifest and the
// journal keep them.
std::string SegmentListText(const std::vector<SegmentRecord>& segments);

// The segments of a text of SegmentListText; false when it is not one.
bool ParseSegmentList(const std::string& text, std::vector<SegmentRecord>& segments);

// What the manifest records of one folder of the tree, for a restore to recreate it.
struct FolderRecord {
  int64_t modifiedNs = 0;
  uint32_t mode = 0;
  uint32_t owner = 0;  // when ownerKnown
  uint32_t group = 0;  // when ownerKnown
  bool ownerKnown = false;
};

// The whole manifest: the store's own settings and the entries by path.
struct Manifest {
  uint64_t sequence = 0;  // grows by one with every save; the newer valid copy wins
  int storeMode = 12;
  // The journal's length in bytes when the manifest was saved: the records past it came
  // later and are taken over at the next run. -1 for a manifest that did not record it.
  int64_t journalLength = -1;
  bool crossFileSystems = false;  // the walk enters file systems mounted inside the tree
  // The redundancy `protect` gives files when not told, in hundredths of a percent: the value
  // the store was first protected with; -1 for a store made before it was recorded.
  int defaultRedundancy = -1;
  // The shape of the tree layer's new groups, data slots and parity members: the one the store
  // was first protected with, or given since; 0 for a store made before it was recorded.
  uint32_t groupDataSlots = 0;
  uint32_t groupParityMembers = 0;
  std::map<std::string, ManifestEntry> entries;
  // The folders of the tree (never the root) by path; empty in a manifest of an older format.
  std::map<std::string, FolderRecord> folders;
  // The further names of files with several names (hard links), each with the path of its
  // file's entry: the walk protects such a file once, under its first name. Empty in a manifest
  // of an older format.
  std::map<std::string, std::string> otherNames;
};

// What loading found.
struct ManifestLoad {
  bool ok = false;              // a valid copy was read (or none exists yet: a new store)
  bool fresh = false;           // no copy exists at all
  Manifest manifest;
  std::vector<std::string> warnings;  // a damaged copy that was passed over
  std::string error;            // why no copy could be used
};

// Reads one manifest copy from the start of `copy`: its closing checksum over every byte
// before it, then the header and, with `withEntries`, the entries; false when the copy is cut
// short, changed, not a manifest or names what no manifest names. Nothing is believed before
// the checksum holds.
bool ReadManifestCopy(std::istream& copy, bool withEntries, Manifest& manifest);

// Reads both copies in `storeFolder` and keeps the newer valid one.
ManifestLoad LoadManifest(const std::string& storeFolder);

// What the copies still tell when they cannot be loaded: the newest valid copy whole, else
// every entry line of the damaged copies that still reads (the newer protection of a path
// wins); `copiesRead` counts the copies that gave entries.
Manifest SalvageManifest(const std::string& storeFolder, int& copiesRead);

// Writes the manifest with the next sequence number over the older copy, atomically, and the
// other copy too when it does not exist yet; false with `error` set when it could not be written.
bool SaveManifest(const std::string& storeFolder, Manifest& manifest, std::string& error);

// True when `path` names something inside the tree and outside its store: relative, with '/'
// between non-empty names that are neither "." nor "..", and no NUL. Everything read from the
// store is data whoever can write the tree may have written.
bool IsTreeRelativePath(std::string_view path);

// The tab-separated fields of a line of the manifest, the journal or the job wire format.
std::vector<std::string> SplitTabs(const std::string& line);

// Bytes that could break a field (controls, space, '%', DEL) written as %XX.
std::string EscapeField(const std::string& bytes);

// The bytes of a field written by EscapeField.
std::string UnescapeField(const std::string& field);

// FNV-1a 64 of the bytes, going on from `hash` (the empty text's value to start): the
// checksum of manifest copies and journal records.
uint64_t Fnv1a64(std::string_view bytes, uint64_t hash = 0xcbf29ce484222325ULL);
