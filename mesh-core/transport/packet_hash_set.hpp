// The duplicate-suppression set: the full hashes of packets seen or sent, kept in two generations
// so that the memory stays bounded while recent hashes are never forgotten early.
//
// Invariants: the current generation holds at most half the maximum between calls; an add that
// takes it past half rotates (current becomes previous, the old previous is emptied in place and
// becomes current), so a hash is forgotten at the second rotation after it was last added.
// Not here: persistence of the hashes (the file-backed store writes `current`/`previous`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_set>

#include "mesh-core/packet.hpp"

namespace morva::mesh {

class PacketHashSet {
 public:
  // `maximum` is the combined bound of both generations.
  explicit PacketHashSet(std::size_t maximum);

  // Inserts into the current generation (the previous one is not consulted), rotating when the
  // current generation then holds more than maximum / 2 hashes.
  void add(const Hash32& packet_hash);
  [[nodiscard]] bool contains(const Hash32& packet_hash) const;

  // Restores hashes into the current generation without rotating (loading a saved set).
  void restore(const Hash32& packet_hash) { current_.insert(packet_hash); }

  struct Hasher {
    std::size_t operator()(const Hash32& h) const noexcept;
  };
  using Generation = std::unordered_set<Hash32, Hasher>;

  [[nodiscard]] const Generation& current() const { return current_; }
  [[nodiscard]] const Generation& previous() const { return previous_; }
  [[nodiscard]] std::size_t maximum() const { return maximum_; }

 private:
  std::size_t maximum_;
  Generation current_;
  Generation previous_;
};

}  // namespace morva::mesh
