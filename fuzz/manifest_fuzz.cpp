// vok's manifest loader on any bytes as one copy of a store's manifest: no crash, no hang;
// what it accepts names only paths inside the tree and protections vok gives, and comes back
// the same when written and loaded again.

#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>

#include "fuzz/fuzz_support.h"
#include "vok/manifest.h"

namespace {

// The copy to load: the input closed by its right checksum (in place of the closing line it
// may have), so that mutations reach the lines behind it; an input starting with '!' is
// taken as it is, checksum and all.
std::string CopyOf(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  if (!bytes.empty() && bytes[0] == '!') return bytes.substr(1);
  const size_t closing = bytes.rfind("end ");
  if (closing != std::string::npos && (closing == 0 || bytes[closing - 1] == '\n')) bytes.resize(closing);
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(Fnv1a64(bytes)));
  return bytes + "end " + hex + "\n";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  EnterScratchFolder();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::error_code ignored;
  std::filesystem::remove("manifest.1", ignored);
  const std::string copy = CopyOf(data, size);
  StoreFile("manifest.0", reinterpret_cast<const uint8_t*>(copy.data()), copy.size());
  const ManifestLoad load = LoadManifest(".");
  Require(load.ok != !load.error.empty(), "a load either works or says why not");
  Require(!load.fresh, "a copy that exists is no fresh store");
  if (!load.ok) return 0;
  for (const auto& [path, folder] : load.manifest.folders) {
    Require(IsTreeRelativePath(path), "every folder lies inside the tree");
    Require(folder.mode <= 07777, "a folder's mode is permission bits alone");
  }
  for (const auto& [path, entry] : load.manifest.entries) {
    Require(IsTreeRelativePath(path), "every path lies inside the tree");
    for (const auto& name : entry.ProtectionNames()) {
      Require(ProtectionName::IsValidText(name.Text()) && !name.empty(), "every protection has a name vok gives");
    }
  }
  // The next sequence number goes to the other copy and wins, unless it wraps around.
  if (load.manifest.sequence == std::numeric_limits<uint64_t>::max()) return 0;
  Manifest saved = load.manifest;
  std::string error;
  Require(SaveManifest(".", saved, error), "a loaded manifest can be saved");
  const ManifestLoad again = LoadManifest(".");
  Require(again.ok && again.warnings.empty(), "a saved manifest loads without a warning");
  Require(again.manifest.sequence == saved.sequence && again.manifest.storeMode == saved.storeMode,
          "the header comes back");
  Require(again.manifest.entries.size() == saved.entries.size(), "every entry comes back");
  auto back = again.manifest.entries.begin();
  for (const auto& [path, entry] : saved.entries) {
    Require(back->first == path && back->second.protection == entry.protection &&
                std::string(back->second.digest) == std::string(entry.digest) && back->second.size == entry.size &&
                back->second.linkTarget == entry.linkTarget && back->second.ownerKnown == entry.ownerKnown &&
                back->second.owner == entry.owner && back->second.group == entry.group,
            "each entry comes back as it was");
    ++back;
  }
  Require(again.manifest.otherNames == saved.otherNames, "every further name comes back");
  for (const auto& [name, first] : saved.otherNames)
    Require(IsTreeRelativePath(name) && IsTreeRelativePath(first), "every further name lies inside the tree");
  Require(again.manifest.folders.size() == saved.folders.size(), "every folder comes back");
  auto folderBack = again.manifest.folders.begin();
  for (const auto& [path, folder] : saved.folders) {
    const FolderRecord& other = folderBack->second;
    Require(folderBack->first == path && other.mode == folder.mode && other.modifiedNs == folder.modifiedNs &&
                other.ownerKnown == folder.ownerKnown && other.owner == folder.owner && other.group == folder.group,
            "each folder comes back as it was");
    ++folderBack;
  }
  return 0;
}
