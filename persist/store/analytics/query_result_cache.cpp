// The cache's typed face over the shared LRU store: values are kept type-erased with a tag, so
// one store serves every result type and a read for another type is a miss.
#include "persist/store/analytics/query_result_cache.hpp"

namespace morva::persist::store {

QueryResultCache::QueryResultCache() : QueryResultCache(Limits{}, &std::chrono::steady_clock::now) {}

QueryResultCache::QueryResultCache(Limits limits, Clock clock, StoreVersion store_version)
    : limits_(limits),
      clock_(std::move(clock)),
      store_version_(std::move(store_version)),
      store_(limits.max_entries, limits.max_bytes) {}

std::uint64_t QueryResultCache::generation() {
  std::optional<std::int64_t> version;
  if (store_version_) version = store_version_();  // before the mutex: it may wait for the store
  std::lock_guard lock(mutex_);
  if (store_version_ && (!version || version != seen_version_)) {
    forget_all_locked();
    seen_version_ = version;
  }
  return generation_;
}

void QueryResultCache::forget_all() {
  std::lock_guard lock(mutex_);
  forget_all_locked();
}

void QueryResultCache::forget_all_locked() {
  store_ = cache::LruCache<Stored>(limits_.max_entries, limits_.max_bytes);
  ++generation_;
}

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
                                     std::uint64_t size_bytes, TypeTag type,
                                     std::optional<std::uint64_t> read_generation) {
  const auto now = clock_();
  auto stored = std::make_shared<const Stored>(Stored{std::move(value), type});
  std::lock_guard lock(mutex_);
  if (read_generation && *read_generation != generation_) return;  // read before a change it cannot see
  store_.insert(key, {size_bytes, std::move(stored), now});
}

}  // namespace morva::persist::store
