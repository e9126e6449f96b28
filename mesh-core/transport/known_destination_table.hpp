// The identities a node remembers from announces, by destination: the public keys of each
// (X25519, then Ed25519), in a flat table that holds 80 bytes a record and two to four 4-byte
// index slots, for a table kept whole long after the announces that filled it.
//
// Invariants: one record per destination; the index is at most half full and finds every record;
// `smallest_`, when not empty, holds the smallest destinations of the table in ascending order,
// every other one greater than its last, so that evicting the smallest rarely reads the whole.
// Iteration runs in no particular order. Not here: the capacity (the storage passes it in).
#pragma once

#include "mesh-core/packet.hpp"
#include "mesh-core/transport/flat_blocks.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace morva::mesh {

struct KnownDestinationRecord {
  DestinationHash destination;
  std::array<std::uint8_t, 64> keys{};
};

class KnownDestinationTable {
 public:
  using Keys = std::array<std::uint8_t, 64>;
  using const_iterator = BlockVector<KnownDestinationRecord, 512>::const_iterator;

  [[nodiscard]] std::size_t size() const { return records_.size(); }
  [[nodiscard]] bool empty() const { return records_.empty(); }
  [[nodiscard]] const_iterator begin() const { return records_.begin(); }
  [[nodiscard]] const_iterator end() const { return records_.end(); }

  [[nodiscard]] const Keys* find(const DestinationHash& destination) const;
  [[nodiscard]] bool contains(const DestinationHash& destination) const {
    return find(destination) != nullptr;
  }

  // Replaces the keys of a present destination; else, with `capacity` (at least 1) records held,
  // first evicts the smallest destination, then adds this one.
  void remember(const DestinationHash& destination, const Keys& keys, std::size_t capacity);

  // Bytes of memory the table holds (records, index and the smallest kept aside).
  [[nodiscard]] std::size_t held_bytes() const;

 private:
  // The index slot holding `destination`, or the free slot where it would go.
  [[nodiscard]] std::size_t slot_for(const DestinationHash& destination) const;
  void grow_index(std::size_t slots);
  void evict_smallest();
  void note_added(const DestinationHash& destination);

  BlockVector<KnownDestinationRecord, 512> records_;
  // 0: free; else 1 + the record's place in records_.
  PageSlots slots_;
  std::size_t mask_ = 0;  // slots - 1, or 0 with no index yet
  std::vector<DestinationHash> smallest_;
};

}  // namespace morva::mesh
