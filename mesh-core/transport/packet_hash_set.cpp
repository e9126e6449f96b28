// Two-generation packet-hash set. Each index stays at most half full, so a miss mostly ends on
// the first line it reads; a lookup starts the reads of both generations before it waits for
// either.
#include "mesh-core/transport/packet_hash_set.hpp"

#include <algorithm>
#include <bit>

namespace morva::mesh {
namespace {

// Index size for `count` hashes at most half full.
std::size_t slots_for(std::size_t count) { return std::bit_ceil(std::max<std::size_t>(16, 2 * count)); }

}  // namespace

std::uint64_t PacketHashSet::Hasher::operator()(const Hash32& h) const noexcept {
  return seeded_bucket_hash(h.data());
}

void PacketHashGeneration::allocate(std::size_t slots) {
  // Fresh pages come zeroed: every slot free.
  slots_.reset(slots);
  mask_ = slots - 1;
  index_bits_ = static_cast<unsigned>(std::countr_zero(slots));
}

std::uint32_t PacketHashGeneration::slot_of(std::uint64_t mixed, std::size_t index) const {
  // The tag is what the 32 bits leave beside the index: the high bits of the bucket hash, which
  // the index's place in the table does not use.
  return static_cast<std::uint32_t>(((mixed >> 32) << index_bits_) | index);
}

bool PacketHashGeneration::contains(const Hash32& packet_hash, std::uint64_t mixed) const {
  if (!slots_) return false;
  const std::uint32_t tag = slot_of(mixed, 0);
  const std::uint32_t index_mask = static_cast<std::uint32_t>((std::uint64_t{1} << index_bits_) - 1);
  for (std::size_t at = mixed & mask_;; at = (at + 1) & mask_) {
    const std::uint32_t slot = slots_[at];
    if (slot == 0) return false;
    if ((slot & ~index_mask) == tag && hashes_[(slot & index_mask) - 1] == packet_hash) return true;
  }
}

void PacketHashGeneration::insert(const Hash32& packet_hash, std::uint64_t mixed) {
  if (contains(packet_hash, mixed)) return;
  if (!slots_) {
    allocate(slots_for(1));
  } else if ((hashes_.size() + 1) * 2 > mask_ + 1) {
    allocate((mask_ + 1) * 2);
    const PacketHashSet::Hasher hasher;
    for (std::size_t i = 0; i < hashes_.size(); ++i) place(hasher(hashes_[i]), i + 1);
  }
  hashes_.push_back(packet_hash);
  place(mixed, hashes_.size());
}

void PacketHashGeneration::clear() {
  hashes_.clear();
  slots_.free_all();
}

std::size_t PacketHashGeneration::held_bytes() const { return hashes_.held_bytes() + slots_.held_bytes(); }

void PacketHashGeneration::place(std::uint64_t mixed, std::size_t index) {
  std::size_t at = mixed & mask_;
  while (slots_[at] != 0) at = (at + 1) & mask_;
  slots_[at] = slot_of(mixed, index);
}

PacketHashSet::PacketHashSet(std::size_t maximum) : maximum_(maximum) {}

void PacketHashSet::add(const Hash32& packet_hash) {
  Generation& current = generations_[current_];
  current.insert(packet_hash, Hasher{}(packet_hash));
  if (current.size() <= maximum_ / 2) return;
  current_ = 1 - current_;
  generations_[current_].clear();
}

void PacketHashSet::restore(const Hash32& packet_hash) {
  generations_[current_].insert(packet_hash, Hasher{}(packet_hash));
}

bool PacketHashSet::contains(const Hash32& packet_hash) const {
  const std::uint64_t mixed = Hasher{}(packet_hash);
  const Generation& previous = generations_[1 - current_];
  previous.prefetch(mixed);
  return generations_[current_].contains(packet_hash, mixed) || previous.contains(packet_hash, mixed);
}

}  // namespace morva::mesh
