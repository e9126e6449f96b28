// Expiry at exactly the lifetime (hits do not extend it), least-recently-used eviction by count
// and by bytes, replacement under one key, and the oversize value that is returned but not kept.
// The clock is a settable stand-in, so no test waits.
#include "persist/store/analytics/query_result_cache.hpp"

#include <gtest/gtest.h>

#include <string>

namespace morva::persist::store {
namespace {
namespace query_result_cache_cases {

using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;

struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  QueryResultCache::Clock as_clock() {
    return [this] { return now; };
  }
};

CacheKey key(int i) {
  CacheKey k{};
  k[0] = static_cast<std::uint8_t>(i);
  k[9] = static_cast<std::uint8_t>(i >> 8);
  return k;
}

TEST(QueryResultCache, LifetimeCountsFromInsertion) {
  FakeClock clock;
  QueryResultCache cache(QueryResultCache::Limits{}, clock.as_clock());
  cache.insert(key(1), std::string("stats"), 10);
  struct Step {
    std::chrono::nanoseconds at;
    bool hit;
  };
  // Repeated hits do not keep the entry alive; at exactly 30 s it is gone, and stays gone.
  for (Step s :
       {Step{1s, true}, Step{29s, true}, Step{29'999ms, true}, Step{30s, false}, Step{30'001ms, false}}) {
    clock.now = std::chrono::steady_clock::time_point{} + s.at;
    EXPECT_EQ(cache.get<std::string>(key(1)) != nullptr, s.hit) << s.at.count();
  }
  EXPECT_EQ(cache.entry_count(), 0u);
  EXPECT_EQ(cache.total_bytes(), 0u);
}

TEST(QueryResultCache, EvictsTheLeastRecentlyUsed) {
  FakeClock clock;
  QueryResultCache cache(QueryResultCache::Limits{}, clock.as_clock());
  for (int i = 0; i < 1024; ++i) cache.insert(key(i), i, 1);
  ASSERT_NE(cache.get<int>(key(0)), nullptr);  // now key 1 is the oldest
  cache.insert(key(1024), 1024, 1);
  EXPECT_EQ(cache.entry_count(), 1024u);
  EXPECT_NE(cache.get<int>(key(0)), nullptr);
  EXPECT_EQ(cache.get<int>(key(1)), nullptr);
  EXPECT_NE(cache.get<int>(key(1024)), nullptr);
}

TEST(QueryResultCache, ReplacementAndByteBudget) {
  FakeClock clock;
  QueryResultCache cache(QueryResultCache::Limits{}, clock.as_clock());
  cache.insert(key(1), 1, 100);
  clock.now += 20s;
  cache.insert(key(1), 2, 300);  // replaces: one entry, its size counted once, its age restarted
  EXPECT_EQ(cache.entry_count(), 1u);
  EXPECT_EQ(cache.total_bytes(), 300u);
  clock.now += 20s;
  ASSERT_NE(cache.get<int>(key(1)), nullptr);
  EXPECT_EQ(*cache.get<int>(key(1)), 2);

  cache.insert(key(2), 2, 1000);
  auto huge = cache.insert(key(3), std::string("huge"), 67'108'865);
  EXPECT_EQ(*huge, "huge");                            // handed back to the caller ...
  EXPECT_EQ(cache.get<std::string>(key(3)), nullptr);  // ... but not kept, and it pushed out the rest
  EXPECT_EQ(cache.entry_count(), 0u);
  EXPECT_EQ(cache.total_bytes(), 0u);

  cache.insert(key(4), 4, 67'108'864);  // exactly the budget fits
  EXPECT_NE(cache.get<int>(key(4)), nullptr);
  EXPECT_EQ(cache.get<std::string>(key(4)), nullptr);  // stored as another type: a miss
}

TEST(QueryResultCache, HitsShareTheStoredValue) {
  QueryResultCache cache;
  auto stored = cache.insert(key(7), std::string("rows"), 4);
  EXPECT_EQ(cache.get<std::string>(key(7)).get(), stored.get());
  EXPECT_EQ(cache.key_bucket(), std::chrono::seconds(3600));
}

}  // namespace query_result_cache_cases
}  // namespace
}  // namespace morva::persist::store
