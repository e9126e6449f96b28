// Number texts: decimal text to the nearest float (std::from_chars is correctly rounded) and a
// finite float to the JSON float text of json.hpp (digits from text::shortest_decimal).
#include "base/json/json.hpp"
#include "base/text_forms.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

namespace morva::json {
namespace {

// Checks JSON number grammar; on success gives the decimal exponent of the leading significant
// digit (value in [10^m, 10^(m+1))), or `all_zero`.
bool scan_magnitude(std::string_view t, std::int64_t& magnitude, bool& all_zero) {
  std::size_t i = 0;
  if (i < t.size() && t[i] == '-') ++i;
  if (i == t.size()) return false;
  const auto digit = [&](std::size_t k) { return k < t.size() && t[k] >= '0' && t[k] <= '9'; };
  if (!digit(i)) return false;
  if (t[i] == '0' && digit(i + 1)) return false;
  std::int64_t first = INT64_MIN;  // exponent of the first non-zero digit
  std::int64_t int_digits = 0;
  const std::size_t int_start = i;
  while (digit(i)) ++i;
  int_digits = static_cast<std::int64_t>(i - int_start);
  for (std::size_t k = int_start; k < i; ++k) {
    if (t[k] != '0') {
      first = int_digits - 1 - static_cast<std::int64_t>(k - int_start);
      break;
    }
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    const std::size_t frac_start = i;
    while (digit(i)) {
      if (first == INT64_MIN && t[i] != '0') first = -1 - static_cast<std::int64_t>(i - frac_start);
      ++i;
    }
  }
  std::int64_t exponent = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
    if (!digit(i)) return false;
    while (digit(i)) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (t[i] - '0');
      ++i;
    }
    if (negative) exponent = -exponent;
  }
  if (i != t.size()) return false;
  all_zero = first == INT64_MIN;
  magnitude = all_zero ? 0 : first + exponent;
  return true;
}

template <class F>
std::optional<F> decimal_to(std::string_view text) {
  std::int64_t magnitude = 0;
  bool all_zero = false;
  if (!scan_magnitude(text, magnitude, all_zero)) return std::nullopt;
  F v{};
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec == std::errc()) return v;
  if (r.ec != std::errc::result_out_of_range) return std::nullopt;
  // Out of range is either overflow (none) or underflow to zero (signed zero).
  if (magnitude >= 0) return std::nullopt;
  return text[0] == '-' ? -F(0) : F(0);
}

template <class F>
std::string float_text_of(F v) {
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  const text::ShortestDecimal d = text::shortest_decimal(v);
  const int e = d.exponent;
  if (e <= 15 && e >= -5) return text::positional_decimal(d, true);
  std::string out;
  if (d.negative) out.push_back('-');
  out.push_back(d.digits[0]);
  if (d.digits.size() > 1) {
    out.push_back('.');
    out.append(d.digits, 1);
  }
  out.push_back('e');
  out.push_back(e > 0 ? '+' : '-');
  out.append(std::to_string(e > 0 ? e : -e));
  return out;
}

}  // namespace

std::optional<double> decimal_to_f64(std::string_view text) { return decimal_to<double>(text); }
std::optional<float> decimal_to_f32(std::string_view text) { return decimal_to<float>(text); }

std::string float_text(double v) { return float_text_of(v); }
std::string float_text(float v) { return float_text_of(v); }

}  // namespace morva::json
