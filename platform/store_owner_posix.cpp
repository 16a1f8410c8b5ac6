/*
 * Reads ownership and permissions of a store folder with lstat, and hands entries beneath it to
 * the folder's owner and group.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/store_owner.h"

std::optional<StoreOwnership> DescribeStoreOwnership(const std::string& folder) {
  struct stat status;
  if (lstat(folder.c_str(), &status) != 0) return std::nullopt;
  StoreOwnership ownership;
  ownership.isSymlink = S_ISLNK(status.st_mode);
  ownership.ownedByAnother = status.st_uid != geteuid() && status.st_uid != 0;
  // Links commonly report mode 0777, which says nothing of who may write, so they are left out.
  ownership.writableByOthers = !ownership.isSymlink && (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  ownership.owner = "uid " + std::to_string(status.st_uid);
  return ownership;
}

void GiveStoreToItsOwner(const std::string& folder) {
  struct stat status;
  if (lstat(folder.c_str(), &status) != 0 || status.st_uid == geteuid()) return;
  const auto giveOne = [&](const std::string& path) {
    struct stat item;
    // Links are changed themselves, not their targets. In a store of uid 1000, a file made by uid
    // 0 passes to 1000.
    if (lstat(path.c_str(), &item) == 0 && (item.st_uid != status.st_uid || item.st_gid != status.st_gid)) {
      // A failure leaves the name as it was: the run has nothing better to do about it.
      [[maybe_unused]] const int ignored = lchown(path.c_str(), status.st_uid, status.st_gid);
    }
  };
  std::error_code failure;
  for (const auto& item : std::filesystem::recursive_directory_iterator(folder, failure)) {
    giveOne(item.path().string());
  }
}
