// A library that the fault-injection tests preload into a tool to make one call on a file
// fail, as a failing disk or a full one would. Only calls on regular files from descriptor 3
// on count; the console and the keys never fail.
//   VOK_FAULT=read:N[:NAME]   the Nth read() fails with EIO (nothing is read)
//   VOK_FAULT=write:N[:NAME]  the Nth write() fails with EIO (nothing is written)
//   VOK_FAULT=close:N[:NAME]  the Nth close() closes the file, then reports EIO
// With NAME only calls on a file whose path ends in "/NAME" count.
//   VOK_FAULT_COUNTS=PATH     at exit, writes "reads writes closes" counted so to PATH

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

enum Operation { kRead, kWrite, kClose, kOperationCount };

struct Settings {
  bool parsed = false;
  int failOperation = -1;
  long failAt = 0;
  char name[256] = {};
};

Settings TheSettings;
long Counts[kOperationCount];

const Settings& CurrentSettings() {
  if (TheSettings.parsed) return TheSettings;
  TheSettings.parsed = true;
  const char* fault = getenv("VOK_FAULT");
  if (fault == nullptr) return TheSettings;
  static const char* const kNames[] = {"read:", "write:", "close:"};
  for (int operation = 0; operation < kOperationCount; ++operation) {
    const size_t length = strlen(kNames[operation]);
    if (strncmp(fault, kNames[operation], length) != 0) continue;
    char* rest = nullptr;
    TheSettings.failOperation = operation;
    TheSettings.failAt = strtol(fault + length, &rest, 10);
    if (rest != nullptr && *rest == ':') snprintf(TheSettings.name, sizeof TheSettings.name, "/%s", rest + 1);
  }
  return TheSettings;
}

bool Counted(int descriptor, const Settings& settings) {
  if (descriptor <= STDERR_FILENO) return false;
  struct stat info;
  if (fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) return false;
  if (settings.name[0] == '\0') return true;
  char link[64];
  char path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", descriptor);
  const ssize_t length = readlink(link, path, sizeof path - 1);
  if (length < 0) return false;
  path[length] = '\0';
  const size_t nameLength = strlen(settings.name);
  return static_cast<size_t>(length) >= nameLength && strcmp(path + length - nameLength, settings.name) == 0;
}

// Counts the call; true when it is the one to fail.
bool ShouldFail(int operation, int descriptor) {
  const Settings& settings = CurrentSettings();
  if (!Counted(descriptor, settings)) return false;
  ++Counts[operation];
  return settings.failOperation == operation && Counts[operation] == settings.failAt;
}

template <typename Function>
Function Next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

__attribute__((destructor)) void WriteCounts() {
  const char* path = getenv("VOK_FAULT_COUNTS");
  if (path == nullptr) return;
  FILE* out = fopen(path, "w");
  if (out == nullptr) return;
  fprintf(out, "%ld %ld %ld\n", Counts[kRead], Counts[kWrite], Counts[kClose]);
  fclose(out);
}

}  // namespace

extern "C" ssize_t read(int descriptor, void* buffer, size_t count) {
  static const auto next = Next<ssize_t (*)(int, void*, size_t)>("read");
  if (ShouldFail(kRead, descriptor)) {
    errno = EIO;
    return -1;
  }
  return next(descriptor, buffer, count);
}

extern "C" ssize_t write(int descriptor, const void* buffer, size_t count) {
  static const auto next = Next<ssize_t (*)(int, const void*, size_t)>("write");
  if (ShouldFail(kWrite, descriptor)) {
    errno = EIO;
    return -1;
  }
  return next(descriptor, buffer, count);
}

extern "C" int close(int descriptor) {
  static const auto next = Next<int (*)(int)>("close");
  const bool fail = ShouldFail(kClose, descriptor);
  const int result = next(descriptor);
  if (fail) {
    errno = EIO;
    return -1;
  }
  return result;
}
