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
// way to continue key generation without randomness.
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
