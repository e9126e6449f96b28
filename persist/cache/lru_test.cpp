/*
 * Drives small caches through insert, get and remove_entry to pin eviction order, byte accounting,
 * expiry by age and how long a value lives. Time comes from no real clock: entries are stamped T0
 * unless a case says otherwise and reads pass their own `now`, so ages are exact. Weights are set
 * by hand and have nothing to do with the string's length.
 */
#include "persist/cache/lru.hpp"

#include <gtest/gtest.h>

#include <string>

namespace morva::persist::cache {
namespace {

using namespace std::chrono_literals;
using Cache = LruCache<std::string>;

const MonotonicTime T0{std::chrono::seconds(1000)};

LruKey key(std::uint8_t n) {
  LruKey k{};
  k[0] = n;
  return k;
}

Cache::Entry entry(std::string value, std::uint64_t bytes, MonotonicTime at = T0) {
  return {bytes, std::make_shared<const std::string>(std::move(value)), at};
}

// Not a pure check: a hit takes a fresh use stamp and so changes which entry is evicted next.
bool has(Cache& cache, std::uint8_t n) { return cache.get(key(n), 1h, T0).value != nullptr; }

TEST(LruCache, EntryBoundEvictsLeastRecentlyUsed) {
  Cache cache(2, 1000);
  EXPECT_EQ(cache.insert(key(1), entry("a", 1)), 0u);
  EXPECT_EQ(cache.insert(key(2), entry("b", 1)), 0u);
  ASSERT_TRUE(has(cache, 1));  // A is now newer than B
  // The stamps are now 3 for key 1, 2 for key 2 and 4 for key 3, so key 2 goes.
  EXPECT_EQ(cache.insert(key(3), entry("c", 1)), 1u);
  EXPECT_TRUE(has(cache, 1));
  EXPECT_FALSE(has(cache, 2));
  EXPECT_TRUE(has(cache, 3));
  EXPECT_EQ(cache.total_bytes(), 2u);
}

TEST(LruCache, ByteBudgetEvictsOldestAndHeavyEntryEvictsItself) {
  Cache cache(10, 100);
  cache.insert(key(1), entry("a", 60));
  EXPECT_EQ(cache.insert(key(2), entry("b", 50)), 1u);
  EXPECT_FALSE(has(cache, 1));
  EXPECT_EQ(cache.total_bytes(), 50u);

  cache.insert(key(3), entry("c", 10));
  // The total runs 210, 160, 150, 0: still over 100 without the older two, so the newest goes as
  // well.
  EXPECT_EQ(cache.insert(key(4), entry("d", 150)), 3u);  // the two held, then itself
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.total_bytes(), 0u);
}

TEST(LruCache, ReinsertReplacesEntryAndWeight) {
  Cache cache(10, 100);
  cache.insert(key(1), entry("old", 70));
  // 70 leaves before 80 joins; counted together, 150 would overflow the budget and evict.
  EXPECT_EQ(cache.insert(key(1), entry("new", 80)), 0u);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.total_bytes(), 80u);
  EXPECT_EQ(*cache.get(key(1), 1h, T0).value, "new");
}

TEST(LruCache, WeightsSaturateInsteadOfWrapping) {
  constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
  Cache cache(10, MAX);
  cache.insert(key(1), entry("a", MAX - 1));
  cache.insert(key(2), entry("b", 5));
  EXPECT_EQ(cache.total_bytes(), MAX);
  // MAX less MAX - 1 leaves 1, and removing the weight of 5 then stops at 0.
  cache.remove_entry(key(1));
  cache.remove_entry(key(2));
  EXPECT_EQ(cache.total_bytes(), 0u);
}

TEST(LruCache, ExpiryByAgeOnRead) {
  Cache cache(10, 100);
  cache.insert(key(1), entry("a", 10));
  // An age equal to the time to live already counts as expired.
  auto at_ttl = cache.get(key(1), 5s, T0 + 5s);
  EXPECT_EQ(at_ttl.value, nullptr);
  EXPECT_EQ(at_ttl.expired, 1u);
  EXPECT_EQ(cache.total_bytes(), 0u);
  auto again = cache.get(key(1), 5s, T0 + 5s);
  EXPECT_EQ(again.value, nullptr);
  EXPECT_EQ(again.expired, 0u);

  cache.insert(key(2), entry("b", 10));
  auto early = cache.get(key(2), 5s, T0 - 1h);  // a clock before insertion counts as age 0
  ASSERT_NE(early.value, nullptr);
  EXPECT_EQ(*early.value, "b");
  EXPECT_EQ(cache.get(key(2), 5s, T0 + 4999ms).expired, 0u);
}

TEST(LruCache, ValueOutlivesItsEviction) {
  Cache cache(1, 100);
  cache.insert(key(1), entry("kept", 10));
  auto held = cache.get(key(1), 1h, T0).value;
  cache.insert(key(2), entry("b", 10));
  EXPECT_FALSE(has(cache, 1));
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(*held, "kept");
}

}  // namespace
}  // namespace morva::persist::cache
