// Big-endian integers in byte strings (the order of every binary form on the wire).
#pragma once

#include "base/bytes.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

namespace morva {

inline void append_be32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
inline void append_be64(Bytes& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
// The low `width` bytes of v.
inline void append_be(Bytes& out, std::uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Precondition: at least 4 bytes.
[[nodiscard]] inline std::uint32_t load_be32(ByteView bytes) {
  std::uint32_t v = 0;
  std::memcpy(&v, bytes.data(), sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  return v;
}
// Precondition: at least 8 bytes.
[[nodiscard]] inline std::uint64_t load_be64(ByteView bytes) {
  std::uint64_t v = 0;
  std::memcpy(&v, bytes.data(), sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  return v;
}

}  // namespace morva
