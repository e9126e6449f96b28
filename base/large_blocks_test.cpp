// Large blocks: mapped past malloc, a bounded few kept for reuse, all unmapped on
// release, and the text that uses them.
#include "base/large_blocks.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <unistd.h>

namespace morva {
namespace {

constexpr std::size_t MIB = 1024 * 1024;

TEST(LargeBlocks, AFreedBlockIsReusedForTheSameSizeWithinTheKeep) {
  LargeBlocks blocks(3 * MIB);
  void* first = blocks.take(MIB);
  std::memset(first, 'x', MIB);
  blocks.give(first, MIB);
  EXPECT_EQ(blocks.kept_bytes(), MIB);
  EXPECT_EQ(blocks.take(MIB), first);  // the kept mapping, not a new one
  EXPECT_EQ(blocks.kept_bytes(), 0u);
  void* other = blocks.take(2 * MIB);  // no kept mapping of its size: a new one
  EXPECT_NE(other, first);
  std::memset(other, 'y', 2 * MIB);
  blocks.give(first, MIB);
  void* larger = blocks.take(2 * MIB);  // a kept smaller mapping does not serve it
  EXPECT_NE(larger, first);
  EXPECT_EQ(blocks.kept_bytes(), MIB);
  blocks.give(other, 2 * MIB);
  blocks.give(larger, 2 * MIB);  // past the keep of 3 MiB: unmapped at once
  EXPECT_EQ(blocks.kept_bytes(), 3 * MIB);
  blocks.release();
  EXPECT_EQ(blocks.kept_bytes(), 0u);
  EXPECT_NE(blocks.take(MIB), nullptr);  // usable after a release; the destructor unmaps nothing taken
}

// A block that goes on holding fewer bytes gives the pages past them back: what it holds stays,
// the rest reads as zeros.
TEST(LargeBlocks, PagesPastWhatABlockStillHoldsAreGivenBack) {
  LargeBlocks blocks(0);
  auto* block = static_cast<unsigned char*>(blocks.take(2 * MIB));
  std::memset(block, 'x', 2 * MIB);
  LargeBlocks::drop_pages_past(block, MIB + 1, 2 * MIB);
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  EXPECT_EQ(block[0], 'x');
  EXPECT_EQ(block[MIB + page - 1], 'x');  // the page the last byte held is on
  EXPECT_EQ(block[MIB + page], 0);
  EXPECT_EQ(block[2 * MIB - 1], 0);
  blocks.give(block, 2 * MIB);
  EXPECT_EQ(blocks.taken_bytes(), 0u);
}

TEST(LargeBlocks, TheKeepIsBoundedHoweverManyAreFreed) {
  LargeBlocks blocks(4 * MIB);
  std::vector<void*> taken;
  for (int i = 0; i < 16; ++i) taken.push_back(blocks.take(MIB + 1));
  EXPECT_EQ(std::set<void*>(taken.begin(), taken.end()).size(), taken.size());
  for (void* block : taken) blocks.give(block, MIB + 1);
  // A block's mapping is whole pages: four of MiB + 1 pass the keep, three fit.
  EXPECT_LE(blocks.kept_bytes(), 4 * MIB);
  EXPECT_GE(blocks.kept_bytes(), 3 * MIB);
}

TEST(LargeBlocks, LargeTextKeepsItsBytesAcrossGrowthAndSmallOnesStayWithMalloc) {
  LargeBlocks::shared().release();
  LargeText text;
  for (char c = 'a'; text.size() < 5 * MIB; c = c == 'z' ? 'a' : static_cast<char>(c + 1))
    text.append(64 * 1024, c);
  for (std::size_t i = 0; i < text.size(); i += 64 * 1024) ASSERT_EQ(text[i], 'a' + (i / (64 * 1024)) % 26);
  const std::size_t capacity = text.capacity();
  EXPECT_GE(LargeBlocks::shared().taken_bytes(), capacity);
  text = LargeText(100, 's');  // the large block goes back to the keep
  EXPECT_EQ(LargeBlocks::shared().kept_bytes() > 0, capacity + 1 <= LargeBlocks::KEPT);
  LargeText small(1000, 's');
  small.shrink_to_fit();
  EXPECT_EQ(small, LargeText(1000, 's'));
  LargeBlocks::shared().release();
  EXPECT_EQ(LargeBlocks::shared().kept_bytes(), 0u);
}

}  // namespace
}  // namespace morva
