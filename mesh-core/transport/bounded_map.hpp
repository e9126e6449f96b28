// An ordered map with a capacity: the transport tables that peers can feed are kept in these, so
// a flood of announces, link requests or forwarded packets cannot grow memory without limit.
//
// Invariants: size() <= capacity() after every call; when an insert of a new key would exceed the
// capacity, the entry written longest ago (inserted or replaced) is evicted first. Iteration runs
// in ascending key order. Write order is tracked in a queue of (sequence, key) whose stale records
// are skipped on eviction and compacted once they outnumber the live ones, on writes and removals
// alike: a table emptied after a flood keeps no record of it.
// Not here: time-based expiry (the storage applies it with `erase_if`).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace morva::mesh {

// What both capacity-bounded tables (this map and the path table) share: entries by key, each
// with the sequence number of its last write, read in ascending key order.
template <class K, class V>
class SequencedTable {
 public:
  [[nodiscard]] std::size_t size() const { return slots_.size(); }
  [[nodiscard]] bool empty() const { return slots_.empty(); }
  [[nodiscard]] std::size_t capacity() const { return capacity_; }
  [[nodiscard]] bool contains(const K& key) const { return slots_.contains(key); }

  [[nodiscard]] const V* find(const K& key) const {
    auto it = slots_.find(key);
    return it == slots_.end() ? nullptr : &it->second.value;
  }

  template <class F>
  void for_each(F f) const {
    for (const auto& [key, slot] : slots_) f(key, slot.value);
  }

  [[nodiscard]] std::vector<K> keys() const {
    std::vector<K> out;
    out.reserve(slots_.size());
    for (const auto& entry : slots_) out.push_back(entry.first);
    return out;
  }

 protected:
  explicit SequencedTable(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

  struct Slot {
    V value;
    std::uint64_t seq;
  };

  // Removes every entry for which pred(key, value) holds, in ascending key order, telling
  // on_remove(key, slot) before each goes, and returns the removed entries in that order.
  template <class Pred, class OnRemove>
  std::vector<std::pair<K, V>> erase_where(Pred pred, OnRemove on_remove) {
    std::vector<std::pair<K, V>> removed;
    for (auto it = slots_.begin(); it != slots_.end();) {
      if (pred(it->first, std::as_const(it->second.value))) {
        on_remove(it->first, std::as_const(it->second));
        removed.emplace_back(it->first, std::move(it->second.value));
        it = slots_.erase(it);
      } else {
        ++it;
      }
    }
    return removed;
  }

  std::size_t capacity_;
  std::map<K, Slot> slots_;
  std::uint64_t next_seq_ = 0;
};

template <class K, class V>
class BoundedMap : public SequencedTable<K, V> {
  using Base = SequencedTable<K, V>;
  using Slot = typename Base::Slot;
  using Base::capacity_;
  using Base::next_seq_;
  using Base::slots_;

 public:
  explicit BoundedMap(std::size_t capacity) : Base(capacity) {}

  [[nodiscard]] V* find_mut(const K& key) {
    auto it = slots_.find(key);
    return it == slots_.end() ? nullptr : &it->second.value;
  }

  // Inserts or replaces; returns the key evicted to make room, if any.
  std::optional<K> insert(const K& key, V value) {
    const std::uint64_t seq = next_seq_++;
    const bool inserted = slots_.insert_or_assign(key, Slot{std::move(value), seq}).second;
    order_.emplace_back(seq, key);
    std::optional<K> evicted;
    if (inserted && slots_.size() > capacity_) evicted = evict_oldest();
    compact_if_stale();
    return evicted;
  }

  std::optional<V> erase(const K& key) {
    auto it = slots_.find(key);
    if (it == slots_.end()) return std::nullopt;
    V value = std::move(it->second.value);
    slots_.erase(it);
    compact_if_stale();
    return value;
  }

  // Removes every entry for which pred(key, value) holds, in ascending key order, and returns
  // the removed entries in that order.
  template <class Pred>
  std::vector<std::pair<K, V>> erase_if(Pred pred) {
    auto removed = this->erase_where(pred, [](const K&, const Slot&) {});
    compact_if_stale();
    return removed;
  }

  // Records in the write-order queue, live and stale.
  [[nodiscard]] std::size_t queued() const { return order_.size(); }

 private:
  void compact_if_stale() {
    if (order_.size() > 2 * slots_.size() + 64) compact();
  }

  std::optional<K> evict_oldest() {
    while (!order_.empty()) {
      auto [seq, key] = std::move(order_.front());
      order_.pop_front();
      auto it = slots_.find(key);
      if (it == slots_.end() || it->second.seq != seq) continue;  // replaced or removed since
      slots_.erase(it);
      return key;
    }
    return std::nullopt;
  }

  void compact() {
    std::vector<std::pair<std::uint64_t, K>> live;
    live.reserve(slots_.size());
    for (const auto& [key, slot] : slots_) live.emplace_back(slot.seq, key);
    std::sort(live.begin(), live.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // A fresh queue, so that the blocks the stale records took go back too.
    order_ = std::deque<std::pair<std::uint64_t, K>>(std::make_move_iterator(live.begin()),
                                                     std::make_move_iterator(live.end()));
  }

  std::deque<std::pair<std::uint64_t, K>> order_;
};

}  // namespace morva::mesh
