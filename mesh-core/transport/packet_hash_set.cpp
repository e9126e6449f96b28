// Two-generation packet-hash set. The bucket hash mixes a per-process random seed into the
// packet hash so that peers who grind hashes cannot aim at one bucket.
#include "mesh-core/transport/packet_hash_set.hpp"

#include <cstring>
#include <random>
#include <utility>

namespace morva::mesh {
namespace {

std::uint64_t process_seed() {
  static const std::uint64_t seed = [] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }();
  return seed;
}

}  // namespace

std::size_t PacketHashSet::Hasher::operator()(const Hash32& h) const noexcept {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::memcpy(&a, h.data(), 8);
  std::memcpy(&b, h.data() + 8, 8);
  std::uint64_t x = (a ^ process_seed()) * 0x9E3779B97F4A7C15ULL;
  x ^= (b + process_seed()) * 0xC2B2AE3D27D4EB4FULL;
  x ^= x >> 29;
  return static_cast<std::size_t>(x);
}

PacketHashSet::PacketHashSet(std::size_t maximum) : maximum_(maximum) {}

void PacketHashSet::add(const Hash32& packet_hash) {
  current_.insert(packet_hash);
  if (current_.size() <= maximum_ / 2) return;
  std::swap(current_, previous_);
  current_.clear();  // keeps the buckets of the former previous generation
}

bool PacketHashSet::contains(const Hash32& packet_hash) const {
  return current_.contains(packet_hash) || previous_.contains(packet_hash);
}

}  // namespace morva::mesh
