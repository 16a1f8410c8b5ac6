// A library that the race tests preload into vok to plant a name for the moment of vok's open of
// a file, as another user of the tree may: the first open of a name NAME for which
// $VOK_SWAP_FROM/NAME exists finds that at $VOK_SWAP_TO/NAME, and the file that was there is
// back right after the open.

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>

namespace {

// The paths of the planted name's three places; false when `path` is no name to plant at.
bool PlacesOf(const char* path, char (&planted)[4096], char (&target)[4096], char (&kept)[4096]) {
  const char* from = getenv("VOK_SWAP_FROM");
  const char* to = getenv("VOK_SWAP_TO");
  if (from == nullptr || to == nullptr || path == nullptr) return false;
  const char* slash = strrchr(path, '/');
  const char* name = slash == nullptr ? path : slash + 1;
  struct stat info;
  return snprintf(planted, sizeof planted, "%s/%s", from, name) < static_cast<int>(sizeof planted) &&
         lstat(planted, &info) == 0 &&
         snprintf(target, sizeof target, "%s/%s", to, name) < static_cast<int>(sizeof target) &&
         snprintf(kept, sizeof kept, "%s/%s.kept", from, name) < static_cast<int>(sizeof kept);
}

// Opens through `open` with the planted name at $VOK_SWAP_TO/NAME, and puts the file that was
// there back at once, so that the name looks as it did before and after; once per name, the
// planted one being left as $VOK_SWAP_FROM/NAME.done.
template <typename Open>
int OpenWithNamePlanted(const char* path, Open open) {
  char planted[4096];
  char target[4096];
  char kept[4096];
  if (!PlacesOf(path, planted, target, kept) || rename(target, kept) != 0) return open();
  rename(planted, target);
  const int result = open();
  const int reason = errno;
  char done[4200];
  snprintf(done, sizeof done, "%s.done", planted);
  rename(target, done);
  rename(kept, target);
  errno = reason;
  return result;
}

template <typename Real>
Real Next(const char* name) {
  return reinterpret_cast<Real>(dlsym(RTLD_NEXT, name));
}

mode_t ModeOf(int flags, va_list arguments) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = ModeOf(flags, arguments);
  va_end(arguments);
  return OpenWithNamePlanted(path, [&] { return Next<int (*)(const char*, int, ...)>("open")(path, flags, mode); });
}

int open64(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = ModeOf(flags, arguments);
  va_end(arguments);
  return OpenWithNamePlanted(path, [&] { return Next<int (*)(const char*, int, ...)>("open64")(path, flags, mode); });
}

int openat(int folder, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = ModeOf(flags, arguments);
  va_end(arguments);
  return OpenWithNamePlanted(path, [&] { return Next<int (*)(int, const char*, int, ...)>("openat")(folder, path, flags, mode); });
}

int openat64(int folder, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = ModeOf(flags, arguments);
  va_end(arguments);
  return OpenWithNamePlanted(path, [&] { return Next<int (*)(int, const char*, int, ...)>("openat64")(folder, path, flags, mode); });
}

// What calls of open and openat become where the flags are not known at compile time and the
// C library checks them (_FORTIFY_SOURCE).
int __open_2(const char* path, int flags) {
  return OpenWithNamePlanted(path, [&] { return Next<int (*)(const char*, int)>("__open_2")(path, flags); });
}

int __openat_2(int folder, const char* path, int flags) {
  return OpenWithNamePlanted(path,
                             [&] { return Next<int (*)(int, const char*, int)>("__openat_2")(folder, path, flags); });
}

// vok opens a path below a held folder in one lookup with openat2, which the C library reaches
// only through syscall().
long syscall(long number, ...) {
  va_list arguments;
  va_start(arguments, number);
  long argument[5];
  for (long& each : argument) each = va_arg(arguments, long);
  va_end(arguments);
  const auto real = Next<long (*)(long, ...)>("syscall");
  const auto call = [&] { return real(number, argument[0], argument[1], argument[2], argument[3], argument[4]); };
  if (number != SYS_openat2) return call();
  return OpenWithNamePlanted(reinterpret_cast<const char*>(argument[1]), [&] { return static_cast<int>(call()); });
}

}  // extern "C"
