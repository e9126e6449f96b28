// The OS-backed and the deterministic random sources.
#include "mesh-core/random.hpp"

#include "morva-crypto/primitives.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>

namespace morva::mesh {

namespace {

void fill_or_abort(std::span<std::uint8_t> out) {
  auto filled = crypto::os_random_fill(out);
  if (filled) return;
  std::fprintf(stderr, "mesh: operating-system random source failed: %s\n", filled.error().message().c_str());
  std::abort();
}

constexpr std::uint8_t RNG_HEALTH_FAILED = 2;  // the gate's closed state (crypto::os_rng_health)

// Advanced in a forked child, before it runs anything else: every buffer filled before is stale.
std::atomic<std::uint64_t> g_fork_generation{0};
const bool FORK_HANDLER = [] {
  ::pthread_atfork(nullptr, nullptr, [] { g_fork_generation.fetch_add(1, std::memory_order_relaxed); });
  return true;
}();

// The bytes not served yet are the last `left` of `bytes`; the rest is wiped.
struct Pool {
  std::array<std::uint8_t, RANDOM_POOL_BYTES> bytes{};
  std::size_t left = 0;
  std::uint64_t generation = 0;
  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() { crypto::secure_wipe(bytes); }
};
thread_local Pool t_pool;

}  // namespace

void OsRandomSource::fill(std::span<std::uint8_t> out) {
  (void)FORK_HANDLER;
  // The gate is the generator's: a closed one refuses every draw, buffered bytes or not.
  if (out.size() > RANDOM_POOL_BYTES / 4 || crypto::os_rng_health() == RNG_HEALTH_FAILED) {
    fill_or_abort(out);
    return;
  }
  Pool& pool = t_pool;
  const std::uint64_t generation = g_fork_generation.load(std::memory_order_relaxed);
  if (pool.generation != generation || pool.left < out.size()) {
    crypto::secure_wipe(pool.bytes);
    pool.left = 0;
    fill_or_abort(pool.bytes);
    pool.left = pool.bytes.size();
    pool.generation = generation;
  }
  const std::span<std::uint8_t> served =
      std::span(pool.bytes).subspan(pool.bytes.size() - pool.left, out.size());
  std::copy(served.begin(), served.end(), out.begin());
  crypto::secure_wipe(served);
  pool.left -= out.size();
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
