#include <cstring>

#include "platform/tree_walk.h"

bool IsSystemFolder(const std::string& absolutePath) {
  // "//proc" is /proc too: a root of "/" joined to a name gives it.
  const size_t start = absolutePath.find_first_not_of('/');
  // A relative path, an empty one and a path of slashes alone are no system folder.
  if (start == 0 || start == std::string::npos) return false;
  // Built step by step: GCC 12 misreads a literal + temporary string here (-Wrestrict).
  std::string path = "/";
  path.append(absolutePath, start, std::string::npos);
  for (const char* folder : {"/proc", "/sys", "/dev"}) {
    const size_t length = std::strlen(folder);
    // The prefix must end the path or be followed by '/': "/dev/null" matches, "/devices" does
    // not.
    if (path.compare(0, length, folder) == 0 && (path.size() == length || path[length] == '/')) return true;
  }
  return false;
}

std::filesystem::path NativePath(const std::string& path) { return std::filesystem::path(path); }

std::string PathString(const std::filesystem::path& path) { return path.generic_string(); }
