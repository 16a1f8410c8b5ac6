#include <cstdlib>
#include <new>

#include "platform/large_buffer.h"

// Windows grants large pages only to accounts given the "lock pages in memory" right, which a
// tool cannot count on: plain memory.
void LargeBufferRelease::operator()(uint8_t* bytes) const { std::free(bytes); }

LargeBuffer AllocateLargeBuffer(size_t size) {
  void* bytes = std::malloc(size == 0 ? 1 : size);
  if (bytes == nullptr) throw std::bad_alloc();
  return LargeBuffer(static_cast<uint8_t*>(bytes));
}
