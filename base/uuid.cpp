// UUID text form and the version 4 bit layout (RFC 9562 section 5.4).
#include "base/uuid.hpp"

#include "base/ascii.hpp"

namespace morva {
namespace {

// Indexes into the 36-character form, where 8, 12, 16 and 20 digits have gone by; both parsers
// test them.
constexpr bool is_dash_position(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

std::string UuidParseError::message() const {
  switch (kind) {
    case Kind::InvalidLength:
      return "invalid length: expected 32, 36, 38 or 45 characters, found " + std::to_string(found);
    case Kind::InvalidCharacter:
      return std::string("invalid character: expected a hexadecimal digit, found `") + character + "` at " +
             std::to_string(at);
    case Kind::InvalidGroupStructure:
      return "invalid group structure: expected 8-4-4-4-12";
  }
  return "?";
}

Uuid Uuid::v4_from_random(std::array<std::uint8_t, 16> random) {
  // Only the top four bits of byte 6 and the top two of byte 8 change, so 0xff becomes 0x4f and
  // 0xbf.
  random[6] = static_cast<std::uint8_t>((random[6] & 0x0f) | 0x40);
  random[8] = static_cast<std::uint8_t>((random[8] & 0x3f) | 0x80);
  return Uuid{random};
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  // The length also bounds the writes below: 36 characters less four dashes leave 32 nibbles, so
  // `nibble / 2` stays within 0 to 15.
  if (text.size() != 36) return std::nullopt;
  Uuid out;
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_dash_position(i)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int v = hex_value(text[i]);
    if (v < 0) return std::nullopt;
    // The first digit of a pair fills the high half, the second the low: "67" gives 0x60, then
    // 0x67. The OR relies on bytes that start at zero.
    out.bytes[nibble / 2] = static_cast<std::uint8_t>(out.bytes[nibble / 2] | (nibble % 2 ? v : v << 4));
    ++nibble;
  }
  return out;
}

std::expected<Uuid, UuidParseError> Uuid::parse_any_form(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  std::string_view digits = text;
  std::size_t offset = 0;  // of `digits` in `text`, for the reported position
  // Length alone does not pick a wrapped form: 45 characters without this exact lower-case prefix,
  // or 38 without both braces, end as InvalidLength.
  if (text.size() == 45 && text.starts_with(kUrn)) {
    digits = text.substr(kUrn.size());
    offset = kUrn.size();
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    digits = text.substr(1, 36);
    offset = 1;
  } else if (text.size() != 32 && text.size() != 36) {
    return std::unexpected(UuidParseError{.kind = UuidParseError::Kind::InvalidLength, .found = text.size()});
  }
  const bool hyphenated = digits.size() == 36;
  Uuid out;
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    const char c = digits[i];
    if (hyphenated && is_dash_position(i)) {
      if (c == '-') continue;
      // A digit in a dash's place means shifted groups; any other character falls through and is
      // refused below as InvalidCharacter.
      if (hex_value(c) >= 0)
        return std::unexpected(UuidParseError{.kind = UuidParseError::Kind::InvalidGroupStructure});
    }
    const int v = hex_value(c);
    if (v < 0) {
      // Counted in the text as passed: the urn form's last digit has i = 35 and offset 9, so 45 is
      // reported.
      return std::unexpected(UuidParseError{
          .kind = UuidParseError::Kind::InvalidCharacter, .character = c, .at = offset + i + 1});
    }
    out.bytes[nibble / 2] = static_cast<std::uint8_t>(out.bytes[nibble / 2] | (nibble % 2 ? v : v << 4));
    ++nibble;
  }
  return out;
}

std::string Uuid::to_string() const {
  constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Two digits a byte put these dashes at text indexes 8, 13, 18 and 23, where the parsers look
    // for them.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[bytes[i] >> 4];
    out += hex[bytes[i] & 0xf];
  }
  return out;
}

}  // namespace morva
