/*
 * Encodes and decodes the header and checksum table of a parity file, and computes where its parts
 * lie. The layout drives all of it: a reader needs the header decoded first, because the piece
 * count taken from it sizes the table and places the parity records. Damage is contained by
 * separate CRCs: a bad header rejects the file, while a bad table group loses only its own
 * entries. The functions share no state.
 */
#include "parity/parity_file.h"

#include <isa-l/crc.h>

#include <cstring>

#include "engine/core/little_endian.h"

namespace parity {

namespace {

constexpr char kMagic[8] = {'V', 'O', 'K', 'P', 'A', 'R', '1', '\n'};
constexpr uint32_t kVersion = 1;

}  // namespace

uint32_t Crc32c(const uint8_t* bytes, size_t length, uint32_t crc) {
  // ISA-L keeps the register inverted between calls; the convention here is the finished value.
  crc = ~crc;
  while (length > 0) {
    // crc32_iscsi takes its length as an int, so longer input goes in steps of at most 2^30 bytes,
    // each continuing from the last register.
    const size_t step = length < (size_t{1} << 30) ? length : (size_t{1} << 30);
    crc = crc32_iscsi(const_cast<uint8_t*>(bytes), static_cast<int>(step), crc);
    bytes += step;
    length -= step;
  }
  return ~crc;
}

uint32_t PieceChecksum(const uint8_t* piece, size_t length, uint32_t pieceSize) {
  uint32_t crc = Crc32c(piece, length);
  // The encoder's parity also counts the missing tail as zeros, so a rebuilt last piece can be
  // checked at full size.
  if (length < pieceSize) {
    static constexpr uint8_t kZeros[kPieceSize] = {};
    crc = Crc32c(kZeros, pieceSize - length, crc);
  }
  return crc;
}

int64_t ChecksumTableBytes(int64_t dataPieces) {
  // A partly filled last group still has its own CRC: 1025 pieces make 2 groups, hence 4 * 1027 =
  // 4108 bytes.
  const int64_t groups = (dataPieces + kChecksumGroup - 1) / kChecksumGroup;
  return 4 * (dataPieces + groups);
}

int64_t ParityRecordsOffset(const Layout& layout) {
  return int64_t{kHeaderSize} + ChecksumTableBytes(layout.DataPieces());
}

int64_t ParityRecordSize(const Layout& layout) { return int64_t{layout.pieceSize} + 4; }

// For 262144 bytes at redundancy 300, 64 pieces and 3 parity pieces give 64 + 260 + 3 * 4100 =
// 12624 bytes.
int64_t ParityFileSize(const Layout& layout) {
  return ParityRecordsOffset(layout) + layout.ParityPieces() * ParityRecordSize(layout);
}

std::vector<uint8_t> EncodeHeader(const ParityHeader& header) {
  std::vector<uint8_t> bytes(kHeaderSize, 0);
  const Layout& layout = header.layout;
  std::memcpy(bytes.data(), kMagic, sizeof kMagic);
  Put32(bytes.data() + 8, kVersion);
  Put32(bytes.data() + 12, layout.pieceSize);
  Put64(bytes.data() + 16, static_cast<uint64_t>(layout.rangeLength));
  Put32(bytes.data() + 24, layout.stripes);
  Put32(bytes.data() + 28, layout.dataPerStripe);
  Put32(bytes.data() + 32, layout.parityPerStripe);
  Put32(bytes.data() + 36, layout.redundancy);
  std::memcpy(bytes.data() + 40, header.contentDigest, 16);
  // Comes last because it covers all fields before it, including the zeros left at 56..59.
  Put32(bytes.data() + 60, Crc32c(bytes.data(), 60));
  return bytes;
}

bool DecodeHeader(const uint8_t* bytes, size_t size, ParityHeader& header) {
  if (size < kHeaderSize || std::memcmp(bytes, kMagic, sizeof kMagic) != 0 || Get32(bytes + 8) != kVersion ||
      Get32(bytes + 60) != Crc32c(bytes, 60)) {
    return false;
  }
  const uint64_t length = Get64(bytes + 16);
  // The bound also keeps the signed cast and PlanLayout's product of length and redundancy from
  // overflowing.
  if (Get32(bytes + 12) != kPieceSize || length > (uint64_t{1} << 40)) return false;
  // A header is believed only where it is the cut this version makes of its length: nothing
  // read from the store sizes a buffer unchecked.
  const auto planned = PlanLayout(static_cast<int64_t>(length), Get32(bytes + 36));
  if (!planned || planned->stripes != Get32(bytes + 24) || planned->dataPerStripe != Get32(bytes + 28) ||
      planned->parityPerStripe != Get32(bytes + 32)) {
    return false;
  }
  header.layout = *planned;
  std::memcpy(header.contentDigest, bytes + 40, 16);
  return true;
}

std::vector<uint8_t> EncodeChecksumTable(const std::vector<uint32_t>& sums) {
  std::vector<uint8_t> bytes(static_cast<size_t>(ChecksumTableBytes(static_cast<int64_t>(sums.size()))));
  uint8_t* out = bytes.data();
  for (size_t start = 0; start < sums.size(); start += kChecksumGroup) {
    const size_t count = std::min<size_t>(kChecksumGroup, sums.size() - start);
    uint8_t* group = out;
    for (size_t i = 0; i < count; ++i, out += 4) Put32(out, sums[start + i]);
    Put32(out, Crc32c(group, 4 * count));
    out += 4;
  }
  return bytes;
}

void DecodeChecksumTable(const uint8_t* bytes, int64_t dataPieces, std::vector<uint32_t>& sums,
                         std::vector<bool>& known) {
  const auto pieces = static_cast<size_t>(dataPieces);
  sums.assign(pieces, 0);
  known.assign(pieces, false);
  for (size_t start = 0; start < pieces; start += kChecksumGroup) {
    const size_t count = std::min<size_t>(kChecksumGroup, pieces - start);
    // `bytes` must hold the whole table, as no size is checked here.
    const bool sound = Get32(bytes + 4 * count) == Crc32c(bytes, 4 * count);
    for (size_t i = 0; i < count; ++i) {
      // Entries of a failed group are still copied, so `known` must be consulted before a sum is
      // used.
      sums[start + i] = Get32(bytes + 4 * i);
      known[start + i] = sound;
    }
    bytes += 4 * (count + 1);
  }
}

}  // namespace parity
