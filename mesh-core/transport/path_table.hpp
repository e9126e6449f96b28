// The path table: paths by destination with a capacity that one source's announces cannot take
// from the others. Each path is held under the source it came from (a remote address, which all
// of a listener's connections from that address share, or an interface); a source holds at most
// its own share, and a flood of fresh identities from one source replaces that source's own
// paths, never the paths learned from elsewhere.
//
// Invariants: size() <= capacity() and every source holds at most per_source() paths after every
// call. A new destination from a source at its share evicts that source's path written longest
// ago; otherwise, in a full table, the path written longest ago under the source that holds the
// most paths is evicted (the smallest source among equals). Every path is indexed once under its
// source, in write order, and once by its expiry, so that the earliest expiry and the expired
// paths are found without a walk over the table (the transport asks after every packet).
// Iteration runs in ascending destination order.
// Not here: path decisions (the transport's announce handling), which address an interface comes
// from (the transport's).
#pragma once

#include "mesh-core/transport/bounded_map.hpp"
#include "mesh-core/transport/tables.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace morva::mesh {

class PathTable : public SequencedTable<DestinationHash, PathEntry> {
 public:
  PathTable(std::size_t capacity, std::size_t per_source)
      : SequencedTable(capacity), per_source_(std::max<std::size_t>(per_source, 1)) {}

  [[nodiscard]] std::size_t per_source() const { return per_source_; }

  // Inserts or replaces under the receiving interface as the source; the destination evicted to
  // make room, if any.
  std::optional<DestinationHash> insert(const DestinationHash& destination, PathEntry entry) {
    const IngressSource source{entry.receiving_interface};
    return insert(source, destination, std::move(entry));
  }

  // Inserts or replaces under `source`; the destination evicted to make room, if any.
  std::optional<DestinationHash> insert(const IngressSource& source, const DestinationHash& destination,
                                        PathEntry entry) {
    std::optional<DestinationHash> evicted;
    auto it = slots_.find(destination);
    const bool present = it != slots_.end();
    if (present) unindex(destination, it->second);
    if (count_from(source) >= per_source_) {
      evicted = evict_from(by_source_.find(source));
    } else if (!present && slots_.size() >= capacity_) {
      evicted = evict_from(heaviest());
    }
    const std::uint64_t seq = next_seq_++;
    by_source_[source].emplace(seq, destination);
    sources_.insert_or_assign(destination, source);
    by_expiry_.emplace(entry.expires, destination);
    slots_.insert_or_assign(destination, Slot{std::move(entry), seq});
    return evicted;
  }

  std::optional<PathEntry> erase(const DestinationHash& destination) {
    auto it = slots_.find(destination);
    if (it == slots_.end()) return std::nullopt;
    PathEntry entry = std::move(it->second.value);
    unindex(destination, it->second);
    slots_.erase(it);
    return entry;
  }

  // The earliest expiry of any path; none when the table is empty.
  [[nodiscard]] std::optional<TimeMs> earliest_expiry() const {
    if (by_expiry_.empty()) return std::nullopt;
    return by_expiry_.begin()->first;
  }

  // Removes every path that expires before `now` and returns the removed paths in ascending
  // destination order; costs the expired paths alone.
  std::vector<std::pair<DestinationHash, PathEntry>> erase_expired(TimeMs now) {
    std::vector<std::pair<DestinationHash, PathEntry>> removed;
    while (!by_expiry_.empty() && by_expiry_.begin()->first < now) {
      const DestinationHash destination = by_expiry_.begin()->second;
      std::optional<PathEntry> entry = erase(destination);
      if (!entry) {  // every record has its path; kept from looping all the same
        by_expiry_.erase(by_expiry_.begin());
        continue;
      }
      removed.emplace_back(destination, std::move(*entry));
    }
    std::ranges::sort(removed, {}, &std::pair<DestinationHash, PathEntry>::first);
    return removed;
  }

  // Removes every path for which pred(destination, entry) holds, in ascending destination order,
  // and returns the removed paths in that order.
  template <class Pred>
  std::vector<std::pair<DestinationHash, PathEntry>> erase_if(Pred pred) {
    return erase_where(
        pred, [this](const DestinationHash& destination, const Slot& slot) { unindex(destination, slot); });
  }

  // Paths held under `source`.
  [[nodiscard]] std::size_t count_from(const IngressSource& source) const {
    auto it = by_source_.find(source);
    return it == by_source_.end() ? 0 : it->second.size();
  }

 private:
  using Index = std::map<IngressSource, std::map<std::uint64_t, DestinationHash>>;

  void unindex(const DestinationHash& destination, const Slot& slot) {
    by_expiry_.erase({slot.value.expires, destination});
    const std::uint64_t seq = slot.seq;
    auto source = sources_.find(destination);
    if (source == sources_.end()) return;
    if (auto it = by_source_.find(source->second); it != by_source_.end()) {
      it->second.erase(seq);
      if (it->second.empty()) by_source_.erase(it);
    }
    sources_.erase(source);
  }

  Index::iterator heaviest() {
    auto heaviest = by_source_.end();
    for (auto it = by_source_.begin(); it != by_source_.end(); ++it) {
      if (heaviest == by_source_.end() || it->second.size() > heaviest->second.size()) heaviest = it;
    }
    return heaviest;
  }

  std::optional<DestinationHash> evict_from(Index::iterator source) {
    if (source == by_source_.end()) return std::nullopt;
    const DestinationHash victim = source->second.begin()->second;
    (void)erase(victim);
    return victim;
  }

  std::size_t per_source_;
  // Per source: write sequence → destination, oldest first; and each path's source.
  Index by_source_;
  std::map<DestinationHash, IngressSource> sources_;
  std::set<std::pair<TimeMs, DestinationHash>> by_expiry_;
};

}  // namespace morva::mesh
