// Large blocks mapped on their own, and some freed ones kept for reuse.
#include "base/large_blocks.hpp"

#include <algorithm>
#include <sys/mman.h>
#include <unistd.h>

namespace morva {

// Rounds up to whole pages, the unit in which mappings are matched, kept and counted: with
// 4096-byte pages, 1048577 bytes become 1052672.
std::size_t LargeBlocks::mapped_size(std::size_t n) {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (n + page - 1) / page * page;
}

void* LargeBlocks::take(std::size_t n) {
  const std::size_t size = mapped_size(n);
  void* block = nullptr;
  {
    std::scoped_lock guard(lock_);
    // Only an exact size serves, because give() works out the length to unmap from its caller's
    // `n`; a larger mapping would be unmapped in part.
    const auto kept = std::ranges::find(kept_, size, &std::pair<void*, std::size_t>::second);
    if (kept != kept_.end()) {
      // The last entry fills the gap, so the order of kept_ means nothing.
      block = kept->first;
      *kept = kept_.back();
      kept_.pop_back();
      kept_bytes_ -= size;
    }
  }
  if (block == nullptr) {
    block = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) throw std::bad_alloc();
  }
  taken_.fetch_add(size, std::memory_order_relaxed);
  return block;
}

void LargeBlocks::give(void* block, std::size_t n) noexcept {
  const std::size_t size = mapped_size(n);
  taken_.fetch_sub(size, std::memory_order_relaxed);
  {
    std::scoped_lock guard(lock_);
    if (kept_bytes_ + size <= keep_) {
      try {
        // Growing the vector may throw inside this noexcept method, hence the catch; kept_bytes_
        // rises only once the entry is in.
        kept_.emplace_back(block, size);
        kept_bytes_ += size;
        return;
      } catch (const std::bad_alloc&) {
        // not kept: unmapped below
      }
    }
  }
  ::munmap(block, size);
}

void LargeBlocks::drop_pages_past(void* block, std::size_t used, std::size_t n) noexcept {
  // Rounding up spares the page that holds the last used byte.
  const std::size_t from = mapped_size(used);
  const std::size_t to = mapped_size(n);
  if (from < to) (void)::madvise(static_cast<char*>(block) + from, to - from, MADV_DONTNEED);
}

void LargeBlocks::release() noexcept {
  std::vector<std::pair<void*, std::size_t>> kept;
  {
    std::scoped_lock guard(lock_);
    // Swapped out under the lock so that the munmap calls run without it.
    kept.swap(kept_);
    kept_bytes_ = 0;
  }
  for (const auto& [block, size] : kept) ::munmap(block, size);
}

std::size_t LargeBlocks::kept_bytes() const {
  std::scoped_lock guard(lock_);
  return kept_bytes_;
}

LargeBlocks& LargeBlocks::shared() {
  // Never destroyed: a large block may be freed during the process's exit.
  static auto* const blocks = new LargeBlocks(KEPT);
  return *blocks;
}

}  // namespace morva
