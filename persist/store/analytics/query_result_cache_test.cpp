// Expiry at exactly the lifetime (hits do not extend it), least-recently-used eviction by count
// and by bytes, replacement under one key, and the oversize value that is returned but not kept;
// a change the results cannot see forgets them, and a value read before it is not kept after it.
// The clock is a settable stand-in, so no test waits.
#include "persist/store/analytics/query_result_cache.hpp"

#include <gtest/gtest.h>

#include <optional>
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

// A value read before a change and stored after it would outlive the change: it is handed back
// but not kept. A store version that moves (or cannot be read) forgets as a change does.
TEST(QueryResultCache, AChangeForgetsWhatWasReadBeforeIt) {
  FakeClock clock;
  std::optional<std::int64_t> version = 1;
  QueryResultCache cache(QueryResultCache::Limits{}, clock.as_clock(), [&] { return version; });
  const std::uint64_t before = cache.generation();
  cache.insert(key(1), 1, 1, before);
  cache.insert(key(2), 2, 1, before);
  EXPECT_EQ(cache.generation(), before) << "the version stood still";
  EXPECT_NE(cache.get<int>(key(1)), nullptr);

  cache.forget_all();
  EXPECT_EQ(cache.get<int>(key(1)), nullptr);
  EXPECT_NE(cache.insert(key(2), 22, 1, before), nullptr);
  EXPECT_EQ(cache.get<int>(key(2)), nullptr) << "kept a value read before the change";
  const std::uint64_t after = cache.generation();
  cache.insert(key(2), 22, 1, after);
  EXPECT_NE(cache.get<int>(key(2)), nullptr);

  struct Step {
    const char* name;
    std::optional<std::int64_t> version;
  };
  for (Step s : {Step{"the version moved", 2}, Step{"the version could not be read", std::nullopt}}) {
    SCOPED_TRACE(s.name);
    const std::uint64_t read_in = cache.generation();
    cache.insert(key(3), 3, 1, read_in);
    version = s.version;
    EXPECT_NE(cache.generation(), read_in);
    EXPECT_EQ(cache.get<int>(key(3)), nullptr);
  }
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
