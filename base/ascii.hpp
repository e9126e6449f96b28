// ASCII character classes for the parsers that read text by hand: locale-free, unlike <cctype>, and
// safe for any char value (a byte above 0x7F is never a digit).
#pragma once

namespace morva {

inline constexpr bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
inline constexpr bool is_ascii_alpha(int c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
inline constexpr bool is_ascii_alnum(int c) { return is_ascii_digit(c) || is_ascii_alpha(c); }
// `c` with an ASCII lower-case letter made upper-case; any other char as it is.
inline constexpr char to_ascii_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// 0..15, or -1 when `c` is not a hexadecimal digit (either case).
inline constexpr int hex_value(int c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace morva
