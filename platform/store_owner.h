#pragma once
// Who owns a store: whether a run may believe what it holds, and the owner that the files a
// run creates in it should have.

#include <optional>
#include <string>

// What makes a store folder doubtful to the user running vok.
struct StoreOwnership {
  bool isSymlink = false;          // the folder's name is a symbolic link
  bool ownedByAnother = false;     // owned by neither the user running vok nor the administrator
  bool writableByOthers = false;   // its group or everybody may write in it
  std::string owner;               // who owns it, for a message ("uid 1000")
};

// What the system says of the folder (its link, when it is one, not followed); nothing when
// it cannot be looked at.
std::optional<StoreOwnership> DescribeStoreOwnership(const std::string& folder);

// Gives every name under `folder` the folder's owner and group where they differ, as a run by
// the administrator in another user's store must, so that its owner can go on using it;
// nothing when the user running vok owns the folder, or where the system has no owners.
void GiveStoreToItsOwner(const std::string& folder);
