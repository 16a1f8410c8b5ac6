#pragma once
// The manifest: what the store knows of each path, kept in two copies written in turn, each
// closed by its own checksum, so that a damaged copy is detected and the other one used.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// What the manifest records of one path of the tree.
struct ManifestEntry {
  bool isSymlink = false;
  int64_t size = 0;
  int64_t modifiedNs = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
  uint32_t mode = 0;
  std::string digest;      // 32 hex digits: the content's VELK128 when protected
  std::string protection;  // the Vok file or copy, relative to the store folder
  int protectionMode = 0;  // 12 or 6 for a Vok file, 0 for a copy
  int64_t protectedAt = 0;  // seconds since 1970
  int64_t checkedAt = 0;    // seconds since 1970 of the last check; 0 never
  std::string verdict;      // class word of the last check ("" never checked)
  bool missing = false;     // the path was gone at the last run
  std::string linkTarget;   // for a symbolic link
};

// The whole manifest: the store's own settings and the entries by path.
struct Manifest {
  uint64_t sequence = 0;  // grows by one with every save; the newer valid copy wins
  int storeMode = 12;
  std::map<std::string, ManifestEntry> entries;
};

// What loading found.
struct ManifestLoad {
  bool ok = false;              // a valid copy was read (or none exists yet: a new store)
  bool fresh = false;           // no copy exists at all
  Manifest manifest;
  std::vector<std::string> warnings;  // a damaged copy that was passed over
  std::string error;            // why no copy could be used
};

// Reads both copies in `storeFolder` and keeps the newer valid one.
ManifestLoad LoadManifest(const std::string& storeFolder);

// Writes the manifest with the next sequence number over the older copy, atomically; false
// with `error` set when it could not be written.
bool SaveManifest(const std::string& storeFolder, Manifest& manifest, std::string& error);

// Bytes that could break a field (controls, space, '%', DEL) written as %XX.
std::string EscapeField(const std::string& bytes);

// The bytes of a field written by EscapeField.
std::string UnescapeField(const std::string& field);

// FNV-1a 64 of the bytes, going on from `hash` (the empty text's value to start): the
// checksum of manifest copies and journal records.
uint64_t Fnv1a64(std::string_view bytes, uint64_t hash = 0xcbf29ce484222325ULL);
