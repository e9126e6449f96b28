// Unsigned 64-bit arithmetic that stops at the type's bounds instead of wrapping (times, counts
// and sizes read from peers, where a wrap would turn a far deadline into a past one).
#pragma once

#include <cstdint>
#include <limits>

namespace morva {

inline constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();
// The largest value a signed 64-bit column holds, for checking unsigned values before they are stored.
inline constexpr std::uint64_t I64_MAX = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

inline constexpr std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > U64_MAX - b ? U64_MAX : a + b;
}
inline constexpr std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
inline constexpr std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  return a != 0 && b > U64_MAX / a ? U64_MAX : a * b;
}

}  // namespace morva
