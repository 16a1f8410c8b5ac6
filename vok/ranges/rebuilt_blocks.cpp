/*
 * Stores rebuilt blocks as a plain run of records, each a 12-byte head followed by its bytes, with
 * no count or end mark. The reader therefore relies on the file ending exactly between two
 * records.
 */
#include "vok/ranges/rebuilt_blocks.h"

#include <cstdint>
#include <fstream>

#include "vok/file_ops.h"

bool ReadRebuiltBlocks(const std::string& path, std::vector<RebuiltBlock>& blocks) {
  std::ifstream file = OpenForReading(path);
  if (!file) return false;
  blocks.clear();
  for (;;) {
    unsigned char head[12];
    // Ending with no byte of a new head read is the one success; a head cut after 1 to 11 bytes
    // gives false.
    if (!file.read(reinterpret_cast<char*>(head), sizeof head)) return file.gcount() == 0 && file.eof();
    RebuiltBlock block;
    uint64_t offset = 0;
    uint32_t length = 0;
    // Starts at the highest byte: 00 10 followed by six zeros gives 0x1000, or 4096.
    for (int i = 7; i >= 0; --i) offset = offset << 8 | head[i];
    for (int i = 11; i >= 8; --i) length = length << 8 | head[i];
    // A block is never larger than a chunk of the tools; anything else is not such a file.
    if (offset > static_cast<uint64_t>(INT64_MAX) || length > (1u << 24)) return false;
    block.offset = static_cast<int64_t>(offset);
    // The limit above caps this allocation at 16 MiB, whatever length a broken head claims.
    block.bytes.resize(length);
    if (!file.read(block.bytes.data(), length)) return false;
    blocks.push_back(std::move(block));
  }
}

bool WriteRebuiltBlocks(const std::string& path, const std::vector<RebuiltBlock>& blocks) {
  std::ofstream file = OpenForWriting(path);
  for (const auto& block : blocks) {
    unsigned char head[12];
    const auto offset = static_cast<uint64_t>(block.offset);
    const auto length = static_cast<uint32_t>(block.bytes.size());
    for (int i = 0; i < 8; ++i) head[i] = static_cast<unsigned char>(offset >> (8 * i));
    for (int i = 0; i < 4; ++i) head[8 + i] = static_cast<unsigned char>(length >> (8 * i));
    file.write(reinterpret_cast<const char*>(head), sizeof head);
    file.write(block.bytes.data(), static_cast<std::streamsize>(block.bytes.size()));
  }
  // Closing flushes buffered bytes, so a late write error still shows in the result.
  file.close();
  return static_cast<bool>(file);
}
