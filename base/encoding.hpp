// Text encodings of byte strings: lower-case hex, RFC 4648 base64 (standard alphabet, padded,
// strictly decoded) and RFC 4648 base32. Decoders report a `DecodeError`, whose message callers
// embed unchanged inside their own texts.
#pragma once

#include "base/bytes.hpp"
#include "base/try.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace morva {

// Why a hex or base64 text did not decode; `message()` is the decoder's exact text.
struct DecodeError {
  enum class Kind : std::uint8_t {
    InvalidCharacter,    // hex: "Invalid character {character} at position {position}"
    OddDigits,           // hex: "Odd number of digits"
    InvalidLength,       // hex of a fixed size: "Invalid string length"
    InvalidSymbol,       // base64: "Invalid symbol {byte}, offset {position}."
    InvalidInputLength,  // base64: "Invalid input length."
    InvalidLastSymbol,   // base64: "Invalid last symbol {byte}, offset {position}."
    InvalidPadding,      // base64: "Invalid padding"
  };
  Kind kind;
  std::size_t position = 0;  // characters before the bad one (hex), its byte offset (base64)
  std::uint8_t byte = 0;     // the bad base64 byte
  std::string character{};   // the bad hex character as a quoted literal ("'g'")

  [[nodiscard]] std::string message() const;
  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

// Lower-case hex of `bytes`.
[[nodiscard]] std::string hex_encode(ByteView bytes);

// Decodes hex digits of either case. Errors: `OddDigits`, `InvalidCharacter` (the first non-hex
// character, counted from 0).
[[nodiscard]] std::expected<Bytes, DecodeError> hex_decode(std::string_view text);

// Decodes exactly N bytes of hex; a wrong decoded length is `InvalidLength`.
template <std::size_t N>
[[nodiscard]] std::expected<std::array<std::uint8_t, N>, DecodeError> hex_decode_array(std::string_view text);

// Standard alphabet with "=" padding.
[[nodiscard]] std::string base64_encode(ByteView bytes);

// Strict decoding: canonical padding required, non-zero trailing bits refused, nothing outside
// the alphabet (no whitespace, no URL-safe symbols). Errors: `InvalidSymbol`, `InvalidInputLength`,
// `InvalidLastSymbol`, `InvalidPadding`.
[[nodiscard]] std::expected<Bytes, DecodeError> base64_decode(std::string_view text);

// RFC 4648 base32 with the alphabet A-Z2-7, most significant bits first, no padding written.
[[nodiscard]] std::string base32_encode_unpadded(ByteView bytes);

}  // namespace morva

#include <array>

namespace morva {

template <std::size_t N>
std::expected<std::array<std::uint8_t, N>, DecodeError> hex_decode_array(std::string_view text) {
  auto bytes = hex_decode(text);
  MORVA_TRY(bytes);
  if (bytes->size() != N) return std::unexpected(DecodeError{.kind = DecodeError::Kind::InvalidLength});
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = (*bytes)[i];
  return out;
}

}  // namespace morva
