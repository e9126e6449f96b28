// The cache's typed face over the shared LRU store: values are kept type-erased with a tag, so
// one store serves every result type and a read for another type is a miss.
#include "persist/store/analytics/query_result_cache.hpp"

namespace morva::persist::store {

QueryResultCache::QueryResultCache() : QueryResultCache(Limits{}, &std::chrono::steady_clock::now) {}

QueryResultCache::QueryResultCache(Limits limits, Clock clock)
    : limits_(limits), clock_(std::move(clock)), store_(limits.max_entries, limits.max_bytes) {}

std::size_t QueryResultCache::entry_count() const {
  std::lock_guard lock(mutex_);
  return store_.size();
}

std::uint64_t QueryResultCache::total_bytes() const {
  std::lock_guard lock(mutex_);
  return store_.total_bytes();
}

std::shared_ptr<const void> QueryResultCache::get_erased(const CacheKey& key, TypeTag type) {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  auto found = store_.get(key, limits_.ttl, now).value;
  if (found == nullptr || found->type != type) return nullptr;
  return found->value;
}

void QueryResultCache::insert_erased(const CacheKey& key, std::shared_ptr<const void> value,
                                     std::uint64_t size_bytes, TypeTag type) {
  const auto now = clock_();
  auto stored = std::make_shared<const Stored>(Stored{std::move(value), type});
  std::lock_guard lock(mutex_);
  store_.insert(key, {size_bytes, std::move(stored), now});
}

}  // namespace morva::persist::store
