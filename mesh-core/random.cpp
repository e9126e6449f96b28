// The OS-backed and the deterministic random sources.
#include "mesh-core/random.hpp"

#include "morva-crypto/primitives.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace morva::mesh {

void OsRandomSource::fill(std::span<std::uint8_t> out) {
  auto filled = crypto::os_random_fill(out);
  if (filled) return;
  std::fprintf(stderr, "mesh: operating-system random source failed: %s\n", filled.error().message().c_str());
  std::abort();
}

void DeterministicRandomSource::fill(std::span<std::uint8_t> out) {
  std::size_t written = 0;
  while (written < out.size()) {
    std::array<std::uint8_t, 16> block_input{};
    for (std::size_t i = 0; i < 8; ++i) {
      block_input[i] = static_cast<std::uint8_t>(seed_ >> (56 - 8 * i));
      block_input[8 + i] = static_cast<std::uint8_t>(counter_ >> (56 - 8 * i));
    }
    ++counter_;
    const auto block = crypto::sha256(block_input);
    const std::size_t n = std::min(block.size(), out.size() - written);
    std::copy_n(block.begin(), n, out.begin() + static_cast<std::ptrdiff_t>(written));
    written += n;
  }
}

}  // namespace morva::mesh
