// The cache's entry store: a hash map with a use stamp per entry; eviction scans for the smallest
// stamp (at most 1024 entries by default, so the scan stays short).
#include "persist/store/analytics/query_result_cache.hpp"

#include <cstring>
#include <limits>

namespace morva::persist::store {

std::size_t QueryResultCache::KeyHash::operator()(const CacheKey& key) const {
  std::size_t h = 0;
  std::memcpy(&h, key.data(), sizeof h);  // keys are digests: any 8 bytes spread well
  return h;
}

QueryResultCache::QueryResultCache() : QueryResultCache(Limits{}, &std::chrono::steady_clock::now) {}

QueryResultCache::QueryResultCache(Limits limits, Clock clock) : limits_(limits), clock_(std::move(clock)) {}

std::size_t QueryResultCache::entry_count() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::uint64_t QueryResultCache::total_bytes() const {
  std::lock_guard lock(mutex_);
  return total_bytes_;
}

void QueryResultCache::remove(std::unordered_map<CacheKey, Entry, KeyHash>::iterator at) {
  total_bytes_ -= std::min(total_bytes_, at->second.size_bytes);
  entries_.erase(at);
}

std::shared_ptr<const void> QueryResultCache::get_erased(const CacheKey& key, TypeTag type) {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  auto at = entries_.find(key);
  if (at == entries_.end()) return nullptr;
  auto age = now - at->second.inserted_at;
  if (age >= limits_.ttl) {
    remove(at);
    return nullptr;
  }
  at->second.last_use = ++use_counter_;
  if (at->second.type != type) return nullptr;
  return at->second.value;
}

void QueryResultCache::insert_erased(const CacheKey& key, std::shared_ptr<const void> value, std::uint64_t size_bytes,
                                     TypeTag type) {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  const std::uint64_t stamp = ++use_counter_;
  if (auto old = entries_.find(key); old != entries_.end()) remove(old);
  entries_.emplace(key, Entry{std::move(value), type, size_bytes, now, stamp});
  const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - total_bytes_;
  total_bytes_ += std::min(room, size_bytes);
  while (!entries_.empty() && (entries_.size() > limits_.max_entries || total_bytes_ > limits_.max_bytes)) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.last_use < oldest->second.last_use) oldest = it;
    }
    remove(oldest);
  }
}

}  // namespace morva::persist::store
