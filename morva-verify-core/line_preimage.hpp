// Guards for the fields of line-based preimages ("name=value" lines joined by line feeds).
//
// Field values enter those preimages unescaped, so a line feed inside one value could move text
// into the next line and let two different documents share one preimage. The signed-document
// checks refuse control characters in such fields with these helpers.
#pragma once

#include "morva-verify-core/verify_error.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace morva::verify {

// An integrity refusal of a line-based document.
inline std::unexpected<VerifyError> refuse(std::string text) {
  return std::unexpected(VerifyError::integrity(std::move(text)));
}

// Appends the line "{name}{value}" and, unless it is the preimage's last line, its line feed.
inline void append_line(std::string& out, std::string_view name, std::string_view value, bool last = false) {
  out += name;
  out += value;
  if (!last) out += '\n';
}

// The first control character (U+0000..U+001F or U+007F) of `text`, if any. Bytes of multi-byte
// UTF-8 characters are never controls.
[[nodiscard]] inline std::optional<unsigned char> first_control_character(std::string_view text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return byte;
  }
  return std::nullopt;
}

// Exactly 64 lower-case hexadecimal digits: the text form of a SHA-256 digest.
[[nodiscard]] inline bool is_lower_hex_sha256(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The refusal text of a field that holds a control character:
// "{label}: control character 0x0a not allowed in a line-based preimage".
[[nodiscard]] inline std::string control_character_refusal(std::string_view label, unsigned char byte) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string out(label);
  out += ": control character 0x";
  out += kHex[byte >> 4];
  out += kHex[byte & 0xf];
  out += " not allowed in a line-based preimage";
  return out;
}

// A byte shown as the character of that code point (0xC3 becomes U+00C3, written in UTF-8),
// the form in which refusal messages show an offending byte.
[[nodiscard]] inline std::string byte_as_character(unsigned char byte) {
  if (byte < 0x80) return std::string(1, static_cast<char>(byte));
  return {static_cast<char>(0xc0 | (byte >> 6)), static_cast<char>(0x80 | (byte & 0x3f))};
}

}  // namespace morva::verify
