#pragma once
// The blocks that an in-place repair of a range rebuilt, as its job hands them to the command
// that writes them into the file.

#include <cstdint>
#include <string>
#include <vector>

// A block that an in-place repair rebuilt, as RepairInPlace writes them one after another:
// the offset in the file (8 bytes, little-endian), the length (4 bytes), the new bytes.
struct RebuiltBlock {
  int64_t offset = 0;
  std::string bytes;
};

// Reads the blocks a RepairInPlace job wrote; false when the file is cut short or unreadable.
bool ReadRebuiltBlocks(const std::string& path, std::vector<RebuiltBlock>& blocks);

// Writes blocks as ReadRebuiltBlocks reads them; false when the file cannot be written.
bool WriteRebuiltBlocks(const std::string& path, const std::vector<RebuiltBlock>& blocks);
