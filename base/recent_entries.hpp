// `RecentEntries`: values by key, kept for a time window from when each was first recorded and
// at most `capacity` at once, oldest first. Recording a key again neither replaces nor renews
// it; expiry and eviction take from the front only, so each call is amortised constant time.
// Not thread-safe: the owner locks.
#pragma once

#include "base/time.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <unordered_map>
#include <utility>

namespace morva {

template <typename Key, typename Value, typename Hash = std::hash<Key>>
class RecentEntries {
 public:
  using Clock = std::function<Timestamp()>;

  RecentEntries(std::uint64_t window_secs, std::size_t capacity, Clock clock)
      // The window is bounded by the largest signed millisecond count, in seconds.
      : window_secs_(std::min<std::uint64_t>(window_secs, 9'223'372'036'854'775ULL)),
        capacity_(capacity),
        clock_(std::move(clock)) {}

  // The value recorded under `key` within the window; null when there is none.
  [[nodiscard]] Value* find(const Key& key) {
    expire();
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second;
  }

  // Records `value` under `key` now; false, with nothing changed, when the key is held already.
  // A full memory forgets its oldest entry first.
  bool insert(const Key& key, Value value) {
    expire();
    if (index_.contains(key)) return false;
    if (!order_.empty() && order_.size() >= capacity_) forget_oldest();
    order_.emplace_back(key, clock_());
    index_.emplace(key, std::move(value));
    return true;
  }

  [[nodiscard]] std::size_t size() const { return order_.size(); }

 private:
  void forget_oldest() {
    index_.erase(order_.front().first);
    order_.pop_front();
  }
  // An entry recorded exactly at the cut-off is still within the window.
  void expire() {
    const Timestamp cutoff = clock_()
                                 .checked_sub(Duration::from_secs(window_secs_))
                                 .value_or(Timestamp::from_unix_seconds(INT64_MIN / 1000));
    while (!order_.empty() && order_.front().second < cutoff) forget_oldest();
  }

  std::uint64_t window_secs_;
  std::size_t capacity_;
  Clock clock_;
  std::deque<std::pair<Key, Timestamp>> order_;
  std::unordered_map<Key, Value, Hash> index_;
};

}  // namespace morva
