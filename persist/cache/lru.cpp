// The key hash of LruCache: the digest's four words mixed under a key drawn once per process.
#include "persist/cache/lru.hpp"

#include <cstring>
#include <random>

namespace morva::persist::cache {
namespace {

struct HashKey {
  std::uint64_t words[4];
  HashKey() {
    std::random_device device;
    for (auto& w : words) w = (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }
};

std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

}  // namespace

std::size_t LruKeyHash::operator()(const LruKey& key) const noexcept {
  static const HashKey hash_key;
  std::uint64_t h = 0;
  for (int i = 0; i < 4; ++i) {
    std::uint64_t word;
    std::memcpy(&word, key.data() + 8 * i, sizeof word);
    h = mix(h ^ word ^ hash_key.words[i]);
  }
  return static_cast<std::size_t>(h);
}

}  // namespace morva::persist::cache
