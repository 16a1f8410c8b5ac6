#pragma once
// Reaching the files of a tree that other users may write: every name is looked up relative to
// a folder held open, one component at a time and following no symbolic link (no reparse point
// on Windows), so that a link or a rename planted between a check and a write leads nowhere
// outside the tree. Paths are vok's path strings ('/' between folders, UTF-8 on Windows) of any
// length: a lookup holds one folder open at a time, however deep the path.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/files_platform.h"
#include "platform/tree_walk.h"

// A folder held open, a descriptor on POSIX and a handle on Windows; closed when it goes.
class HeldFolder {
 public:
  HeldFolder() = default;
  explicit HeldFolder(intptr_t handle) : handle_(handle) {}
  HeldFolder(HeldFolder&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
  HeldFolder& operator=(HeldFolder&& other) noexcept;
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;
  ~HeldFolder();

  // True when a folder is held.
  bool valid() const { return handle_ != -1; }
  // The system's descriptor or handle, for the platform layer's own calls.
  intptr_t handle() const { return handle_; }

 private:
  intptr_t handle_ = -1;
};

// One folder level of a path on the way down: its name, and where in the path it ends.
struct PathStep {
  std::string name;
  size_t end = 0;
};

// The levels of the path `relative` from the top, empty and "." components left out; false
// when one is "..", a way up that could lead out of the tree and that no path of vok's holds.
bool StepsBeneath(const std::string& relative, std::vector<PathStep>& steps);

// Opens the folder `relative` ("" for `root` itself) under the folder `root`, which is taken as
// given, one component at a time without following a link; an invalid folder, with `error` set
// to the system's reason, when a component is missing, is no folder, or is a link.
HeldFolder OpenFolderBeneath(const std::string& root, const std::string& relative, std::string& error);

// The folder that holds `relative` under `root`, opened as OpenFolderBeneath does, and the last
// component of `relative`; an invalid folder with `error` set when it cannot be opened.
struct NameInFolder {
  HeldFolder folder;
  std::string name;
};
NameInFolder OpenParentBeneath(const std::string& root, const std::string& relative, std::string& error);

// Opens the folder `name` of `folder` without following a link; an invalid folder, with `error`
// set to the system's reason alone, when it is missing, is no folder, or is a link.
HeldFolder OpenFolderIn(const HeldFolder& folder, const std::string& name, std::string& error);

// Opens the folder that holds `folder` as the system finds it now, which a rename may have made
// another than the one it was reached from: the caller checks that it is the one it expects. An
// invalid folder with `error` set to the system's reason when it cannot be opened.
HeldFolder OpenFolderAbove(const HeldFolder& folder, std::string& error);

// The names in `folder`, without "." and ".."; false with `error` set to the system's reason
// alone when it cannot be listed.
bool ListNamesIn(const HeldFolder& folder, std::vector<std::string>& names, std::string& error);

// Opens the regular file `name` of `folder` without following a link; kNoFile with `error` set
// when it is missing, is a link or no regular file, or the system refuses the access.
FileHandle OpenFileIn(const HeldFolder& folder, const std::string& name, FileAccess access, std::string& error);

// Opens the regular file `relative` under `root` as OpenParentBeneath and OpenFileIn do.
FileHandle OpenFileBeneath(const std::string& root, const std::string& relative, FileAccess access,
                           std::string& error);

// What stood in the way of opening a file by its name.
enum class OpenFailure {
  None,     // the file opened
  NoFile,   // the name, or a folder on the way, is missing, a link, or not what it must be
  Refused,  // the system refused the file (its permissions, the medium, the sharing)
};

// OpenFileBeneath that also tells, in `failure`, why it failed.
FileHandle OpenFileBeneath(const std::string& root, const std::string& relative, FileAccess access,
                           OpenFailure& failure, std::string& error);

// Describes `name` in `folder` without following a link, as DescribeEntry does (its `path` is
// left empty); nothing when the name is gone (`error` empty) or cannot be described.
std::optional<TreeEntry> DescribeIn(const HeldFolder& folder, const std::string& name, std::string& error);

// Describes the open file (its `path` left empty); false when the system cannot tell.
bool DescribeOpenFile(FileHandle file, TreeEntry& entry);

// Describes the held folder itself (its `path` left empty); false when the system cannot tell.
inline bool DescribeHeldFolder(const HeldFolder& folder, TreeEntry& entry) {
  return DescribeOpenFile(static_cast<FileHandle>(folder.handle()), entry);
}

// True when the two entries are one file: same device and inode (volume and file id).
inline bool SameFile(const TreeEntry& a, const TreeEntry& b) { return a.device == b.device && a.inode == b.inode; }

// Makes `to` in `folder` a second name of the file `from` of the same folder, never replacing
// anything; false with `error` set when the system refuses or something is at `to`.
bool LinkIn(const HeldFolder& folder, const std::string& from, const std::string& to, std::string& error);

// Makes `to` in `toFolder` a further name of the file `from` of `fromFolder` (one file system),
// never replacing anything; false with `error` set when the system refuses or something is at `to`.
bool LinkBetween(const HeldFolder& fromFolder, const std::string& from, const HeldFolder& toFolder,
                 const std::string& to, std::string& error);

// Renames `from` to `to` within `folder`, replacing a file at `to`; false with `error` set.
bool RenameIn(const HeldFolder& folder, const std::string& from, const std::string& to, std::string& error);

// How an exchange of two names went.
enum class ExchangeResult {
  Exchanged,    // each name now leads to what the other did, in one step
  Unsupported,  // the system or file system has no such step; nothing changed
  Failed,       // the system refused; nothing changed; `error` says why
};

// Swaps the names `a` and `b` of `folder` in one step, so that neither is ever missing.
ExchangeResult ExchangeIn(const HeldFolder& folder, const std::string& a, const std::string& b, std::string& error);

// Swaps `nameA` of `folderA` and `nameB` of `folderB` (folders of one file system) in one step.
ExchangeResult ExchangeBetween(const HeldFolder& folderA, const std::string& nameA, const HeldFolder& folderB,
                               const std::string& nameB, std::string& error);

// Renames `from` of `fromFolder` to `to` of `toFolder` (one file system), replacing a file at
// `to`; false with `error` set.
bool RenameBetween(const HeldFolder& fromFolder, const std::string& from, const HeldFolder& toFolder,
                   const std::string& to, std::string& error);

// How a move that never replaces anything went.
enum class MoveResult {
  Moved,   // the file is at `to` and no longer at `from`
  Taken,   // something is at `to` already; nothing changed
  Failed,  // the system refused; nothing changed; `error` says why
};

// Moves `from` of `fromFolder` to `to` of `toFolder` (one file system) where nothing is, in one
// step where the system has one (else a link and a removal of `from`).
MoveResult MoveBetween(const HeldFolder& fromFolder, const std::string& from, const HeldFolder& toFolder,
                       const std::string& to, std::string& error);

// Creates the regular file `name` in `folder` where nothing is (never through a link planted
// there), for reading and writing, readable by its owner only; kNoFile with `error` set.
FileHandle CreateFileIn(const HeldFolder& folder, const std::string& name, std::string& error);

// Removes the file (not a folder) `name` of `folder`; false with `error` set when it cannot.
bool RemoveIn(const HeldFolder& folder, const std::string& name, std::string& error);

// Writes the folder's entries to the disk, so that a rename in it survives a crash.
void FlushFolder(const HeldFolder& folder);

// Gives the open file the modification time (nanoseconds since 1970) and permission bits given;
// false with `error` set when the system refuses.
bool SetTimeAndModeOf(FileHandle file, int64_t modifiedNs, uint32_t mode, std::string& error);

// Gives the open file the owner and group (ids) given; false with `error` set when the system
// refuses. Windows has no owner as an id and leaves the file as it is.
bool SetOwnerOf(FileHandle file, uint32_t owner, uint32_t group, std::string& error);

// Creates the folder `name` in `folder`, open to its owner only, never over anything there;
// false with `error` set.
bool CreateFolderIn(const HeldFolder& folder, const std::string& name, std::string& error);

// Creates the symbolic link `name` in `folder` leading to `target`, never over anything there;
// false with `error` set (always on Windows, which recreates no links).
bool CreateSymlinkIn(const HeldFolder& folder, const std::string& name, const std::string& target, std::string& error);

// Gives the symbolic link `name` of `folder` itself (never what it leads to) the modification
// time and, when given, the owner and group, the owner through the link held open, never to a
// file put at the name since; false with `error` set when the system refuses or no link is there.
bool SetLinkTimeAndOwnerIn(const HeldFolder& folder, const std::string& name, int64_t modifiedNs,
                           const std::optional<std::pair<uint32_t, uint32_t>>& owner, std::string& error);

// Gives the open file `target` the owner, group and extended attributes of the open file
// `original`, skipping what this user may not set (cp -a leaves the same behind); called
// before SetTimeAndModeOf, since a change of owner clears set-user-ID bits.
bool CopyOwnerAndAttributesOf(FileHandle original, FileHandle target, std::string& error);
