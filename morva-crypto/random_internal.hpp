// Internal to morva-crypto: the pieces of the random source that the key-drawing operations share.
#pragma once

#include "morva-crypto/primitives.hpp"

#include <span>
#include <sys/types.h>

namespace morva::crypto::detail {

// True when `os_rng_health` is in its failed state (2).
[[nodiscard]] bool rng_is_blocked();

// Fills a key buffer from getrandom without consulting the gate (callers check it first with
// their own refusal text). A generator failure wipes the buffer and is a `Fault`.
[[nodiscard]] CryptoResult<void> draw_for_key(std::span<std::uint8_t> buffer);

// The system call behind every draw, replaceable so that tests can inject generator failures.
// nullptr restores getrandom. Not for use outside tests.
using GetrandomFn = ssize_t (*)(void* buffer, std::size_t length, unsigned int flags);
void set_getrandom_for_testing(GetrandomFn fn);

}  // namespace morva::crypto::detail
