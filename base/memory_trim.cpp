/*
 * Gives kept memory back to the system, at once or when a counter of freed bytes reaches its
 * limit.
 */
#include "base/memory_trim.hpp"

#include "base/large_blocks.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace morva {

void release_freed_memory() {
  LargeBlocks::shared().release();
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

bool MemoryTrim::release() {
  std::size_t now = freed_.load(std::memory_order_relaxed);
  // A failed exchange reloads `now`, so the limit is tested again.
  do {
    if (now < after_) return false;
  } while (!freed_.compare_exchange_weak(now, 0, std::memory_order_relaxed));
  release_freed_memory();
  return true;
}

}  // namespace morva
