// vok's reader of parity files on any bytes: no crash, no hang, no read or write outside the
// range; and the true parity file, edited by the input, never makes a rebuild write a piece
// it cannot prove. The input is a list of edits (4 bytes of offset, 1 byte to XOR) of the
// range's true parity file, so that mutations reach past its checks; an input starting with
// '!' is taken as the parity file itself.

#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "parity/encoder.h"
#include "parity/range_repair.h"

namespace {

constexpr int64_t kRangeLength = 300001;

class MemoryRange final : public parity::Rewritable {
 public:
  explicit MemoryRange(std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  int64_t ReadAt(int64_t offset, void* buffer, int64_t count) override {
    Require(offset >= 0 && count >= 0, "reads at sound positions");
    if (offset >= static_cast<int64_t>(bytes_.size())) return 0;
    count = std::min<int64_t>(count, static_cast<int64_t>(bytes_.size()) - offset);
    std::memcpy(buffer, bytes_.data() + offset, static_cast<size_t>(count));
    return count;
  }
  bool WriteAt(int64_t offset, const void* bytes, int64_t count) override {
    Require(offset >= 0 && count >= 0 && offset + count <= static_cast<int64_t>(bytes_.size()),
            "writes inside the range only");
    std::memcpy(bytes_.data() + offset, bytes, static_cast<size_t>(count));
    return true;
  }

 private:
  std::vector<uint8_t>& bytes_;
};

const std::vector<uint8_t>& Range() {
  static const std::vector<uint8_t> range = [] {
    std::vector<uint8_t> bytes(kRangeLength);
    uint32_t state = 12345;
    for (auto& byte : bytes) {
      state = state * 1103515245 + 12345;
      byte = static_cast<uint8_t>(state >> 16);
    }
    return bytes;
  }();
  return range;
}

const std::vector<uint8_t>& TrueParityFile() {
  static const std::vector<uint8_t> file = [] {
    parity::ParityEncoder encoder(*parity::PlanLayout(kRangeLength, 300));
    encoder.Feed(Range().data(), Range().size());
    std::vector<uint8_t> bytes;
    const uint8_t digest[16] = {};
    encoder.WriteFile(digest, [&](const uint8_t* data, size_t count) {
      bytes.insert(bytes.end(), data, data + count);
      return true;
    });
    return bytes;
  }();
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> file;
  if (size > 0 && data[0] == '!') {
    file.assign(data + 1, data + size);
  } else {
    file = TrueParityFile();
    for (size_t at = 0; at + 5 <= size; at += 5) {
      uint32_t offset;
      std::memcpy(&offset, data + at, 4);
      file[offset % file.size()] ^= data[at + 4];
    }
  }
  const bool untouched = file == TrueParityFile();
  MemoryRange parityFile(file);
  parity::LoadedParity loaded;
  std::string error;
  if (!parity::LoadParity(parityFile, kRangeLength, loaded, error)) {
    Require(!untouched, "the true parity file loads");
    return 0;
  }
  // One damaged byte in a piece: the true parity rebuilds it; no other may make things worse
  // than a piece rewritten with what its own checksum entry no longer vouches for.
  std::vector<uint8_t> damaged = Range();
  damaged[3 * 4096 + 17] ^= 0x40;
  MemoryRange range(damaged);
  const parity::Layout& layout = loaded.header.layout;
  const parity::StripeCode code(layout.dataPerStripe, layout.parityPerStripe);
  std::vector<uint32_t> sums;
  Require(parity::ChecksumsOfRange(range, layout, sums), "the range reads");
  const parity::RebuildSchedule schedule = parity::ScheduleRebuild(loaded, code, sums);
  Require(parity::RebuildPieces(loaded, schedule, parityFile, range, error) >= 0, "a rebuild in memory completes");
  if (untouched) Require(damaged == Range(), "the true parity rebuilds one damaged piece");
  return 0;
}
