// UUIDs: 16 bytes with their 36-character lower-case hyphenated text form. Version 4 identifiers
// are made from 16 random bytes supplied by the caller (morva-crypto draws them), so this layer
// holds no random source of its own.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace morva {

// Why a text is none of the UUID forms; `message()` is the exact text.
struct UuidParseError {
  enum class Kind : std::uint8_t {
    InvalidLength,          // "invalid length: expected 32, 36, 38 or 45 characters, found {found}"
    InvalidCharacter,       // "invalid character: expected a hexadecimal digit, found `{c}` at {at}"
    InvalidGroupStructure,  // "invalid group structure: expected 8-4-4-4-12"
  };
  Kind kind;
  std::size_t found = 0;  // the text's length (InvalidLength)
  char character = 0;     // the offending character (InvalidCharacter)
  std::size_t at = 0;     // its position, counted from 1 (InvalidCharacter)

  [[nodiscard]] std::string message() const;
  friend bool operator==(const UuidParseError&, const UuidParseError&) = default;
};

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // A version 4 (random) UUID: the version and variant bits of `random` are set.
  [[nodiscard]] static Uuid v4_from_random(std::array<std::uint8_t, 16> random);
  // Reads the hyphenated form (8-4-4-4-12 hex digits, either case); none otherwise.
  [[nodiscard]] static std::optional<Uuid> parse(std::string_view text);
  // Reads any of the four standard forms: 32 hex digits, hyphenated, hyphenated in braces, or
  // "urn:uuid:" and the hyphenated form; digits of either case.
  [[nodiscard]] static std::expected<Uuid, UuidParseError> parse_any_form(std::string_view text);
  // The lower-case hyphenated form.
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

}  // namespace morva
