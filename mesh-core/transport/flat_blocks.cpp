// The pages and the bucket hash of the flat tables.
#include "mesh-core/transport/flat_blocks.hpp"

#include <cstring>
#include <new>
#include <random>
#include <sys/mman.h>

namespace morva::mesh {
namespace {

// Drawn once, on the first call, and unchanged until the process ends: an index filled under one
// seed could not be searched under another.
std::uint64_t process_seed() {
  static const std::uint64_t seed = [] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }();
  return seed;
}

}  // namespace

void* map_pages(std::size_t bytes) {
  void* memory =
      ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  // mmap reports failure with MAP_FAILED, not null, so a null test would miss it.
  if (memory == MAP_FAILED) throw std::bad_alloc();
  return memory;
}

void unmap_pages(void* memory, std::size_t bytes) noexcept {
  if (memory != nullptr) ::munmap(memory, bytes);
}

std::uint64_t seeded_bucket_hash(const std::uint8_t* bytes16) noexcept {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  // Copied rather than cast, since the 16 bytes need not be aligned for a 64-bit read.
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
