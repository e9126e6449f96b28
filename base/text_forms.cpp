// Message text forms of base/text_forms.hpp. Float digits come from std::to_chars, whose
// shortest forms round-trip exactly; everything else is plain formatting.
#include "base/text_forms.hpp"

#include "base/utf8.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace morva::text {
namespace {

// Turns floats, strings, durations and UTC times into the text that messages carry. A float goes
// through shortest_of, which takes its digits and power of ten from std::to_chars, and then
// through positional_decimal or exponential, so the choice of layout never alters the digits.
// Strings are walked one code point at a time with decode_utf8; append_debug_str and one_line
// apply the same test for what must not appear raw, so the two have to change together. No state
// is kept between calls, and the append functions add to the caller's string without touching what
// it already holds.
template <class F>
ShortestDecimal shortest_of(F v) {
  ShortestDecimal d;
  d.negative = std::signbit(v);
  if (v == 0) {
    d.digits = "0";
    return d;
  }
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));  // [-]d[.ddd]e(+|-)xx
  const std::size_t e = sci.find('e');
  for (std::size_t i = d.negative ? 1 : 0; i < e; ++i) {
    if (sci[i] != '.') d.digits.push_back(sci[i]);
  }
  // std::from_chars takes a minus sign but no plus, so only the plus is stepped over: 12.75
  // arrives as 1.275e+01 and gives the digits 1275 with exponent 1.
  const std::size_t exp_start = e + (sci[e + 1] == '+' ? 2 : 1);
  std::from_chars(sci.data() + exp_start, sci.data() + sci.size(), d.exponent);
  return d;
}

// 1e16, 1.5e-7: no plus sign, no leading zeros in the exponent.
std::string exponential(const ShortestDecimal& d) {
  std::string out;
  if (d.negative) out.push_back('-');
  out.push_back(d.digits[0]);
  if (d.digits.size() > 1) {
    out.push_back('.');
    out.append(d.digits, 1);
  }
  out.push_back('e');
  out.append(std::to_string(d.exponent));
  return out;
}

template <class F>
std::string non_finite(F v) {
  // NaN has to be tested first: it compares false with 0 and would otherwise come out as inf.
  if (std::isnan(v)) return "NaN";
  return v < 0 ? "-inf" : "inf";
}

template <class F>
std::string display_float(F v) {
  if (!std::isfinite(v)) return non_finite(v);
  return positional_decimal(shortest_of(v), false);
}

template <class F>
std::string debug_float(F v) {
  if (!std::isfinite(v)) return non_finite(v);
  const F mag = std::fabs(v);
  // Both limits are rounded to F, so 1e-4 held as a float equals its limit and stays positional.
  // Zero is kept out of the small range and reads 0.0.
  if ((mag != 0 && mag < F(1e-4)) || mag >= F(1e16)) return exponential(shortest_of(v));
  return positional_decimal(shortest_of(v), true);
}

void append_unicode_escape(std::string& out, char32_t c) {
  constexpr char kHex[] = "0123456789abcdef";
  out.append("\\u{");
  // Bits 20 to 23 hold the highest hex digit a code point can need. Leading zeros are skipped, but
  // the last digit is written in any case: 0x7f stops at shift 4 and gives 7f, while 0 gives 0.
  int shift = 20;
  while (shift > 0 && ((c >> shift) & 0xF) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) out.push_back(kHex[(c >> shift) & 0xF]);
  out.push_back('}');
}

// Characters a debug rendering must not print raw: controls, format characters, separators,
// private use, non-characters and the common combining marks (which would join the quote).
bool needs_unicode_escape(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if (c == 0xAD || c == 0x34F || c == 0x61C || c == 0x180E || c == 0xFEFF) return true;
  if (c >= 0x300 && c <= 0x36F) return true;
  if ((c >= 0x600 && c <= 0x605) || c == 0x6DD || c == 0x70F) return true;
  if ((c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF)) return true;
  if ((c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E)) return true;
  if ((c >= 0x2060 && c <= 0x206F) || (c >= 0x20D0 && c <= 0x20FF)) return true;
  if ((c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xFE20 && c <= 0xFE2F)) return true;
  if (c >= 0xFFF9 && c <= 0xFFFB) return true;
  if (c >= 0xE000 && c <= 0xF8FF) return true;
  // Matches the last two code points of every plane, such as U+FFFE and U+1FFFF.
  if ((c & 0xFFFE) == 0xFFFE) return true;
  if (c >= 0xE0000 && c <= 0xE0FFF) return true;  // tags and variation selectors supplement
  return c >= 0xF0000;
}

// integer part, then the fraction digits without trailing zeros, then the unit.
std::string decimal_with_unit(std::uint64_t integer, std::uint32_t fraction, std::uint32_t divisor,
                              std::string_view unit) {
  std::string out = std::to_string(integer);
  if (fraction > 0) {
    out.push_back('.');
    // `divisor` is the place value of the first fraction digit, so `fraction` must stay below ten
    // times it or a digit runs past '9'. For 1 s and 1 ns it starts at 100,000,000 and writes
    // eight zeros before the 1. Stopping at remainder 0 drops the trailing zeros.
    while (fraction > 0 && divisor > 0) {
      out.push_back(static_cast<char>('0' + fraction / divisor));
      fraction %= divisor;
      divisor /= 10;
    }
  }
  out.append(unit);
  return out;
}

}  // namespace

ShortestDecimal shortest_decimal(double v) { return shortest_of(v); }
// Kept apart from the double overload because the shortest digits depend on the type: 0.1f gives
// just 1 here, but 10000000149011612 once widened.
ShortestDecimal shortest_decimal(float v) { return shortest_of(v); }

std::string positional_decimal(const ShortestDecimal& d, bool force_fraction) {
  std::string out;
  if (d.negative) out.push_back('-');
  const int k = static_cast<int>(d.digits.size());
  const int e = d.exponent;
  // With d1 as the first digit, -e - 1 zeros stand between the point and d1: 1e-7 has six.
  if (e < 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-e - 1), '0');
    out.append(d.digits);
  } else if (e < k - 1) {
    // The point falls inside the digits: 1275 with exponent 1 splits into 12 and 75.
    out.append(d.digits, 0, static_cast<std::size_t>(e + 1));
    out.push_back('.');
    out.append(d.digits, static_cast<std::size_t>(e + 1));
  } else {
    out.append(d.digits);
    // The digits end at or before the units place, so e - k + 1 is zero or more: 1 with exponent
    // 21 gets 21 zeros.
    out.append(static_cast<std::size_t>(e - k + 1), '0');
    if (force_fraction) out.append(".0");
  }
  return out;
}

std::string display_f64(double v) { return display_float(v); }
std::string display_f32(float v) { return display_float(v); }
std::string debug_f64(double v) { return debug_float(v); }
std::string debug_f32(float v) { return debug_float(v); }

void append_debug_str(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    const char32_t c = decode_utf8(s, i);
    switch (c) {
      case '\0':
        out.append("\\0");
        continue;
      case '\t':
        out.append("\\t");
        continue;
      case '\r':
        out.append("\\r");
        continue;
      case '\n':
        out.append("\\n");
        continue;
      case '"':
        out.append("\\\"");
        continue;
      case '\\':
        out.append("\\\\");
        continue;
      default:
        break;
    }
    // decode_utf8 has moved `i` past the character. U+FFFD reached in a single byte marks an
    // ill-formed one, since a real U+FFFD takes three bytes and is copied as it is.
    if (needs_unicode_escape(c)) {
      append_unicode_escape(out, c);
    } else if (c == 0xFFFD && i - start == 1) {
      append_unicode_escape(out, c);  // an ill-formed byte
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  out.push_back('"');
}

std::string debug_str(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  append_debug_str(out, s);
  return out;
}

std::string one_line(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    const char32_t c = decode_utf8(s, i);
    // Quotes and backslashes do not count here, so a text whose only special characters are those
    // comes back unquoted.
    if (needs_unicode_escape(c) || (c == 0xFFFD && i - start == 1)) return debug_str(s);
  }
  return std::string(s);
}

std::string debug_list(std::span<const std::string> items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.append(", ");
    append_debug_str(out, items[i]);
  }
  out.push_back(']');
  return out;
}

std::string debug_duration(Duration d) {
  // Each divisor is a tenth of the chosen unit in nanoseconds: 3,100 ns is 3 with remainder 100,
  // and 100 / 100 gives the 5th character of "3.1µs" its value 1. `nanos` is taken to be below one
  // second.
  if (d.secs > 0) return decimal_with_unit(d.secs, d.nanos, 100'000'000, "s");
  if (d.nanos >= 1'000'000) {
    return decimal_with_unit(d.nanos / 1'000'000, d.nanos % 1'000'000, 100'000, "ms");
  }
  if (d.nanos >= 1000) return decimal_with_unit(d.nanos / 1000, d.nanos % 1000, 100, "µs");
  return decimal_with_unit(d.nanos, 0, 1, "ns");
}

std::string display_utc(Timestamp t) {
  // The Z form of the one RFC 3339 writer, with a blank for "T" and " UTC" for "Z".
  std::string out = to_rfc3339(t, Rfc3339Form::utc_z);
  // The year is written with digits and perhaps a sign, so the first T is the separator.
  out[out.find('T')] = ' ';
  out.pop_back();
  out.append(" UTC");
  return out;
}

namespace {
// The same set as is_white_space in base/time.cpp; a change to one belongs in both.
bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}
}  // namespace

std::string_view trim_unicode_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    if (!is_unicode_white_space(decode_utf8(s, next))) break;
    begin = next;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Backs up from the last byte over continuation bytes (10xxxxxx) to where the last character
    // should begin.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t next = start;
    // The decoded character must reach exactly to `end`. In "x" followed by a blank and a stray
    // 0xA0, backing up lands on the blank, which ends one byte short, so both bytes stay.
    if (!is_unicode_white_space(decode_utf8(s, next)) || next != end) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace morva::text
