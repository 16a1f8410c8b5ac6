#pragma once
// Value types that more than one layer speaks in and none owns alone: the engine asks its
// sources for them, the platform layer reads them from the system.

#include <cstdint>

// What tells two names of one file apart from two files.
struct FileIdentity {
  uint64_t volume;
  uint64_t index;
};
