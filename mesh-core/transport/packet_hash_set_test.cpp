// The duplicate set past its first index sizes: growth, restore beyond the rotation bound, memory
// taken as it fills, and hashes that share their leading bytes (one bucket hash, told apart only
// by the full compare).
#include "mesh-core/transport/packet_hash_set.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace morva::mesh {
namespace {

Hash32 numbered(std::uint32_t n, bool same_prefix = false) {
  Hash32 h{};
  // The bucket hash reads the first 16 bytes: with `same_prefix` every hash falls on one bucket.
  const std::size_t at = same_prefix ? 28 : 0;
  for (std::size_t i = 0; i < 4; ++i) h[at + i] = static_cast<std::uint8_t>(n >> (8 * i));
  h[31] ^= 0x5A;
  return h;
}

TEST(PacketHashSet, GrowsAndRotatesKeepingEveryRecentHash) {
  for (const bool same_prefix : {false, true}) {
    const std::uint32_t half = same_prefix ? 300 : 5000;
    PacketHashSet set(2 * half);
    for (std::uint32_t n = 0; n < half; ++n) set.add(numbered(n, same_prefix));
    set.add(numbered(7, same_prefix));  // present: no second copy
    EXPECT_EQ(set.current().size(), half) << same_prefix;
    for (std::uint32_t n = 0; n < half; ++n) ASSERT_TRUE(set.contains(numbered(n, same_prefix))) << n;
    EXPECT_FALSE(set.contains(numbered(half, same_prefix)));

    set.add(numbered(half, same_prefix));  // past half: rotates
    EXPECT_TRUE(set.current().empty());
    EXPECT_EQ(set.previous().size(), half + 1);
    for (std::uint32_t n = half; n < 2 * half + 1; ++n) set.add(numbered(n, same_prefix));  // rotates again
    EXPECT_FALSE(set.contains(numbered(0, same_prefix))) << same_prefix;
    EXPECT_TRUE(set.contains(numbered(half, same_prefix)))
        << same_prefix;  // added again after the first rotation
    EXPECT_TRUE(set.contains(numbered(2 * half, same_prefix))) << same_prefix;
  }
}

TEST(PacketHashSet, RestoreFillsPastTheBoundAndListsInOrder) {
  PacketHashSet set(100);
  std::vector<Hash32> saved;
  for (std::uint32_t n = 0; n < 300; ++n) saved.push_back(numbered(n));
  for (const Hash32& h : saved) set.restore(h);
  set.restore(saved[3]);
  EXPECT_EQ(std::vector<Hash32>(set.current().begin(), set.current().end()), saved);
  EXPECT_TRUE(set.previous().empty());

  set.add(numbered(1000));  // the next add rotates the oversized generation away whole
  EXPECT_TRUE(set.current().empty());
  EXPECT_EQ(set.previous().size(), 301u);
  EXPECT_TRUE(set.contains(saved[299]));
  EXPECT_TRUE(set.contains(numbered(1000)));
}

TEST(PacketHashSet, HoldsMemoryForWhatItHoldsNotForItsMaximum) {
  PacketHashSet set(100000);
  const auto held = [&set] { return set.current().held_bytes() + set.previous().held_bytes(); };
  EXPECT_EQ(held(), 0u);
  EXPECT_FALSE(set.contains(numbered(1)));
  for (std::uint32_t n = 0; n < 1000; ++n) set.add(numbered(n));
  EXPECT_TRUE(set.contains(numbered(999)));
  EXPECT_GT(held(), 0u);
  EXPECT_LE(held(), 1000u * 128);  // a hash and its index slots, doubled as they grow
}

TEST(PacketHashSet, RotationHandsTheEmptiedGenerationsMemoryBack) {
  PacketHashSet set(20000);
  for (std::uint32_t n = 0; n <= 10000; ++n) set.add(numbered(n));  // past half: rotates
  ASSERT_TRUE(set.current().empty());
  EXPECT_EQ(set.current().held_bytes(), 0u);
  for (std::uint32_t n = 10001; n <= 20001; ++n) set.add(numbered(n));  // rotates again
  ASSERT_TRUE(set.current().empty());
  EXPECT_EQ(set.current().held_bytes(), 32768u * 4);  // the first 10,001 gone, their index kept
  EXPECT_FALSE(set.contains(numbered(0)));
  EXPECT_TRUE(set.contains(numbered(10001)));
  // What the kept generation holds: 32 bytes a hash in blocks, an index of 4-byte slots.
  EXPECT_LE(set.previous().held_bytes(), 10001u * 32 + 1024 * 32 + 32768 * 4 + 64);
}

TEST(PacketHashSet, GrowsPastTheIndexSizesWhereItsTagsShorten) {
  // An index past 2^17 slots leaves the tags 15 bits or fewer beside the place: more tags match,
  // every full compare still tells the hashes apart.
  PacketHashSet set(1000000);
  const std::uint32_t count = 140000;
  for (std::uint32_t n = 0; n < count; ++n) set.add(numbered(n));
  ASSERT_EQ(set.current().size(), count);
  for (std::uint32_t n = 0; n < count; ++n) ASSERT_TRUE(set.contains(numbered(n))) << n;
  for (std::uint32_t n = count; n < 2 * count; ++n) ASSERT_FALSE(set.contains(numbered(n))) << n;
  std::uint32_t n = 0;
  for (const Hash32& h : set.current()) ASSERT_EQ(h, numbered(n++));  // in the order they came
}

}  // namespace
}  // namespace morva::mesh
