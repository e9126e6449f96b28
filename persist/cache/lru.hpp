// LruCache: the entry store behind an analytics result cache. A map from a 32-byte digest key to
// a shared, immutable value, bounded by an entry count and a byte budget; entries expire by age
// when read and the least recently used go first when an insert overflows either bound.
//
// Invariants: total_bytes() is the saturating sum of the byte weights present; every insert and
// every hit takes a fresh use stamp, so stamps are unique and the newest insert is evicted last.
// Not here: locking (the owner holds one mutex around it), clocks (callers pass `now` and the
// time to live), deciding what a value weighs.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <unordered_map>
#include <utility>

namespace morva::persist::cache {

using LruKey = std::array<std::uint8_t, 32>;
using MonotonicTime = std::chrono::steady_clock::time_point;

// Hash of a digest key under a per-process random key, so that keys chosen by a caller cannot
// pile into one bucket.
struct LruKeyHash {
  std::size_t operator()(const LruKey& key) const noexcept;
};

template <class V>
class LruCache {
 public:
  struct Entry {
    std::uint64_t bytes = 0;
    std::shared_ptr<const V> value;
    MonotonicTime inserted_at{};
  };

  struct Lookup {
    std::shared_ptr<const V> value;  // null on a miss
    std::uint64_t expired = 0;       // 1 when this read dropped an expired entry
  };

  LruCache(std::uint64_t max_entries, std::uint64_t max_bytes)
      : max_entries_(max_entries), max_bytes_(max_bytes) {}

  // The value under `key` unless absent or at least `ttl` old at `now` (a `now` before the
  // insertion counts as age 0). An expired entry is dropped and reported.
  [[nodiscard]] Lookup get(const LruKey& key, std::chrono::nanoseconds ttl, MonotonicTime now) {
    auto at = slots_.find(key);
    if (at == slots_.end()) return {};
    const auto inserted_at = at->second.entry.inserted_at;
    const auto age = now > inserted_at ? now - inserted_at : MonotonicTime::duration::zero();
    if (age >= ttl) {
      erase(at);
      return {nullptr, 1};
    }
    at->second.last_used = ++clock_;
    return {at->second.entry.value, 0};
  }

  // Stores `entry` under `key` (replacing any entry there) and returns how many entries were
  // evicted to bring both bounds back; an entry heavier than the whole budget evicts itself too.
  std::uint64_t insert(const LruKey& key, Entry entry) {
    const std::uint64_t stamp = ++clock_;
    const std::uint64_t bytes = entry.bytes;
    Slot slot{std::move(entry), stamp};
    auto [at, fresh] = slots_.try_emplace(key, std::move(slot));  // leaves `slot` alone when present
    if (!fresh) {
      // Replacing in place: the old weight leaves the total before the new one joins it.
      total_bytes_ -= std::min(total_bytes_, at->second.entry.bytes);
      at->second = std::move(slot);
    }
    total_bytes_ = bytes > std::numeric_limits<std::uint64_t>::max() - total_bytes_
                       ? std::numeric_limits<std::uint64_t>::max()
                       : total_bytes_ + bytes;
    std::uint64_t evicted = 0;
    while (slots_.size() > max_entries_ || (total_bytes_ > max_bytes_ && !slots_.empty())) {
      auto oldest = slots_.begin();
      for (auto it = slots_.begin(); it != slots_.end(); ++it) {
        if (it->second.last_used < oldest->second.last_used) oldest = it;
      }
      erase(oldest);
      ++evicted;
    }
    return evicted;
  }

  // Drops the entry under `key`, if any; holders of its value keep it.
  void remove_entry(const LruKey& key) {
    if (auto at = slots_.find(key); at != slots_.end()) erase(at);
  }

  [[nodiscard]] std::size_t size() const { return slots_.size(); }
  [[nodiscard]] std::uint64_t total_bytes() const { return total_bytes_; }
  [[nodiscard]] std::uint64_t max_entries() const { return max_entries_; }
  [[nodiscard]] std::uint64_t max_bytes() const { return max_bytes_; }

 private:
  struct Slot {
    Entry entry;  // never changed once stored; its value is what readers share
    std::uint64_t last_used = 0;
  };
  using Map = std::unordered_map<LruKey, Slot, LruKeyHash>;

  void erase(typename Map::iterator at) {
    total_bytes_ -= std::min(total_bytes_, at->second.entry.bytes);
    slots_.erase(at);
  }

  std::uint64_t max_entries_;
  std::uint64_t max_bytes_;
  std::uint64_t total_bytes_ = 0;
  std::uint64_t clock_ = 0;
  Map slots_;
};

}  // namespace morva::persist::cache
