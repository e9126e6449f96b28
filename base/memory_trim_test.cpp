// Memory handed back after a burst: only once enough was freed since the last time, and then
// what the allocator kept under a live block is returned to the system.
#include "base/memory_trim.hpp"

#include "base/large_blocks.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace morva {
namespace {

TEST(MemoryTrim, ReleasesOnlyOnceEnoughWasFreedSinceTheLastRelease) {
  struct Step {
    std::size_t freed;
    bool released;
  };
  // 100 bytes make a release worth it; each release starts the count again.
  const Step steps[] = {{0, false}, {60, false}, {39, false}, {1, true},
                        {0, false}, {250, true}, {99, false}};
  MemoryTrim trim(100);
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    trim.freed(steps[i].freed);
    EXPECT_EQ(trim.wanted(), steps[i].released) << i;
    EXPECT_EQ(trim.release(), steps[i].released) << i;
    EXPECT_FALSE(trim.wanted()) << i;
  }
}

// Small blocks freed below one still held stay with the allocator (free() only returns the top
// of the heap); a release gives their pages back, and the kept large blocks with them.
TEST(MemoryTrim, AReleaseReturnsWhatTheAllocatorKeptUnderALiveBlock) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's allocator keeps freed memory in its own quarantine";
#else
  auto resident_kb = [] {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
    return 0UL;
  };
  constexpr std::size_t BLOCKS = 32 * 1024;
  constexpr std::size_t SIZE = 1024;  // 32 MiB in all, far below the mmap threshold each
  std::vector<std::unique_ptr<char[]> > blocks;
  blocks.reserve(BLOCKS);
  for (std::size_t i = 0; i < BLOCKS; ++i) {
    blocks.emplace_back(new char[SIZE]);
    std::memset(blocks.back().get(), 'x', SIZE);
  }
  void* large = LargeBlocks::shared().take(LargeBlocks::SMALLEST);
  std::memset(large, 'y', LargeBlocks::SMALLEST);
  LargeBlocks::shared().give(large, LargeBlocks::SMALLEST);
  ASSERT_GT(LargeBlocks::shared().kept_bytes(), 0U);
  for (std::size_t i = 0; i + 1 < BLOCKS; ++i) blocks[i].reset();  // the last one pins the heap
  const std::size_t held = resident_kb();
  MemoryTrim trim(1);
  trim.freed((BLOCKS - 1) * SIZE);
  ASSERT_TRUE(trim.release());
  EXPECT_EQ(LargeBlocks::shared().kept_bytes(), 0U);
  EXPECT_LT(resident_kb() + 16 * 1024, held) << "held " << held << " kB";
#endif
}

}  // namespace
}  // namespace morva
