#include "fuzz/fuzz_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/core/chunk_repair.h"
#include "tools/console.h"
#include "engine/core/files.h"
#include "engine/core/little_endian.h"

namespace {

int64_t SeedHostSize = -1;
char ScratchFolder[64];

// Empties and removes the scratch folder when the campaign ends.
void RemoveScratchFolder() {
  DIR* folder = opendir(ScratchFolder);
  if (folder == nullptr) return;
  while (const dirent* entry = readdir(folder)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    char path[sizeof ScratchFolder + 256];
    std::snprintf(path, sizeof path, "%s/%s", ScratchFolder, entry->d_name);
    unlink(path);
  }
  closedir(folder);
  rmdir(ScratchFolder);
}

// The seed script builds its HostFiles the same way: `yes` of this line, cut to 200 bytes,
// extended with zeros.
constexpr char kSeedLine[] = "abcdefghijklmnopqrstuvwxyz0123456789\n";
constexpr size_t kSeedTextSize = 200;

}  // namespace

void EnterScratchFolder() {
  std::snprintf(ScratchFolder, sizeof ScratchFolder, "%s/vok-fuzz-XXXXXX",
                access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
  if (mkdtemp(ScratchFolder) == nullptr || chdir(ScratchFolder) != 0) {
    std::perror("vok fuzz scratch folder");
    std::abort();
  }
  std::atexit(RemoveScratchFolder);
  const int null = open("/dev/null", O_WRONLY);
  if (null >= 0) dup2(null, STDOUT_FILENO);
  if (null > STDOUT_FILENO) close(null);
  std::fprintf(stderr, "vok fuzz: scratch folder %s\n", ScratchFolder);
}

void StoreFile(const char* name, const uint8_t* bytes, size_t count) {
  const int file = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  Require(file >= 0, "scratch file can be created");
  size_t done = 0;
  while (done < count) {
    const ssize_t written = write(file, bytes + done, count - done);
    Require(written > 0, "scratch file takes the input");
    done += static_cast<size_t>(written);
  }
  close(file);
}

bool FileExists(const char* name) { return access(name, F_OK) == 0; }

int64_t FileSizeOf(const char* name) {
  struct stat info;
  return stat(name, &info) == 0 ? info.st_size : -1;
}

void EnsureSeedHostFile(const char* name, int64_t size) {
  if (size == SeedHostSize && FileSizeOf(name) == size) return;
  uint8_t text[kSeedTextSize];
  for (size_t i = 0; i < kSeedTextSize; ++i) text[i] = static_cast<uint8_t>(kSeedLine[i % (sizeof kSeedLine - 1)]);
  StoreFile(name, text, static_cast<size_t>(size < static_cast<int64_t>(kSeedTextSize) ? size : kSeedTextSize));
  Require(truncate(name, size) == 0, "HostFile can be extended");
  SeedHostSize = size;
}

void ResetRunState() {
  // Text a run left in the console buffer would otherwise open the next run's output. The
  // record read-ahead needs nothing: every header read starts it afresh.
  FlushConsole();
  ResetFileLayer();
  RemainingErrors = false;
}

void Require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "vok fuzz: expected: %s\n", what);
  std::abort();
}

void FuzzWholeRepair(const RepairTarget& target, const uint8_t* data, size_t size) {
  ResetRunState();
  // The last chunk's buffer keeps what it held beyond a short read; start every run alike.
  std::memset(target.chunkBuffer, 0, target.chunkBufferSize);
  int64_t hostFileSize = 1000;
  if (size >= target.hostFileSizeOffset + 4) {
    const auto stored = static_cast<int32_t>(Get32(data + target.hostFileSizeOffset));
    hostFileSize = std::clamp<int64_t>(stored, 1, target.largestHostFile);
  }
  EnsureSeedHostFile("host.bin", hostFileSize);
  StoreFile("in.vok", data, size);
  unlink("out.fix");

  char* arguments[] = {const_cast<char*>(target.toolName), const_cast<char*>("R"), const_cast<char*>("host.bin"),
                       const_cast<char*>("in.vok"), const_cast<char*>("out.fix"), nullptr};
  const int exitCode = RunToEnd([&] { target.toolMain(5, arguments); });
  Require(exitCode == 0 || exitCode == 1, "the run ends with exit code 0 or 1");
  Require(exitCode == 0 || !FileExists("out.fix"), "a run ending in an error leaves no FixedFile");
  Require(FileSizeOf("host.bin") == hostFileSize && FileSizeOf("in.vok") == static_cast<int64_t>(size),
          "the inputs keep their sizes");
}
