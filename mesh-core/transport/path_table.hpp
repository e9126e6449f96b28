// The path table: paths by destination with a capacity that one interface's announces cannot
// take from the others. A flood of fresh identities on one interface evicts that interface's own
// paths once the table is full, not the paths learned elsewhere.
//
// Invariants: size() <= capacity() after every call; when an insert of a new destination finds
// the table full, the path written longest ago (inserted or replaced) on the interface that
// holds the most paths is evicted (the lowest interface index among equals). Every path is
// indexed once under its receiving interface, in write order. Iteration runs in ascending
// destination order.
// Not here: time-based expiry (the storage applies it with `erase_if`), path decisions (the
// transport's announce handling).
#pragma once

#include "mesh-core/transport/bounded_map.hpp"
#include "mesh-core/transport/tables.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace morva::mesh {

class PathTable : public SequencedTable<DestinationHash, PathEntry> {
 public:
  explicit PathTable(std::size_t capacity) : SequencedTable(capacity) {}

  // Inserts or replaces; returns the destination evicted to make room, if any.
  std::optional<DestinationHash> insert(const DestinationHash& destination, PathEntry entry) {
    std::optional<DestinationHash> evicted;
    auto it = slots_.find(destination);
    if (it != slots_.end()) {
      unindex(it->second.value.receiving_interface, it->second.seq);
    } else if (slots_.size() >= capacity_) {
      evicted = evict();
    }
    const std::uint64_t seq = next_seq_++;
    by_interface_[entry.receiving_interface].emplace(seq, destination);
    slots_.insert_or_assign(destination, Slot{std::move(entry), seq});
    return evicted;
  }

  std::optional<PathEntry> erase(const DestinationHash& destination) {
    auto it = slots_.find(destination);
    if (it == slots_.end()) return std::nullopt;
    PathEntry entry = std::move(it->second.value);
    unindex(entry.receiving_interface, it->second.seq);
    slots_.erase(it);
    return entry;
  }

  // Removes every path for which pred(destination, entry) holds, in ascending destination order,
  // and returns the removed paths in that order.
  template <class Pred>
  std::vector<std::pair<DestinationHash, PathEntry>> erase_if(Pred pred) {
    return erase_where(pred, [this](const DestinationHash&, const Slot& slot) {
      unindex(slot.value.receiving_interface, slot.seq);
    });
  }

  // Paths held for `interface`.
  [[nodiscard]] std::size_t count_on(InterfaceId interface) const {
    auto it = by_interface_.find(interface);
    return it == by_interface_.end() ? 0 : it->second.size();
  }

 private:
  void unindex(InterfaceId interface, std::uint64_t seq) {
    auto it = by_interface_.find(interface);
    if (it == by_interface_.end()) return;
    it->second.erase(seq);
    if (it->second.empty()) by_interface_.erase(it);
  }

  std::optional<DestinationHash> evict() {
    auto heaviest = by_interface_.end();
    for (auto it = by_interface_.begin(); it != by_interface_.end(); ++it) {
      if (heaviest == by_interface_.end() || it->second.size() > heaviest->second.size()) heaviest = it;
    }
    if (heaviest == by_interface_.end()) return std::nullopt;
    const DestinationHash victim = heaviest->second.begin()->second;
    (void)erase(victim);
    return victim;
  }

  // Per receiving interface: write sequence → destination, oldest first.
  std::map<InterfaceId, std::map<std::uint64_t, DestinationHash>> by_interface_;
};

}  // namespace morva::mesh
