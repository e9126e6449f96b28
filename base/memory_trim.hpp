// Handing freed memory back to the system once a burst of work has passed. The allocator and the
// large blocks keep what was freed for reuse, so a process that once held much goes on holding it
// after its load has gone. A holder counts what it lets go (`freed`) and, when it holds nothing
// the burst left, calls `release`, which asks for the memory back only when enough was freed
// since the last time (a trim walks the whole heap).
// Thread safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>

namespace morva {

// Unmaps the large blocks kept for reuse and has the allocator return its free pages.
void release_freed_memory();

class MemoryTrim {
 public:
  // A release hands memory back once at least `after` bytes were freed since the last one.
  explicit MemoryTrim(std::size_t after) : after_(after) {}

  // `n` bytes (the holder's own measure of what it let go) freed.
  void freed(std::size_t n) { freed_.fetch_add(n, std::memory_order_relaxed); }
  // Whether enough was freed for a release to hand memory back.
  [[nodiscard]] bool wanted() const { return freed_.load(std::memory_order_relaxed) >= after_; }
  // Hands memory back when wanted, starting the count again; whether it did.
  bool release();

 private:
  const std::size_t after_;
  std::atomic<std::size_t> freed_{0};
};

}  // namespace morva
