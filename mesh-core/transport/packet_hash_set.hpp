// The duplicate-suppression set: the full hashes of packets seen or sent, kept in two generations
// so that the memory stays bounded while recent hashes are never forgotten early.
//
// Invariants: the current generation holds at most half the maximum between calls; an add that
// takes it past half rotates (current becomes previous, the old previous is emptied, the memory
// of its hashes handed back, and becomes current), so a hash is forgotten at the second rotation
// after it was last added.
// Not here: persistence of the hashes (the file-backed store writes `current`/`previous`).
#pragma once

#include "mesh-core/packet.hpp"
#include "mesh-core/transport/flat_blocks.hpp"

#include <cstddef>
#include <cstdint>

namespace morva::mesh {

// One generation: its hashes in the order they came, in blocks of their own, found through an
// open-addressing index of 32-bit slots (the hash's place in the generation under a short tag from
// its bucket hash), so that a lookup mostly reads one index line and compares a full hash only on
// a tag match. Iterates in insertion order.
class PacketHashGeneration {
 public:
  using Hashes = BlockVector<Hash32, 1024>;
  using const_iterator = Hashes::const_iterator;

  // Holds no memory until the first hash: what a generation takes grows with what it holds, so a
  // node that saw little traffic holds little, whatever the maximum.
  PacketHashGeneration() = default;

  [[nodiscard]] const_iterator begin() const { return hashes_.begin(); }
  [[nodiscard]] const_iterator end() const { return hashes_.end(); }
  [[nodiscard]] std::size_t size() const { return hashes_.size(); }
  [[nodiscard]] bool empty() const { return hashes_.empty(); }

  // `mixed` is the set's bucket hash of `packet_hash`.
  [[nodiscard]] bool contains(const Hash32& packet_hash, std::uint64_t mixed) const;
  // Asks the memory system for the index line a lookup of `mixed` starts on.
  void prefetch(std::uint64_t mixed) const {
    if (slots_) __builtin_prefetch(slots_.line(mixed & mask_));
  }
  // Adds the hash unless present.
  void insert(const Hash32& packet_hash, std::uint64_t mixed);
  // Empties the generation, handing its hashes' blocks back; the index stays, emptied, for the
  // hashes to come (growing it again from nothing at every rotation costs each packet more).
  void clear();
  // Bytes of memory the generation holds (hashes and index).
  [[nodiscard]] std::size_t held_bytes() const;

 private:
  void allocate(std::size_t slots);
  // The slot of `mixed` for the hash at `index` (index 0 alone: its tag bits).
  [[nodiscard]] std::uint32_t slot_of(std::uint64_t mixed, std::size_t index) const;
  void place(std::uint64_t mixed, std::size_t index);

  Hashes hashes_;
  // 0: free; else the tag above 1 + the index into hashes_ (index_bits_ bits, the index's size).
  PageSlots slots_;
  std::size_t mask_ = 0;  // slots - 1, or 0 with no index yet
  unsigned index_bits_ = 0;
};

class PacketHashSet {
 public:
  // `maximum` is the combined bound of both generations.
  explicit PacketHashSet(std::size_t maximum);

  // Inserts into the current generation (the previous one is not consulted), rotating when the
  // current generation then holds more than maximum / 2 hashes.
  void add(const Hash32& packet_hash);
  [[nodiscard]] bool contains(const Hash32& packet_hash) const;

  // Restores hashes into the current generation without rotating (loading a saved set).
  void restore(const Hash32& packet_hash);

  struct Hasher {
    std::uint64_t operator()(const Hash32& h) const noexcept;
  };
  using Generation = PacketHashGeneration;

  [[nodiscard]] const Generation& current() const { return generations_[current_]; }
  [[nodiscard]] const Generation& previous() const { return generations_[1 - current_]; }
  [[nodiscard]] std::size_t maximum() const { return maximum_; }

 private:
  std::size_t maximum_;
  Generation generations_[2];
  int current_ = 0;
};

}  // namespace morva::mesh
