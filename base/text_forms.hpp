// The text forms that values take inside messages and error texts, in one place:
//   display_f64 / display_f32   shortest round-trip decimal, never an exponent: 2, 0.1, 1e21 as
//                               "1000000000000000000000", NaN, inf, -inf
//   debug_f64 / debug_f32       always a fraction or an exponent: 1.0, 0.0001, 1e16, 1.5e-7
//                               (exponent when |x| >= 1e16 or 0 < |x| < 1e-4)
//   debug_str                   "a\"b\\c\n" between double quotes; \t \r \n \0 \" \\ and
//                               \u{7f}-style escapes for control and invisible characters
//   one_line                    the text as it is, or as debug_str when a character would not
//                               print as itself on one line
//   debug_list                  ["a", "b"]: each element as debug_str, ", " between
//   debug_duration              90s, 1.5s, 250ms, 1.5ms, 3µs, 0ns (largest unit below the value,
//                               fraction without trailing zeros)
//   debug_optional              Some(<form of the value>) or None
//   display_utc                 2026-01-02 03:04:05 UTC, 2026-01-02 03:04:05.250 UTC (fraction of
//                               3, 6 or 9 digits only when not zero; leap second as :60)
//   trim_unicode_white_space    a text without its surrounding Unicode white space
// Not here: JSON number texts (base/json) and RFC 3339 (base/time).
#pragma once

#include "base/time.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace morva::text {

// The shortest digits d1..dk (no leading or trailing zeros) that read back as the finite value,
// the value being d1.d2...dk times ten to the power `exponent`. Zero gives "0" and exponent 0.
// The one source of float digits for every float text (messages and JSON).
struct ShortestDecimal {
  bool negative = false;
  std::string digits;
  int exponent = 0;
};
[[nodiscard]] ShortestDecimal shortest_decimal(double v);
[[nodiscard]] ShortestDecimal shortest_decimal(float v);
// The digits laid out without an exponent: 1000000000000000000000, 0.0001, 12.75; with
// `force_fraction` an integral value ends in ".0". The one positional layout of float texts.
[[nodiscard]] std::string positional_decimal(const ShortestDecimal& d, bool force_fraction);

[[nodiscard]] std::string display_f64(double v);
[[nodiscard]] std::string display_f32(float v);
[[nodiscard]] std::string debug_f64(double v);
[[nodiscard]] std::string debug_f32(float v);

[[nodiscard]] std::string debug_str(std::string_view s);
void append_debug_str(std::string& out, std::string_view s);
// `s` itself when each of its characters prints as itself on one line; its debug_str form when
// one does not (a line break, another control or invisible character, an ill-formed byte), so
// that a text a peer or client chose cannot forge a line of a log or of an answer.
[[nodiscard]] std::string one_line(std::string_view s);
[[nodiscard]] std::string debug_list(std::span<const std::string> items);

[[nodiscard]] std::string debug_duration(Duration d);

// `form` turns the held value into its text: debug_optional(age, debug_duration).
template <class T, class Form>
[[nodiscard]] std::string debug_optional(const std::optional<T>& v, Form&& form) {
  if (!v) return "None";
  return "Some(" + std::string(form(*v)) + ")";
}

[[nodiscard]] std::string display_utc(Timestamp t);

// `s` without its leading and trailing Unicode White_Space characters (U+0009..U+000D, U+0020,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
[[nodiscard]] std::string_view trim_unicode_white_space(std::string_view s);

}  // namespace morva::text
