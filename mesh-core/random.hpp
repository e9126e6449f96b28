// The random source that mesh operations take from their caller (IVs, ephemeral keys, ratchets,
// random hashes, path-request tags). The mesh core never reaches for randomness itself, so tests
// can wire nodes together with a deterministic source.
// Not here: key derivation, nonce bookkeeping.
#pragma once

#include "base/bytes.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace morva::mesh {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills `out` completely.
  virtual void fill(std::span<std::uint8_t> out) = 0;

  [[nodiscard]] Bytes bytes(std::size_t n) {
    Bytes out(n);
    fill(out);
    return out;
  }
  template <std::size_t N>
  [[nodiscard]] std::array<std::uint8_t, N> array() {
    std::array<std::uint8_t, N> out{};
    fill(out);
    return out;
  }
};

// The operating system's generator. A failing OS generator aborts the process: there is no sound
// way to continue key generation without randomness. Small draws are served from a buffer of the
// calling thread, filled from the generator RANDOM_POOL_BYTES at a time (a link's IVs, keys and
// hashes, one system call instead of one a draw); each byte served is wiped from the buffer, the
// buffer is dropped in a forked child (parent and child must never share a byte), and a draw made
// while the generator's health gate is closed fails as an unbuffered one would.
inline constexpr std::size_t RANDOM_POOL_BYTES = 256;
class OsRandomSource final : public RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override;
};

// A reproducible stream: SHA-256(seed ‖ counter) blocks. For tests and simulations only.
class DeterministicRandomSource final : public RandomSource {
 public:
  explicit DeterministicRandomSource(std::uint64_t seed) : seed_(seed) {}
  void fill(std::span<std::uint8_t> out) override;

 private:
  std::uint64_t seed_;
  std::uint64_t counter_ = 0;
};

}  // namespace morva::mesh
