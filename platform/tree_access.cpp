// What reaching a tree's files comes to on every system, over the calls of tree_access_posix.cpp
// and tree_access_windows.cpp.

#include "platform/tree_access.h"

// Splits at the last slash: "a/b/c" opens "a/b" and names "c", while a bare "c" opens the root
// itself. The name is not checked here, even when empty or "..".
NameInFolder OpenParentBeneath(const std::string& root, const std::string& relative, std::string& error) {
  NameInFolder result;
  const size_t slash = relative.rfind('/');
  result.name = slash == std::string::npos ? relative : relative.substr(slash + 1);
  result.folder = OpenFolderBeneath(root, slash == std::string::npos ? std::string() : relative.substr(0, slash), error);
  return result;
}

bool StepsBeneath(const std::string& relative, std::vector<PathStep>& steps) {
  steps.clear();
  for (size_t start = 0; start < relative.size();) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    std::string name = relative.substr(start, end - start);
    start = end + 1;
    if (name.empty() || name == ".") continue;
    // Levels before the ".." stay in `steps`, which therefore counts only on true.
    if (name == "..") return false;
    // `end` is an offset into the path as given: "a//b" yields a at 1, b at 4.
    steps.push_back({std::move(name), end});
  }
  return true;
}
