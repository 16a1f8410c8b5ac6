#pragma once
// Working memory of megabytes that is written in full soon after it is taken, such as the
// parity of a range: where the system offers it, backed by huge pages, which spares a page
// fault for every 4 KiB touched.

#include <cstddef>
#include <cstdint>
#include <memory>

// Gives back what AllocateLargeBuffer took.
struct LargeBufferRelease {
  void operator()(uint8_t* bytes) const;
};

using LargeBuffer = std::unique_ptr<uint8_t[], LargeBufferRelease>;

// `size` bytes, uninitialized; throws std::bad_alloc when memory is short.
LargeBuffer AllocateLargeBuffer(size_t size);
