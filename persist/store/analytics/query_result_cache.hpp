// QueryResultCache: recent analytics results kept in memory for a short time, so that a repeated
// read within seconds is answered without running its SQL again. Two per opened backend
// (repository statistics, per-agent scoring factors).
//
// Invariants: the entry store is one LruCache (persist/cache/lru.hpp): an entry expires `ttl`
// after it was stored, however often it is read; the least recently used go first, so a value
// larger than the byte budget is handed back to its caller but not kept. Values are immutable
// and shared, never copied. One mutex guards each cache; the clock is read before it is taken.
// A change a result cannot see (an erasure, a retention pass) forgets every entry and starts a
// new generation; a value read in an older generation is handed back but not kept. With a store
// version (a stamp that moves when another connection changed the store), generation() forgets
// every entry when the stamp moved since it last looked, or cannot be read.
// Not here: deriving keys from filters (the analytics reads), any background sweep.
#pragma once

#include "persist/cache/lru.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace morva::persist::store {

using CacheKey = cache::LruKey;

class QueryResultCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using StoreVersion = std::function<std::optional<std::int64_t>()>;

  struct Limits {
    std::uint64_t max_entries = 1024;
    std::uint64_t max_bytes = 67'108'864;
    std::chrono::nanoseconds ttl = std::chrono::seconds(30);
    std::chrono::seconds key_bucket{3600};  // bucket width callers reduce request windows to
  };

  // The defaults of Limits on the steady clock.
  QueryResultCache();
  QueryResultCache(Limits limits, Clock clock, StoreVersion store_version = {});

  // The generation to read in: read it before the store, and hand it to insert. Checks the store
  // version first (without it, no store access). Any thread.
  [[nodiscard]] std::uint64_t generation();

  // Forgets every entry and starts a new generation. Any thread.
  void forget_all();

  // The stored value under `key`, or null on a miss (absent, expired, or stored as another type).
  // An expired entry is removed. Any thread.
  template <class V>
  [[nodiscard]] std::shared_ptr<const V> get(const CacheKey& key) {
    return std::static_pointer_cast<const V>(get_erased(key, type_tag<V>()));
  }

  // Stores `value` under `key` (replacing any entry there), evicts down to the limits, and
  // returns the shared value. Any thread.
  template <class V>
  std::shared_ptr<const V> insert(const CacheKey& key, V value, std::uint64_t size_bytes) {
    auto shared = std::make_shared<const V>(std::move(value));
    insert_erased(key, shared, size_bytes, type_tag<V>(), std::nullopt);
    return shared;
  }
  // The same for a value read in `read_generation`: kept only while that is still the current one.
  template <class V>
  std::shared_ptr<const V> insert(const CacheKey& key, V value, std::uint64_t size_bytes,
                                  std::uint64_t read_generation) {
    auto shared = std::make_shared<const V>(std::move(value));
    insert_erased(key, shared, size_bytes, type_tag<V>(), read_generation);
    return shared;
  }

  [[nodiscard]] const Limits& limits() const { return limits_; }
  [[nodiscard]] std::chrono::seconds key_bucket() const { return limits_.key_bucket; }
  [[nodiscard]] std::size_t entry_count() const;
  [[nodiscard]] std::uint64_t total_bytes() const;

 private:
  using TypeTag = const void*;
  template <class V>
  static TypeTag type_tag() {
    static const char tag = 0;
    return &tag;
  }

  struct Stored {
    std::shared_ptr<const void> value;
    TypeTag type;
  };

  std::shared_ptr<const void> get_erased(const CacheKey& key, TypeTag type);
  void insert_erased(const CacheKey& key, std::shared_ptr<const void> value, std::uint64_t size_bytes,
                     TypeTag type, std::optional<std::uint64_t> read_generation);
  void forget_all_locked();

  const Limits limits_;
  const Clock clock_;
  const StoreVersion store_version_;
  mutable std::mutex mutex_;  // guards store_, generation_ and seen_version_
  cache::LruCache<Stored> store_;
  std::uint64_t generation_ = 0;
  std::optional<std::int64_t> seen_version_;
};

}  // namespace morva::persist::store
