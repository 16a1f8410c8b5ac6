#pragma once
// The parity file of one range, as the store keeps it beside the range's Vok file. All numbers
// are little-endian.
//
//   header, 64 bytes:
//      0  8  "VOKPAR1\n"
//      8  4  format version, 1
//     12  4  piece size
//     16  8  range length
//     24  4  stripes S
//     28  4  data pieces per stripe k
//     32  4  parity pieces per stripe m
//     36  4  redundancy asked, in hundredths of a percent
//     40 16  VELK128 digest of the range's content the parity was computed from
//     56  4  zero
//     60  4  CRC-32C of bytes 0..59
//   checksums of the data pieces: one CRC-32C per piece (the last piece padded with zeros to
//      the piece size), in groups of 1024, each group followed by the CRC-32C of its entries
//   parity records, S x m of them, stripe after stripe: the piece, then its CRC-32C
//
// CRC-32C is Castagnoli's CRC as iSCSI uses it (initial value and final XOR all ones).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "parity/layout.h"

namespace parity {

inline constexpr size_t kHeaderSize = 64;
inline constexpr uint32_t kChecksumGroup = 1024;

// What the header of a parity file says.
struct ParityHeader {
  Layout layout;
  uint8_t contentDigest[16] = {};
};

// CRC-32C of `length` bytes, going on from `crc` (0 to start).
uint32_t Crc32c(const uint8_t* bytes, size_t length, uint32_t crc = 0);

// The checksum of a data piece of `length` bytes, padded with zeros to `pieceSize`.
uint32_t PieceChecksum(const uint8_t* piece, size_t length, uint32_t pieceSize);

// Where the checksum table starts, how long it is, where the parity records start, and the
// size of the whole file.
int64_t ChecksumTableBytes(int64_t dataPieces);
int64_t ParityRecordsOffset(const Layout& layout);
int64_t ParityRecordSize(const Layout& layout);
int64_t ParityFileSize(const Layout& layout);

// The 64 header bytes.
std::vector<uint8_t> EncodeHeader(const ParityHeader& header);

// The header in `bytes`; false when it is not one this version writes, fails its checksum, or
// describes a cut that PlanLayout would not make.
bool DecodeHeader(const uint8_t* bytes, size_t size, ParityHeader& header);

// The checksum table of `sums`.
std::vector<uint8_t> EncodeChecksumTable(const std::vector<uint32_t>& sums);

// The entries of a checksum table of `dataPieces` pieces; an entry of a group that fails its
// own checksum is marked unknown.
void DecodeChecksumTable(const uint8_t* bytes, int64_t dataPieces, std::vector<uint32_t>& sums,
                         std::vector<bool>& known);

}  // namespace parity
