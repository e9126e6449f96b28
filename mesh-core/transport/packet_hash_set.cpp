// Two-generation packet-hash set. The bucket hash mixes a per-process random seed into the
// packet hash so that peers who grind hashes cannot aim at one bucket. Each index stays at most
// half full, so a miss mostly ends on the first line it reads; a lookup starts the reads of both
// generations before it waits for either.
#include "mesh-core/transport/packet_hash_set.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <random>

namespace morva::mesh {
namespace {

std::uint64_t process_seed() {
  static const std::uint64_t seed = [] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }();
  return seed;
}

std::uint32_t tag_of(std::uint64_t mixed) { return static_cast<std::uint32_t>(mixed >> 32); }

// Index size for `count` hashes at most half full.
std::size_t slots_for(std::size_t count) { return std::bit_ceil(std::max<std::size_t>(16, 2 * count)); }

}  // namespace

std::uint64_t PacketHashSet::Hasher::operator()(const Hash32& h) const noexcept {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::memcpy(&a, h.data(), 8);
  std::memcpy(&b, h.data() + 8, 8);
  std::uint64_t x = (a ^ process_seed()) * 0x9E3779B97F4A7C15ULL;
  x ^= (b + process_seed()) * 0xC2B2AE3D27D4EB4FULL;
  x ^= x >> 29;
  x *= 0xFF51AFD7ED558CCDULL;
  x ^= x >> 32;
  return x;
}

void PacketHashGeneration::allocate(std::size_t slots) {
  // calloc: a large index comes as zero pages the kernel maps only when first written.
  auto* memory = static_cast<std::uint64_t*>(std::calloc(slots, sizeof(std::uint64_t)));
  if (memory == nullptr) throw std::bad_alloc();
  slots_.reset(memory);
  mask_ = slots - 1;
  touched_ = false;
}

bool PacketHashGeneration::contains(const Hash32& packet_hash, std::uint64_t mixed) const {
  if (!slots_) return false;
  const std::uint32_t tag = tag_of(mixed);
  for (std::size_t at = mixed & mask_;; at = (at + 1) & mask_) {
    const std::uint64_t slot = slots_[at];
    if (slot == 0) return false;
    if (static_cast<std::uint32_t>(slot >> 32) == tag &&
        hashes_[static_cast<std::uint32_t>(slot) - 1] == packet_hash) {
      return true;
    }
  }
}

void PacketHashGeneration::insert(const Hash32& packet_hash, std::uint64_t mixed) {
  if (contains(packet_hash, mixed)) return;
  if (!slots_) {
    allocate(slots_for(1));
  } else if ((hashes_.size() + 1) * 2 > mask_ + 1) {
    allocate((mask_ + 1) * 2);
    const PacketHashSet::Hasher hasher;
    for (std::size_t i = 0; i < hashes_.size(); ++i)
      place(hasher(hashes_[i]), static_cast<std::uint32_t>(i + 1));
  }
  hashes_.push_back(packet_hash);
  place(mixed, static_cast<std::uint32_t>(hashes_.size()));
}

void PacketHashGeneration::clear() {
  hashes_.clear();
  if (touched_) std::memset(slots_.get(), 0, (mask_ + 1) * sizeof(std::uint64_t));
  touched_ = false;
}

std::size_t PacketHashGeneration::held_bytes() const {
  return hashes_.capacity() * sizeof(Hash32) + (slots_ ? (mask_ + 1) * sizeof(std::uint64_t) : 0);
}

void PacketHashGeneration::place(std::uint64_t mixed, std::uint32_t index) {
  std::size_t at = mixed & mask_;
  while (slots_[at] != 0) at = (at + 1) & mask_;
  slots_[at] = (static_cast<std::uint64_t>(tag_of(mixed)) << 32) | index;
  touched_ = true;
}

PacketHashSet::PacketHashSet(std::size_t maximum) : maximum_(maximum) {}

void PacketHashSet::add(const Hash32& packet_hash) {
  Generation& current = generations_[current_];
  current.insert(packet_hash, Hasher{}(packet_hash));
  if (current.size() <= maximum_ / 2) return;
  current_ = 1 - current_;
  generations_[current_].clear();  // keeps the memory of the former previous generation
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
