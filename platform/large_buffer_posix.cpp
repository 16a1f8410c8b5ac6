#include <sys/mman.h>

#include <cstdlib>
#include <new>

#include "platform/large_buffer.h"

namespace {

constexpr size_t kHugePage = size_t{2} << 20;

}  // namespace

void LargeBufferRelease::operator()(uint8_t* bytes) const { std::free(bytes); }

LargeBuffer AllocateLargeBuffer(size_t size) {
  // Below a huge page, the rounding would cost more than the faults it spares.
  if (size < kHugePage) {
    void* bytes = std::malloc(size == 0 ? 1 : size);
    if (bytes == nullptr) throw std::bad_alloc();
    return LargeBuffer(static_cast<uint8_t*>(bytes));
  }
  const size_t rounded = (size + kHugePage - 1) / kHugePage * kHugePage;
  void* bytes = std::aligned_alloc(kHugePage, rounded);
  if (bytes == nullptr) throw std::bad_alloc();
  // Only advice: where transparent huge pages are off, the memory is served in small pages.
  madvise(bytes, rounded, MADV_HUGEPAGE);
  return LargeBuffer(static_cast<uint8_t*>(bytes));
}
