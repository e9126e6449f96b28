// Operating-system randomness behind the process-wide health gate, and the PQCLEAN_randombytes
// hook through which PQClean draws.
//
// Invariants: `os_rng_health` is only ever read here with a plain atomic load; a value of 2
// refuses every draw before any system call. The PQClean hook serves one thread-local override
// at most once; without one it reads getrandom and, since PQClean cannot handle a failed draw,
// aborts the process rather than let it continue on unfilled memory.
// Not here: a start-up health test (none is run; the gate therefore never refuses by itself).
#include "base/os_error.hpp"
#include "base/try.hpp"
#include "morva-crypto/pqclean_randomness.hpp"
#include "morva-crypto/primitives.hpp"
#include "morva-crypto/random_internal.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/random.h>

namespace morva::crypto {
namespace {

std::atomic<std::uint8_t> g_os_rng_health{0};
std::atomic<detail::GetrandomFn> g_getrandom{nullptr};

constexpr std::uint8_t RNG_HEALTH_FAILED = 2;

// getrandom until the buffer is full; the error text on failure.
std::expected<void, std::string> getrandom_fill(std::uint8_t* out, std::size_t n) {
  while (n > 0) {
    detail::GetrandomFn fn = g_getrandom.load(std::memory_order_relaxed);
    ssize_t got = fn ? fn(out, n, 0) : ::getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      return std::unexpected(os_error_text(err));
    }
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return {};
}

struct Override {
  const std::uint8_t* bytes = nullptr;
  std::size_t size = 0;
  bool armed = false;
  bool spent = false;
};
thread_local Override t_override;

}  // namespace

std::uint8_t os_rng_health() { return g_os_rng_health.load(std::memory_order_relaxed); }

void set_os_rng_health(std::uint8_t state) { g_os_rng_health.store(state, std::memory_order_relaxed); }

namespace detail {

void set_getrandom_for_testing(GetrandomFn fn) { g_getrandom.store(fn, std::memory_order_relaxed); }

bool rng_is_blocked() { return os_rng_health() == RNG_HEALTH_FAILED; }

CryptoResult<void> draw_for_key(std::span<std::uint8_t> buffer) {
  if (auto filled = getrandom_fill(buffer.data(), buffer.size()); !filled) {
    secure_wipe(buffer);
    return std::unexpected(CryptoError::fault("OsRng fill: " + filled.error()));
  }
  return {};
}

FixedRandomness::FixedRandomness(ByteView bytes) {
  if (t_override.armed) std::abort();  // nesting would hand the wrong bytes to a draw
  t_override = Override{bytes.data(), bytes.size(), true, false};
}

FixedRandomness::~FixedRandomness() { t_override = Override{}; }

bool FixedRandomness::is_spent() const { return t_override.spent; }

}  // namespace detail

CryptoResult<void> os_random_fill(std::span<std::uint8_t> buffer) {
  if (detail::rng_is_blocked()) {
    return std::unexpected(
        CryptoError::rng_health_check("OS RNG failed the SP 800-90B startup health-check; refusing to draw"));
  }
  if (buffer.empty()) return {};
  if (auto filled = getrandom_fill(buffer.data(), buffer.size()); !filled) {
    return std::unexpected(CryptoError::serialization("OsRng fill: " + filled.error()));
  }
  return {};
}

CryptoResult<Bytes> os_random_bytes(std::size_t n) {
  Bytes out(n, 0);
  MORVA_TRY(os_random_fill(out));
  return out;
}

}  // namespace morva::crypto

extern "C" int PQCLEAN_randombytes(std::uint8_t* output, std::size_t n) {
  using morva::crypto::t_override;
  if (t_override.armed && !t_override.spent) {
    if (n != t_override.size) std::abort();  // a draw we did not plan for: the seed layout changed
    std::memcpy(output, t_override.bytes, n);
    t_override.spent = true;
    return 0;
  }
  if (!morva::crypto::getrandom_fill(output, n)) std::abort();
  return 0;
}

namespace morva::crypto {

CryptoResult<Uuid> random_uuid_v4() {
  std::array<std::uint8_t, 16> random{};
  MORVA_TRY(os_random_fill(random));
  return Uuid::v4_from_random(random);
}

}  // namespace morva::crypto
