#include <windows.h>

#include "platform/tree_walk.h"
#include "platform/windows_text.h"

// Windows shows no such folders among its files.
bool IsSystemFolder(const std::string&) { return false; }

// Going through UTF-16 keeps the path from being read in the active code page.
std::filesystem::path NativePath(const std::string& path) { return std::filesystem::path(WideFromUtf8(path)); }

std::string PathString(const std::filesystem::path& path) { return Utf8FromWide(path.generic_wstring()); }
