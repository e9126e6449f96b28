// SipHash-1-3 (one compression round, three finalisation rounds), the keyed 64-bit hash that
// fingerprints migration scripts. Streaming: bytes written in several chunks hash exactly as
// their concatenation. Not a MAC for outside input here; the key is whatever the caller gives.
#pragma once

#include "base/bytes.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace morva::persist::store {

class SipHasher13 {
 public:
  SipHasher13(std::uint64_t key0, std::uint64_t key1);

  // Appends `bytes` to the hashed stream.
  void write(ByteView bytes);

  // The hash of everything written so far; the hasher is left unchanged.
  [[nodiscard]] std::uint64_t finish() const;

 private:
  void compress(std::uint64_t block);

  std::uint64_t v0_, v1_, v2_, v3_;
  std::array<std::uint8_t, 8> tail_{};
  std::size_t tail_len_ = 0;
  std::uint64_t total_len_ = 0;
};

}  // namespace morva::persist::store
