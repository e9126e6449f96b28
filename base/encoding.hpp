// Text encodings of byte strings: lower-case hex, RFC 4648 base64 (standard alphabet, padded,
// strictly decoded) and RFC 4648 base32. Decoders report the failure with the decoder's own
// message, which callers embed unchanged inside their own texts.
#pragma once

#include "base/bytes.hpp"
#include "base/try.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace morva {

// Lower-case hex of `bytes`.
[[nodiscard]] std::string hex_encode(ByteView bytes);

// Decodes hex digits of either case. Errors: "Odd number of digits",
// "Invalid character 'c' at position n" (the first non-hex character, counted from 0).
[[nodiscard]] std::expected<Bytes, std::string> hex_decode(std::string_view text);

// Decodes exactly N bytes of hex; a wrong decoded length is "Invalid string length".
template <std::size_t N>
[[nodiscard]] std::expected<std::array<std::uint8_t, N>, std::string> hex_decode_array(std::string_view text);

// Standard alphabet with "=" padding.
[[nodiscard]] std::string base64_encode(ByteView bytes);

// Strict decoding: canonical padding required, non-zero trailing bits refused, nothing outside
// the alphabet (no whitespace, no URL-safe symbols). Errors: "Invalid symbol {byte}, offset {i}.",
// "Invalid input length.", "Invalid last symbol {byte}, offset {i}.", "Invalid padding".
[[nodiscard]] std::expected<Bytes, std::string> base64_decode(std::string_view text);

// RFC 4648 base32 with the alphabet A-Z2-7, most significant bits first, no padding written.
[[nodiscard]] std::string base32_encode_unpadded(ByteView bytes);

}  // namespace morva

#include <array>

namespace morva {

template <std::size_t N>
std::expected<std::array<std::uint8_t, N>, std::string> hex_decode_array(std::string_view text) {
  auto bytes = hex_decode(text);
  MORVA_TRY(bytes);
  if (bytes->size() != N) return std::unexpected(std::string("Invalid string length"));
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = (*bytes)[i];
  return out;
}

}  // namespace morva
