// A library the end-to-end tests preload into vok to give one file the unreadable sectors of a
// failing disk. A read of the file that touches a bad place fails as a whole with EIO, as a
// disk's does; a read of good places only succeeds. Other files read as they are.
//   VOK_BAD_SECTORS=INODE:OFFSET+LENGTH[,OFFSET+LENGTH...]  the bad places of the file INODE
//   VOK_BAD_SECTORS_DELAY_MS=MS                            each failing read takes MS first
//   VOK_BAD_SECTORS_HEALED=PATH                            a write over the whole of a bad place
//                                                          heals it, as a disk moves the sector
//                                                          elsewhere; PATH lists the healed ones
//                                                          for the runs that follow
//   VOK_FLAKY_SECTORS=INODE:OFFSET+LENGTH[,...]            reads of these places succeed, but
//                                                          give other bytes each time
//   VOK_BAD_SECTORS_LOG=PATH                               each failing read adds a line to PATH
//                                                          as it ends, for counting them
// The file is named by its inode, as the sectors belong to its data whatever name reads them:
// a copy that replaces it is sound, a name kept of it (a backup) is not.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

struct Place {
  long long offset;
  long long length;
};

// Room for the scattered lost sectors of the recovery chart (bench/recovery_runs.py), up to 5%
// of a 16 MiB file.
constexpr int kMostPlaces = 256;

struct Places {
  unsigned long long inode = 0;
  Place places[kMostPlaces] = {};
  int count = 0;
};

// Reads "NAME:OFF+LEN,OFF+LEN" into `out`; nothing when unset.
void Parse(const char* text, Places& out) {
  if (text == nullptr) return;
  const char* colon = strrchr(text, ':');
  if (colon == nullptr) return;
  out.inode = strtoull(text, nullptr, 10);
  const char* cursor = colon + 1;
  while (*cursor != '\0' && out.count < kMostPlaces) {
    char* end = nullptr;
    const long long offset = strtoll(cursor, &end, 10);
    if (*end != '+') return;
    const long long length = strtoll(end + 1, &end, 10);
    out.places[out.count++] = {offset, length};
    cursor = *end == ',' ? end + 1 : end;
    if (*end != ',' && *end != '\0') return;
  }
}

struct Settings {
  Places bad;
  Places flaky;
  long delayMs = 0;
  const char* healed = nullptr;
  const char* log = nullptr;
};

const Settings& TheSettings() {
  static const Settings settings = [] {
    Settings made;
    Parse(getenv("VOK_BAD_SECTORS"), made.bad);
    Parse(getenv("VOK_FLAKY_SECTORS"), made.flaky);
    if (const char* delay = getenv("VOK_BAD_SECTORS_DELAY_MS")) made.delayMs = strtol(delay, nullptr, 10);
    made.healed = getenv("VOK_BAD_SECTORS_HEALED");
    made.log = getenv("VOK_BAD_SECTORS_LOG");
    return made;
  }();
  return settings;
}

// True when the descriptor is the regular file `inode`.
bool Is(int descriptor, unsigned long long inode) {
  if (inode == 0 || descriptor <= STDERR_FILENO) return false;
  struct stat info;
  return fstat(descriptor, &info) == 0 && S_ISREG(info.st_mode) && info.st_ino == inode;
}

// Whether bad place `index` was healed by a write, in this run or an earlier one.
bool Healed(int index) {
  const char* path = TheSettings().healed;
  if (path == nullptr) return false;
  FILE* list = fopen(path, "r");
  if (list == nullptr) return false;
  int each = -1;
  bool found = false;
  while (!found && fscanf(list, "%d", &each) == 1) found = each == index;
  fclose(list);
  return found;
}

bool Touches(const Places& places, long long from, long long to, bool bad = false) {
  for (int i = 0; i < places.count; ++i) {
    if (places.places[i].offset < to && from < places.places[i].offset + places.places[i].length && !(bad && Healed(i)))
      return true;
  }
  return false;
}

template <typename Function>
Function Next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// Whether a read of `count` bytes at `at` of the file fails; waits as a disk does when it does.
bool FailsAt(int descriptor, long long at, size_t count) {
  const Settings& settings = TheSettings();
  if (!Is(descriptor, settings.bad.inode)) return false;
  struct stat info;
  fstat(descriptor, &info);
  const long long end = at + static_cast<long long>(count) < info.st_size ? at + static_cast<long long>(count) : info.st_size;
  if (!Touches(settings.bad, at, end, true)) return false;
  if (settings.delayMs > 0) {
    const timespec wait = {settings.delayMs / 1000, settings.delayMs % 1000 * 1000000};
    nanosleep(&wait, nullptr);
  }
  if (settings.log != nullptr) {
    if (FILE* log = fopen(settings.log, "a")) {
      fprintf(log, "%lld+%zu\n", at, count);
      fclose(log);
    }
  }
  return true;
}

// Changes the flaky places among the `got` bytes read at `at`, differently on every call.
void Garble(int descriptor, long long at, void* buffer, ssize_t got) {
  const Settings& settings = TheSettings();
  if (got <= 0 || !Is(descriptor, settings.flaky.inode)) return;
  static std::atomic<unsigned> calls{0};
  const unsigned call = ++calls;
  auto* bytes = static_cast<unsigned char*>(buffer);
  for (ssize_t i = 0; i < got; ++i) {
    if (Touches(settings.flaky, at + i, at + i + 1)) bytes[i] ^= static_cast<unsigned char>((call * 131 + static_cast<unsigned>(i) * 7) | 1);
  }
}

// Heals the bad places of the file that a write of `count` bytes at `at` covers whole (as far
// as they lie inside the file).
void HealUnder(int descriptor, long long at, size_t count) {
  const Settings& settings = TheSettings();
  if (settings.healed == nullptr || !Is(descriptor, settings.bad.inode)) return;
  struct stat info;
  fstat(descriptor, &info);
  const long long end = at + static_cast<long long>(count);
  for (int i = 0; i < settings.bad.count; ++i) {
    const Place& place = settings.bad.places[i];
    const long long placeEnd = place.offset + place.length < info.st_size ? place.offset + place.length : info.st_size;
    if (at > place.offset || end < placeEnd || Healed(i)) continue;
    FILE* list = fopen(settings.healed, "a");
    if (list == nullptr) continue;
    fprintf(list, "%d\n", i);
    fclose(list);
  }
}

}  // namespace

extern "C" ssize_t write(int descriptor, const void* buffer, size_t count) {
  static const auto next = Next<ssize_t (*)(int, const void*, size_t)>("write");
  const long long at = lseek(descriptor, 0, SEEK_CUR);
  const ssize_t written = next(descriptor, buffer, count);
  if (at >= 0 && written > 0) HealUnder(descriptor, at, static_cast<size_t>(written));
  return written;
}

// The C++ library writes a buffer and what follows it in one writev.
extern "C" ssize_t writev(int descriptor, const iovec* pieces, int count) {
  static const auto next = Next<ssize_t (*)(int, const iovec*, int)>("writev");
  const long long at = lseek(descriptor, 0, SEEK_CUR);
  const ssize_t written = next(descriptor, pieces, count);
  if (at >= 0 && written > 0) HealUnder(descriptor, at, static_cast<size_t>(written));
  return written;
}

extern "C" ssize_t pwrite(int descriptor, const void* buffer, size_t count, off_t at) {
  static const auto next = Next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  const ssize_t written = next(descriptor, buffer, count, at);
  if (written > 0) HealUnder(descriptor, at, static_cast<size_t>(written));
  return written;
}

extern "C" ssize_t pwrite64(int descriptor, const void* buffer, size_t count, off_t at) {
  return pwrite(descriptor, buffer, count, at);
}

extern "C" ssize_t read(int descriptor, void* buffer, size_t count) {
  static const auto next = Next<ssize_t (*)(int, void*, size_t)>("read");
  const long long at = lseek(descriptor, 0, SEEK_CUR);
  if (at >= 0 && FailsAt(descriptor, at, count)) {
    errno = EIO;
    return -1;
  }
  const ssize_t got = next(descriptor, buffer, count);
  if (at >= 0) Garble(descriptor, at, buffer, got);
  return got;
}

extern "C" ssize_t pread(int descriptor, void* buffer, size_t count, off_t at) {
  static const auto next = Next<ssize_t (*)(int, void*, size_t, off_t)>("pread");
  if (FailsAt(descriptor, at, count)) {
    errno = EIO;
    return -1;
  }
  const ssize_t got = next(descriptor, buffer, count, at);
  Garble(descriptor, at, buffer, got);
  return got;
}

extern "C" ssize_t pread64(int descriptor, void* buffer, size_t count, off_t at) { return pread(descriptor, buffer, count, at); }
