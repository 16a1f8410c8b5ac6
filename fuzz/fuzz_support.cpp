#include "fuzz/fuzz_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/core/little_endian.h"
#include "engine/memory_files.h"
#include "engine/mode12/container12.h"
#include "engine/mode12/velk128.h"
#include "engine/mode12/weftgrid12.h"
#include "engine/mode6/container6.h"
#include "engine/mode6/crc32_variants.h"
#include "engine/mode6/weftgrid6.h"

namespace {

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

// The size of HostFile the header of `data` asks for, cut to what keeps a run short.
int64_t HostFileSizeFor(const VokFileLayout& layout, const uint8_t* data, size_t size) {
  if (size < layout.hostFileSizeOffset + 4) return 1000;
  const auto stored = static_cast<int32_t>(Get32(data + layout.hostFileSizeOffset));
  return std::clamp<int64_t>(stored, 1, layout.largestHostFile);
}

// The seed HostFile with one byte changed: a damage any sound Vok file repairs, and one
// that makes a verification read every chunk record.
const std::vector<uint8_t>& DamagedSeedHostFile(int64_t size) {
  static std::vector<uint8_t> damaged;
  damaged = SeedHostFile(size);
  damaged[damaged.size() / 2] ^= 0x5A;
  return damaged;
}

// True when `data` is the Vok file the engine builds for the seed HostFile `host`, as the seed
// script built it: byte for byte, but for the HostFile time a Mode-6 file records and the
// check value that covers it. Such a file must verify and repair the seed HostFile. Passing
// its own check proves nothing here: the fuzzer learns to write a matching check value.
bool IsSoundVokFileOf(const VokFileLayout& layout, const std::vector<uint8_t>& host, const uint8_t* data, size_t size,
                      const engine::RunOutcome& outcome) {
  if (!outcome.vokFileIntact) return false;
  static std::vector<uint8_t> builtFor;
  static std::vector<uint8_t> builtBytes;
  static bool builtAny = false;
  if (builtFor != host) {
    engine::MemorySource source("host.bin", host);
    engine::MemorySink vokFile;
    const engine::RunOutcome built = engine::Build({layout.mode, &source, &vokFile, "host.bin"}, {});
    // A HostFile of a few bytes is too small for a Vok file: none can be sound for it.
    Require(built.verdict == engine::Verdict::Built || built.error == engine::ErrorKind::TooSmall,
            "the seed HostFile can be protected unless it is too small");
    builtFor = host;
    builtAny = built.verdict == engine::Verdict::Built;
    builtBytes = builtAny ? vokFile.bytes() : std::vector<uint8_t>{};
  }
  if (!builtAny || size != builtBytes.size()) return false;
  if (layout.mode == engine::Mode::Mode12) return std::memcmp(data, builtBytes.data(), size) == 0;
  constexpr size_t kTimeOffset6 = 24;
  constexpr size_t kTimeSize6 = 4;
  constexpr size_t kCheckSize6 = 4;
  return std::memcmp(data, builtBytes.data(), kTimeOffset6) == 0 &&
         std::memcmp(data + kTimeOffset6 + kTimeSize6, builtBytes.data() + kTimeOffset6 + kTimeSize6,
                     size - kTimeOffset6 - kTimeSize6 - kCheckSize6) == 0;
}

// The checks every outcome passes, whatever the run.
void RequireSaneOutcome(const VokFileLayout& layout, const uint8_t* data, size_t size, const engine::RunOutcome& outcome) {
  Require(outcome.ended == (outcome.verdict == engine::Verdict::Failed), "a run fails exactly when it ends early");
  Require(outcome.ended == (outcome.error != engine::ErrorKind::None), "an early end says why");
  Require(outcome.ended == (outcome.exitCode == 1), "exit code 1 exactly for an early end");
  Require(outcome.blocksFound >= 0 && outcome.blocksLeft >= 0 && outcome.blocksLeft <= outcome.blocksFound,
          "no more blocks left than found");
  const bool passes = layout.passesOwnCheck(data, size);
  Require(!outcome.vokFileIntact || passes, "a Vok file is found intact only when its bytes pass its check");
  // A run that completed has checked the Vok file.
  Require(outcome.ended || outcome.vokFileIntact == passes, "a completed run judged the Vok file by its bytes");
}

// Whether the stored digest at offset 44 is that of every other byte of the file.
bool PassesOwnCheck12(const uint8_t* data, size_t size) {
  if (size < engine::kNameFieldOffset12) return false;
  Velk128Context context;
  Velk128Init(context);
  Velk128Update(context, data, static_cast<int32_t>(engine::kHeaderSize12));
  Velk128Update(context, data + engine::kNameFieldOffset12, static_cast<int32_t>(size - engine::kNameFieldOffset12));
  uint8_t digest[16];
  Velk128Final(context, digest);
  return std::memcmp(digest, data + engine::kVokDigestOffset12, 16) == 0;
}

// Whether the last 4 bytes are the CRC32 of the ones before them.
bool PassesOwnCheck6(const uint8_t* data, size_t size) {
  return size >= 4 && Crc32UpdatePortable(0, data, size - 4) == Get32(data + size - 4);
}

bool HeaderFits12(const uint8_t* data, size_t size, int64_t hostFileSize) {
  return size >= engine::kHeaderSize12 && static_cast<int32_t>(Get32(data + 24)) == hostFileSize &&
         Get32(data + 12) == engine::ChunkCountFor12(hostFileSize);
}

bool HeaderFits6(const uint8_t* data, size_t size, int64_t hostFileSize) {
  return size >= 42 && static_cast<int32_t>(Get32(data + 20)) == hostFileSize &&
         Get16(data + 40) == engine::ChunkCountFor6(hostFileSize);
}

}  // namespace

const VokFileLayout kLayout12 = {engine::Mode::Mode12, 24, 4 * int64_t{kChunkSize12}, PassesOwnCheck12, HeaderFits12};
const VokFileLayout kLayout6 = {engine::Mode::Mode6, 20, 4 * int64_t{kChunkSize6}, PassesOwnCheck6, HeaderFits6};

void EnterScratchFolder() {
  std::snprintf(ScratchFolder, sizeof ScratchFolder, "%s/vok-fuzz-XXXXXX",
                access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
  if (mkdtemp(ScratchFolder) == nullptr || chdir(ScratchFolder) != 0) {
    std::perror("vok fuzz scratch folder");
    std::abort();
  }
  std::atexit(RemoveScratchFolder);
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

const std::vector<uint8_t>& SeedHostFile(int64_t size) {
  static std::vector<uint8_t> host;
  if (static_cast<int64_t>(host.size()) == size) return host;
  host.assign(static_cast<size_t>(size), 0);
  for (size_t i = 0; i < kSeedTextSize && i < host.size(); ++i) {
    host[i] = static_cast<uint8_t>(kSeedLine[i % (sizeof kSeedLine - 1)]);
  }
  return host;
}

void Require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "vok fuzz: expected: %s\n", what);
  std::abort();
}

void FuzzVerify(const VokFileLayout& layout, const uint8_t* data, size_t size) {
  const std::vector<uint8_t> vokBytes(data, data + size);
  engine::MemorySource vokFile("in.vok", vokBytes);
  const int64_t hostFileSize = HostFileSizeFor(layout, data, size);

  const std::vector<uint8_t>& intact = SeedHostFile(hostFileSize);
  engine::MemorySource intactHost("host.bin", intact);
  const engine::RunOutcome first = engine::Verify({layout.mode, &intactHost, &vokFile, nullptr}, {});
  RequireSaneOutcome(layout, data, size, first);
  Require(first.ended || first.exitCode != 2 || !first.hostFileMatched, "a matching HostFile needs no repair");
  const bool sound = IsSoundVokFileOf(layout, intact, data, size, first);
  Require(!sound || first.exitCode == 0, "a sound Vok file finds its HostFile intact");

  const std::vector<uint8_t>& damaged = DamagedSeedHostFile(hostFileSize);
  engine::MemorySource damagedHost("host.bin", damaged);
  const engine::RunOutcome second = engine::Verify({layout.mode, &damagedHost, &vokFile, nullptr}, {});
  RequireSaneOutcome(layout, data, size, second);
  Require(!sound || (second.exitCode == 2 && second.blocksFound == 1 && second.blocksLeft == 0),
          "a sound Vok file repairs one damaged byte");
}

void FuzzRepair(const VokFileLayout& layout, const uint8_t* data, size_t size) {
  const std::vector<uint8_t> vokBytes(data, data + size);
  engine::MemorySource vokFile("in.vok", vokBytes);
  const int64_t hostFileSize = HostFileSizeFor(layout, data, size);
  const std::vector<uint8_t>& damaged = DamagedSeedHostFile(hostFileSize);
  engine::MemorySource host("host.bin", damaged);
  engine::MemorySink output;
  const engine::RunOutcome outcome = engine::Repair({layout.mode, &host, &vokFile, &output}, {});
  RequireSaneOutcome(layout, data, size, outcome);
  Require(outcome.exitCode == 0 || outcome.exitCode == 1, "a repair ends with exit code 0 or 1");
  Require(!outcome.ended || !output.committed(), "a run ending early leaves no FixedFile");
  if (outcome.ended) return;
  Require(output.committed(), "a completed repair leaves its FixedFile");
  Require(!layout.headerFits(data, size, hostFileSize) || static_cast<int64_t>(output.bytes().size()) == hostFileSize,
          "the FixedFile has the HostFile's size");
  if (IsSoundVokFileOf(layout, SeedHostFile(hostFileSize), data, size, outcome)) {
    Require(outcome.verdict == engine::Verdict::Repaired && output.bytes() == SeedHostFile(hostFileSize),
            "a sound Vok file repairs one damaged byte");
  }
}
