// A library that the fault-injection tests preload into a tool to make one call on a file
// fail, as a failing disk or a full one would, or to act at that call. Only calls on regular
// files from descriptor 3 on count; the console and the keys never fail.
//   VOK_FAULT=read:N[:NAME]    the Nth read() fails with EIO (nothing is read)
//   VOK_FAULT=write:N[:NAME]   the Nth write() fails with EIO (nothing is written)
//   VOK_FAULT=close:N[:NAME]   the Nth close() closes the file, then reports EIO
//   VOK_FAULT=fsync:N[:NAME]   the Nth fsync() fails with EIO
//   VOK_FAULT=rename:N[:NAME]  the Nth rename() of a regular file fails with EIO (renames
//                              count by the name they would give)
// With NAME only calls on a file named NAME, or on a partial file of NAME (NAME.*.vok-partial),
// count.
//   VOK_ACTION=signal:S        instead of failing, the chosen call raises signal S first
//   VOK_ACTION=pause:MS        instead of failing, the chosen call waits MS milliseconds first
//   VOK_FAULT_COUNTS=PATH      at exit, writes "reads writes closes fsyncs renames" to PATH

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

enum Operation { kRead, kWrite, kClose, kFsync, kRename, kOperationCount };
enum class Action { Fail, Signal, Pause };

struct Settings {
  bool parsed = false;
  int failOperation = -1;
  long failAt = 0;
  char name[256] = {};
  Action action = Action::Fail;
  long actionValue = 0;
};

Settings TheSettings;
long Counts[kOperationCount];

const Settings& CurrentSettings() {
  if (TheSettings.parsed) return TheSettings;
  TheSettings.parsed = true;
  const char* fault = getenv("VOK_FAULT");
  if (fault == nullptr) return TheSettings;
  static const char* const kNames[] = {"read:", "write:", "close:", "fsync:", "rename:"};
  for (int operation = 0; operation < kOperationCount; ++operation) {
    const size_t length = strlen(kNames[operation]);
    if (strncmp(fault, kNames[operation], length) != 0) continue;
    char* rest = nullptr;
    TheSettings.failOperation = operation;
    TheSettings.failAt = strtol(fault + length, &rest, 10);
    if (rest != nullptr && *rest == ':') snprintf(TheSettings.name, sizeof TheSettings.name, "%s", rest + 1);
  }
  const char* action = getenv("VOK_ACTION");
  if (action != nullptr && strncmp(action, "signal:", 7) == 0) {
    TheSettings.action = Action::Signal;
    TheSettings.actionValue = strtol(action + 7, nullptr, 10);
  } else if (action != nullptr && strncmp(action, "pause:", 6) == 0) {
    TheSettings.action = Action::Pause;
    TheSettings.actionValue = strtol(action + 6, nullptr, 10);
  }
  return TheSettings;
}

// True when the path's last part is the name or the name of one of its partial files.
bool PathNames(const char* path, const char* name) {
  const char* slash = strrchr(path, '/');
  const char* base = slash == nullptr ? path : slash + 1;
  if (strcmp(base, name) == 0) return true;
  static const char kSuffix[] = ".vok-partial";
  const size_t nameLength = strlen(name);
  const size_t baseLength = strlen(base);
  return baseLength > nameLength + sizeof kSuffix && strncmp(base, name, nameLength) == 0 &&
         base[nameLength] == '.' && strcmp(base + baseLength - (sizeof kSuffix - 1), kSuffix) == 0;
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
  return PathNames(path, settings.name);
}

// Counts the call; true when it is the one to fail. The other actions happen here and let
// the call go on.
bool ShouldFail(int operation, bool counted) {
  const Settings& settings = CurrentSettings();
  if (!counted) return false;
  ++Counts[operation];
  if (settings.failOperation != operation || Counts[operation] != settings.failAt) return false;
  if (settings.action == Action::Signal) {
    raise(static_cast<int>(settings.actionValue));
    return false;
  }
  if (settings.action == Action::Pause) {
    const timespec wait = {settings.actionValue / 1000, settings.actionValue % 1000 * 1000000};
    nanosleep(&wait, nullptr);
    return false;
  }
  return true;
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
  fprintf(out, "%ld %ld %ld %ld %ld\n", Counts[kRead], Counts[kWrite], Counts[kClose], Counts[kFsync],
          Counts[kRename]);
  fclose(out);
}

}  // namespace

extern "C" ssize_t read(int descriptor, void* buffer, size_t count) {
  static const auto next = Next<ssize_t (*)(int, void*, size_t)>("read");
  if (ShouldFail(kRead, Counted(descriptor, CurrentSettings()))) {
    errno = EIO;
    return -1;
  }
  return next(descriptor, buffer, count);
}

extern "C" ssize_t write(int descriptor, const void* buffer, size_t count) {
  static const auto next = Next<ssize_t (*)(int, const void*, size_t)>("write");
  if (ShouldFail(kWrite, Counted(descriptor, CurrentSettings()))) {
    errno = EIO;
    return -1;
  }
  return next(descriptor, buffer, count);
}

extern "C" int close(int descriptor) {
  static const auto next = Next<int (*)(int)>("close");
  const bool fail = ShouldFail(kClose, Counted(descriptor, CurrentSettings()));
  const int result = next(descriptor);
  if (fail) {
    errno = EIO;
    return -1;
  }
  return result;
}

extern "C" int fsync(int descriptor) {
  static const auto next = Next<int (*)(int)>("fsync");
  if (ShouldFail(kFsync, Counted(descriptor, CurrentSettings()))) {
    errno = EIO;
    return -1;
  }
  return next(descriptor);
}

extern "C" int rename(const char* from, const char* to) {
  static const auto next = Next<int (*)(const char*, const char*)>("rename");
  const Settings& settings = CurrentSettings();
  struct stat info;
  const bool counted = lstat(from, &info) == 0 && S_ISREG(info.st_mode) &&
                       (settings.name[0] == '\0' || PathNames(to, settings.name));
  if (ShouldFail(kRename, counted)) {
    errno = EIO;
    return -1;
  }
  return next(from, to);
}
