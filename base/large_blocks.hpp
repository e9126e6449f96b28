// Blocks of a mebibyte or more mapped on their own rather than taken from malloc. glibc raises
// its mmap threshold to the size of any mapped block freed (and its trim threshold to twice
// that), so after one large body every later large block came from a thread's heap, whose top
// malloc_trim never hands back; blocks kept out of malloc leave its thresholds as the host has
// them. Some freed mappings are kept for the next large block, and unmapped on release() (the
// HTTPS listener's, once it has held nothing for a moment).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace morva {

class LargeBlocks {
 public:
  // Blocks smaller than this come from malloc.
  static constexpr std::size_t SMALLEST = std::size_t{1024} * 1024;
  // What the process's blocks keep of freed mappings at most: a large body's cycle (its buffer
  // growing to 8 MiB, the envelope's parse beside it) for a few connections at once.
  static constexpr std::size_t KEPT = std::size_t{40} * 1024 * 1024;

  explicit LargeBlocks(std::size_t keep) : keep_(keep) {}
  LargeBlocks(const LargeBlocks&) = delete;
  LargeBlocks& operator=(const LargeBlocks&) = delete;
  ~LargeBlocks() { release(); }

  // A block of `n` bytes (at least SMALLEST): a kept mapping of its size, else a new one.
  // Throws std::bad_alloc when none can be mapped.
  void* take(std::size_t n);
  // `block` as taken with `n`: kept while the keep has room, else unmapped.
  void give(void* block, std::size_t n) noexcept;
  // Gives back the pages of `block` (taken with at least `n` bytes) past its first `used` bytes,
  // for a block that goes on holding fewer bytes than it was taken for: they read as zeros if
  // touched again.
  static void drop_pages_past(void* block, std::size_t used, std::size_t n) noexcept;
  // Unmaps every kept mapping.
  void release() noexcept;
  [[nodiscard]] std::size_t kept_bytes() const;
  // The mapped bytes of the blocks taken and not yet given back.
  [[nodiscard]] std::size_t taken_bytes() const { return taken_.load(std::memory_order_relaxed); }

  // The process's.
  static LargeBlocks& shared();

 private:
  static std::size_t mapped_size(std::size_t n);

  const std::size_t keep_;
  std::atomic<std::size_t> taken_ = 0;
  mutable std::mutex lock_;  // guards kept_ and kept_bytes_
  std::vector<std::pair<void*, std::size_t>> kept_;
  std::size_t kept_bytes_ = 0;
};

// Large allocations from LargeBlocks::shared(), the rest from std::allocator.
template <class T>
struct LargeBlockAllocator {
  using value_type = T;
  LargeBlockAllocator() noexcept = default;
  template <class U>
  explicit(false) LargeBlockAllocator(const LargeBlockAllocator<U>& /*other*/) noexcept {}

  T* allocate(std::size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    if (n * sizeof(T) < LargeBlocks::SMALLEST) return std::allocator<T>().allocate(n);
    return static_cast<T*>(LargeBlocks::shared().take(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n * sizeof(T) < LargeBlocks::SMALLEST)
      std::allocator<T>().deallocate(p, n);
    else
      LargeBlocks::shared().give(p, n * sizeof(T));
  }
  friend bool operator==(const LargeBlockAllocator& /*a*/, const LargeBlockAllocator& /*b*/) noexcept {
    return true;
  }
};

// Text that may grow large (a request body as read), its large blocks from LargeBlocks::shared().
using LargeText = std::basic_string<char, std::char_traits<char>, LargeBlockAllocator<char>>;

}  // namespace morva
