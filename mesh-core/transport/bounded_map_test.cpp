// The write-order queue of a bounded map: what a table emptied by removals still holds, and the
// eviction order once the queue was compacted.
#include "mesh-core/transport/bounded_map.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace morva::mesh {
namespace {

TEST(BoundedMap, RemovalsLeaveNoRecordOfAFlood) {
  enum class Removal { One, Matching };
  for (const Removal removal : {Removal::One, Removal::Matching}) {
    BoundedMap<std::uint32_t, int> map(100000);
    for (std::uint32_t n = 0; n < 10000; ++n) map.insert(n, 0);
    map.insert(7, 1);  // replaced: one stale record
    if (removal == Removal::One) {
      for (std::uint32_t n = 0; n < 10000; ++n) map.erase(n);
    } else {
      map.erase_if([](std::uint32_t, int) { return true; });
    }
    EXPECT_TRUE(map.empty());
    EXPECT_LE(map.queued(), 64u) << static_cast<int>(removal);
  }
}

TEST(BoundedMap, CompactionKeepsTheWriteOrder) {
  BoundedMap<std::uint32_t, int> map(1000);
  for (std::uint32_t n = 0; n < 1000; ++n) map.insert(n, 0);
  map.erase_if([](std::uint32_t key, int) { return key >= 10; });  // compacts to 0..9
  ASSERT_LE(map.queued(), 64u);
  map.insert(5, 1);  // renewed: now written after 0..4 and 6..9
  for (std::uint32_t n = 1000; n < 1990; ++n) map.insert(n, 0);
  map.insert(2000, 0);  // full: evicts 0, the oldest write
  map.insert(2001, 0);  // then 1
  EXPECT_FALSE(map.contains(0));
  EXPECT_FALSE(map.contains(1));
  EXPECT_TRUE(map.contains(2));
  EXPECT_TRUE(map.contains(5));
}

}  // namespace
}  // namespace morva::mesh
