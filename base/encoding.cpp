// Hex, base64 and base32 codecs. The base64 decoder is deliberately strict so that one byte
// string has exactly one accepted text: signatures and keys compared as text stay unambiguous.
#include "base/encoding.hpp"

#include "base/ascii.hpp"

#include <fmt/format.h>

namespace morva {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

constexpr std::array<std::int8_t, 256> make_base64_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kBase64Table = make_base64_table();

// The character as a quoted literal, escaped the way a debug display shows a char.
std::string quoted_char(std::string_view text, std::size_t pos) {
  unsigned char c = static_cast<unsigned char>(text[pos]);
  if (c == '\'') return "'\\''";
  if (c == '\\') return "'\\\\'";
  if (c == '\n') return "'\\n'";
  if (c == '\r') return "'\\r'";
  if (c == '\t') return "'\\t'";
  if (c < 0x20 || c == 0x7f) return fmt::format("'\\u{{{:x}}}'", c);
  if (c < 0x80) return fmt::format("'{}'", static_cast<char>(c));
  // A multi-byte UTF-8 character: show it whole.
  std::size_t len = (c >= 0xf0) ? 4 : (c >= 0xe0) ? 3 : (c >= 0xc0) ? 2 : 1;
  return fmt::format("'{}'", text.substr(pos, len));
}

DecodeError decode_error(DecodeError::Kind kind) { return DecodeError{.kind = kind}; }

}  // namespace

std::string DecodeError::message() const {
  switch (kind) {
    case Kind::InvalidCharacter:
      return fmt::format("Invalid character {} at position {}", character, position);
    case Kind::OddDigits:
      return "Odd number of digits";
    case Kind::InvalidLength:
      return "Invalid string length";
    case Kind::InvalidSymbol:
      return fmt::format("Invalid symbol {}, offset {}.", byte, position);
    case Kind::InvalidInputLength:
      return "Invalid input length.";
    case Kind::InvalidLastSymbol:
      return fmt::format("Invalid last symbol {}, offset {}.", byte, position);
    case Kind::InvalidPadding:
      return "Invalid padding";
  }
  return "?";
}

std::string hex_encode(ByteView bytes) {
  std::string out;
  // The size the callback is handed may be the new capacity (GCC 12), not the size asked for.
  out.resize_and_overwrite(bytes.size() * 2, [&](char* to, std::size_t) {
    for (const std::uint8_t b : bytes) {
      *to++ = kHexDigits[b >> 4];
      *to++ = kHexDigits[b & 0xf];
    }
    return bytes.size() * 2;
  });
  return out;
}

std::expected<Bytes, DecodeError> hex_decode(std::string_view text) {
  // Character errors are found before the length check, so "0g1" names the 'g'.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hex_value(text[i]) < 0) {
      // Positions count characters, not bytes.
      std::size_t chars = 0;
      for (std::size_t j = 0; j < i; ++j) chars += (static_cast<unsigned char>(text[j]) & 0xc0) != 0x80;
      return std::unexpected(DecodeError{
          .kind = DecodeError::Kind::InvalidCharacter, .position = chars, .character = quoted_char(text, i)});
    }
  }
  if (text.size() % 2 != 0) return std::unexpected(decode_error(DecodeError::Kind::OddDigits));
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>(hex_value(text[2 * i]) << 4 | hex_value(text[2 * i + 1]));
  return out;
}

std::string base64_encode(ByteView bytes) {
  // Written through a pointer into the sized text: appending a character at a time paid a
  // capacity check per character, a visible share of every key row read.
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    *o++ = kBase64Alphabet[v >> 18];
    *o++ = kBase64Alphabet[(v >> 12) & 63];
    *o++ = kBase64Alphabet[(v >> 6) & 63];
    *o++ = kBase64Alphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The tail's "=" padding is already in place.
    const std::uint32_t v = bytes[i] << 16 | (rest == 2 ? bytes[i + 1] << 8 : 0);
    *o++ = kBase64Alphabet[v >> 18];
    *o++ = kBase64Alphabet[(v >> 12) & 63];
    if (rest == 2) *o = kBase64Alphabet[(v >> 6) & 63];
  }
  return out;
}

std::expected<Bytes, DecodeError> base64_decode(std::string_view text) {
  // Symbols first, in order: the first byte outside the alphabet (or a "=" before the padding
  // tail) is named with its offset.
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  const std::size_t body = text.size() - pad;
  for (std::size_t i = 0; i < body; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (kBase64Table[c] < 0) {
      if (c == '=') return std::unexpected(decode_error(DecodeError::Kind::InvalidPadding));
      return std::unexpected(DecodeError{.kind = DecodeError::Kind::InvalidSymbol, .position = i, .byte = c});
    }
  }
  if (text.size() % 4 != 0) {
    if (pad == 0 && body % 4 == 1)
      return std::unexpected(decode_error(DecodeError::Kind::InvalidInputLength));
    return std::unexpected(decode_error(DecodeError::Kind::InvalidPadding));
  }
  if (body % 4 == 1) return std::unexpected(decode_error(DecodeError::Kind::InvalidInputLength));
  Bytes out;
  out.reserve(body / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < body; ++i) {
    acc = acc << 6 | static_cast<std::uint32_t>(kBase64Table[static_cast<unsigned char>(text[i])]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // Leftover bits of the last symbol must be zero, or two texts would decode to one value.
  if (bits > 0 && acc != 0) {
    std::size_t last = body - 1;
    return std::unexpected(DecodeError{.kind = DecodeError::Kind::InvalidLastSymbol,
                                       .position = last,
                                       .byte = static_cast<std::uint8_t>(text[last])});
  }
  return out;
}

std::string base32_encode_unpadded(ByteView bytes) {
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : bytes) {
    acc = acc << 8 | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kBase32Alphabet[(acc >> bits) & 31];
    }
    acc &= (1u << bits) - 1;
  }
  if (bits > 0) out += kBase32Alphabet[(acc << (5 - bits)) & 31];
  return out;
}

}  // namespace morva
