#include <filesystem>

#include "platform/store_owner.h"
#include "platform/windows_text.h"

// Windows keeps owners in access lists that vok neither reads nor sets: only a link is doubtful.
std::optional<StoreOwnership> DescribeStoreOwnership(const std::string& folder) {
  std::error_code failure;
  const auto status = std::filesystem::symlink_status(std::filesystem::path(WideFromUtf8(folder)), failure);
  if (failure) return std::nullopt;
  StoreOwnership ownership;
  ownership.isSymlink = std::filesystem::is_symlink(status);
  return ownership;
}

void GiveStoreToItsOwner(const std::string&) {}
