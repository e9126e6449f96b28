// The bucket hash of the flat tables' indexes.
#include "mesh-core/transport/flat_blocks.hpp"

#include <cstring>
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

}  // namespace

std::uint64_t seeded_bucket_hash(const std::uint8_t* bytes16) noexcept {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::memcpy(&a, bytes16, 8);
  std::memcpy(&b, bytes16 + 8, 8);
  std::uint64_t x = (a ^ process_seed()) * 0x9E3779B97F4A7C15ULL;
  x ^= (b + process_seed()) * 0xC2B2AE3D27D4EB4FULL;
  x ^= x >> 29;
  x *= 0xFF51AFD7ED558CCDULL;
  x ^= x >> 32;
  return x;
}

}  // namespace morva::mesh
