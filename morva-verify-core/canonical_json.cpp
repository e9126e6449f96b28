// JCS writer. It walks the value once and writes straight into one buffer: members are taken in
// UTF-16 code-unit order, which equals the value model's UTF-8 byte order unless a name holds a
// character from U+E000 up (those objects alone are written again, re-sorted), so no member
// value is buffered and re-copied.
#include "morva-verify-core/canonical_json.hpp"

#include "base/json/plain_run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace morva::verify {
namespace {

using json::Value;

constexpr std::string_view kCanonFailed = "JCS canonicalization failed: ";

// The output, written through a raw cursor into the calling thread's scratch buffer (kept
// between calls up to kKeepScratch, grown by doubling without zero-filling) and copied once into
// the result. A writer asks room() for the most one write can take and moves `at` past what it
// wrote, so a string's bytes go without a bounds check each.
constexpr std::size_t kKeepScratch = std::size_t{2} << 20;

struct Scratch {
  std::unique_ptr<char[]> data;
  std::size_t capacity = 0;
};
thread_local Scratch scratch;

struct Out {
  char* at = scratch.data.get();
  char* end = at + scratch.capacity;

  char* room(std::size_t n) {
    if (static_cast<std::size_t>(end - at) < n) grow(n);
    return at;
  }
  [[gnu::noinline]] void grow(std::size_t n) {
    const std::size_t used = at == nullptr ? 0 : static_cast<std::size_t>(at - scratch.data.get());
    const std::size_t capacity = std::max({scratch.capacity * 2, used + n, std::size_t{65536}});
    auto bigger = std::make_unique_for_overwrite<char[]>(capacity);
    if (used > 0) std::memcpy(bigger.get(), scratch.data.get(), used);
    scratch.data = std::move(bigger);
    scratch.capacity = capacity;
    at = scratch.data.get() + used;
    end = scratch.data.get() + capacity;
  }
  void put(char c) {
    *room(1) = c;
    ++at;
  }
  void put(std::string_view s) {
    json::copy_bytes(room(s.size()), s.data(), s.size());
    at += s.size();
  }
  [[nodiscard]] std::size_t size() const {
    return at == nullptr ? 0 : static_cast<std::size_t>(at - scratch.data.get());
  }
};

// A string with its quotes: at most six bytes for each of its bytes (\u00XX), room asked once.
void write_string(Out& out, std::string_view s) {
  char* p = out.room(6 * s.size() + 2);
  *p++ = '"';
  std::size_t i = 0;
  for (;;) {
    const std::size_t run = json::plain_run(s.data() + i, s.size() - i);
    json::copy_bytes(p, s.data() + i, run);
    p += run;
    i += run;
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i++]);
    *p++ = '\\';
    switch (c) {
      case '\b':
        *p++ = 'b';
        break;
      case '\t':
        *p++ = 't';
        break;
      case '\n':
        *p++ = 'n';
        break;
      case '\f':
        *p++ = 'f';
        break;
      case '\r':
        *p++ = 'r';
        break;
      case '"':
        *p++ = '"';
        break;
      case '\\':
        *p++ = '\\';
        break;
      default: {
        constexpr char hex[] = "0123456789abcdef";
        *p++ = 'u';
        *p++ = '0';
        *p++ = '0';
        *p++ = hex[c >> 4];
        *p++ = hex[c & 0xf];
      }
    }
  }
  *p++ = '"';
  out.at = p;
}

// Reads a held number text as the nearest double. None when it is beyond the double range
// (an underflow is a correctly rounded zero, not a failure).
std::optional<double> to_double(std::string_view text) {
  double d = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec == std::errc() && ptr == text.data() + text.size()) return d;
  if (ec != std::errc::result_out_of_range) return std::nullopt;
  // Out of range: decide overflow versus underflow from the decimal magnitude.
  const bool negative = !text.empty() && text[0] == '-';
  std::string_view t = negative ? text.substr(1) : text;
  const auto e_pos = t.find_first_of("eE");
  std::string_view mantissa = t.substr(0, e_pos);
  long long exponent = 0;
  if (e_pos != std::string_view::npos) {
    std::string_view e = t.substr(e_pos + 1);
    if (!e.empty() && e[0] == '+') e.remove_prefix(1);
    std::from_chars(e.data(), e.data() + e.size(), exponent);
  }
  // Position of the first significant digit relative to the decimal point.
  const auto dot = mantissa.find('.');
  const std::string_view int_part = mantissa.substr(0, dot);
  long long magnitude;
  const auto first_int = int_part.find_first_not_of('0');
  if (first_int != std::string_view::npos) {
    magnitude = static_cast<long long>(int_part.size() - first_int) - 1;
  } else {
    const std::string_view frac =
        dot == std::string_view::npos ? std::string_view{} : mantissa.substr(dot + 1);
    const auto first_frac = frac.find_first_not_of('0');
    if (first_frac == std::string_view::npos) return negative ? -0.0 : 0.0;
    magnitude = -static_cast<long long>(first_frac) - 1;
  }
  if (magnitude + exponent > 0) return std::nullopt;
  return negative ? -0.0 : 0.0;
}

// The ECMAScript text of a nonzero number of significant `digits` (no leading or trailing zeros,
// at most 17) times 10^(n - digits.size()), into `out` (40 bytes); returns its length.
std::size_t ecmascript_form(char* out, bool negative, std::string_view digits, long long n) {
  char* p = out;
  if (negative) *p++ = '-';
  const auto put = [&](std::string_view s) { p = std::copy(s.begin(), s.end(), p); };
  const auto zeros = [&](long long count) { p = std::fill_n(p, count, '0'); };
  const auto k = static_cast<long long>(digits.size());
  if (k <= n && n <= 21) {
    put(digits);
    zeros(n - k);
  } else if (0 < n && n <= 21) {
    put(digits.substr(0, static_cast<std::size_t>(n)));
    *p++ = '.';
    put(digits.substr(static_cast<std::size_t>(n)));
  } else if (-6 < n && n <= 0) {
    put("0.");
    zeros(-n);
    put(digits);
  } else {
    *p++ = digits[0];
    if (k > 1) {
      *p++ = '.';
      put(digits.substr(1));
    }
    *p++ = 'e';
    *p++ = n > 0 ? '+' : '-';
    p = std::to_chars(p, out + 40, n > 0 ? n - 1 : 1 - n).ptr;
  }
  return static_cast<std::size_t>(p - out);
}

// The ECMAScript text of a held number written from its own digits, without the double, when it
// has at most 15 significant digits and a moderate exponent: such a decimal reads back as its
// double and no other text of that length or shorter does, so its digits are the shortest
// round-trip ones. 0 when the double is needed. `out` takes 40 bytes.
std::size_t own_form(std::string_view t, char* out) {
  char digits[15];
  std::size_t k = 0, zeros = 0;  // zeros seen after the last nonzero digit, not yet taken
  long long n = 0;               // the value is 0.digits times 10^n
  bool significant = false;
  const auto digit = [&](char c) {
    if (c == '0') {
      if (significant) ++zeros;
      return true;
    }
    significant = true;
    if (k + zeros >= sizeof digits) return false;
    for (; zeros > 0; --zeros) digits[k++] = '0';
    digits[k++] = c;
    return true;
  };
  const auto is_digit = [&](std::size_t at) { return at < t.size() && t[at] >= '0' && t[at] <= '9'; };
  std::size_t i = t.starts_with('-') ? 1 : 0;
  for (; is_digit(i); ++i) {
    if (significant || t[i] != '0') ++n;
    if (!digit(t[i])) return 0;
  }
  if (i < t.size() && t[i] == '.') {
    for (++i; is_digit(i); ++i) {
      if (!significant && t[i] == '0') --n;
      if (!digit(t[i])) return 0;
    }
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    const bool below = i < t.size() && t[i] == '-';
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    long long e = 0;
    for (std::size_t length = 0; is_digit(i); ++i, ++length) {
      if (length == 6) return 0;
      e = e * 10 + (t[i] - '0');
    }
    n += below ? -e : e;
  }
  if (i != t.size()) return 0;
  if (k == 0) {
    out[0] = '0';
    return 1;
  }
  if (n < -300 || n > 300) return 0;
  return ecmascript_form(out, t.starts_with('-'), std::string_view(digits, k), n);
}

// Up to 15 digits and no fraction or exponent: exactly a double, written as its digits.
bool is_short_integer(std::string_view t) {
  const std::size_t sign = t.starts_with('-') ? 1 : 0;
  if (t.size() == sign || t.size() - sign > 15 || t == "-0") return false;
  return std::all_of(t.begin() + static_cast<std::ptrdiff_t>(sign), t.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

void write_number(Out& out, std::string_view text, bool& failed) {
  if (is_short_integer(text)) return out.put(text);
  char form[40];
  if (const std::size_t n = own_form(text, form)) return out.put(std::string_view(form, n));
  const auto d = to_double(text);
  if (!d || !std::isfinite(*d)) {
    failed = true;
    return;
  }
  out.put(ecmascript_number(*d));
}

// UTF-16 code-unit order of two UTF-8 names.
bool utf16_less(std::string_view a, std::string_view b) {
  auto units = [](std::string_view s) {
    std::u16string u;
    u.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
      auto c0 = static_cast<unsigned char>(s[i]);
      char32_t c;
      int len;
      if (c0 < 0x80) {
        c = c0;
        len = 1;
      } else if (c0 < 0xe0) {
        c = c0 & 0x1f;
        len = 2;
      } else if (c0 < 0xf0) {
        c = c0 & 0x0f;
        len = 3;
      } else {
        c = c0 & 0x07;
        len = 4;
      }
      for (int k = 1; k < len && i + k < s.size(); ++k)
        c = c << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3f);
      i += static_cast<std::size_t>(len);
      if (c >= 0x10000) {
        c -= 0x10000;
        u.push_back(static_cast<char16_t>(0xd800 + (c >> 10)));
        u.push_back(static_cast<char16_t>(0xdc00 + (c & 0x3ff)));
      } else {
        u.push_back(static_cast<char16_t>(c));
      }
    }
    return u;
  };
  return units(a) < units(b);
}

// A name whose UTF-8 holds a lead byte of U+E000..U+10FFFF may sort differently in UTF-16.
// Eight bytes at a time: most names are ASCII, and only a byte with its high bit set is looked at.
bool sorts_apart_in_utf16(std::string_view name) {
  std::size_t i = 0;
  for (; i + 8 <= name.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, name.data() + i, 8);
    if ((w & 0x8080808080808080u) == 0) continue;
    for (std::size_t k = i; k < i + 8; ++k)
      if (static_cast<unsigned char>(name[k]) >= 0xee) return true;
  }
  for (; i < name.size(); ++i)
    if (static_cast<unsigned char>(name[i]) >= 0xee) return true;
  return false;
}

void write_value(Out& out, const Value& v, bool& failed);

void write_utf16_ordered(Out& out, const json::Object& object, bool& failed) {
  std::vector<const json::Member*> order;
  order.reserve(object.size());
  for (const auto& m : object) order.push_back(&m);
  std::stable_sort(order.begin(), order.end(),
                   [](const json::Member* a, const json::Member* b) { return utf16_less(a->name, b->name); });
  out.put('{');
  bool first = true;
  for (const json::Member* m : order) {
    if (!first) out.put(',');
    first = false;
    write_string(out, m->name);
    out.put(':');
    write_value(out, m->value, failed);
    if (failed) return;
  }
  out.put('}');
}

void write_value(Out& out, const Value& v, bool& failed) {
  switch (v.kind()) {
    case Value::Kind::Null:
      out.put("null");
      return;
    case Value::Kind::Bool:
      out.put(v.as_bool() ? "true" : "false");
      return;
    case Value::Kind::Number:
      write_number(out, v.number(), failed);
      return;
    case Value::Kind::String:
      write_string(out, v.as_string());
      return;
    case Value::Kind::Array: {
      out.put('[');
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (!first) out.put(',');
        first = false;
        write_value(out, e, failed);
        if (failed) return;
      }
      out.put(']');
      return;
    }
    case Value::Kind::Object: {
      // Written in byte order; the first name that may sort apart in UTF-16 takes the output
      // back to the brace and the object is written again in UTF-16 order.
      const json::Object& object = v.as_object();
      const std::size_t start = out.size();
      out.put('{');
      bool first = true;
      for (const json::Member& m : object) {
        if (sorts_apart_in_utf16(m.name)) {
          out.at = scratch.data.get() + start;
          return write_utf16_ordered(out, object, failed);
        }
        if (!first) out.put(',');
        first = false;
        write_string(out, m.name);
        out.put(':');
        write_value(out, m.value, failed);
        if (failed) return;
      }
      out.put('}');
      return;
    }
  }
}

}  // namespace

std::string ecmascript_number(double value) {
  if (value == 0) return "0";
  // Shortest round-trip digits in scientific form: "d.ddde[+-]xx".
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const bool negative = sci[0] == '-';
  if (negative) sci.remove_prefix(1);
  const auto e_pos = sci.find('e');
  char digits[20];
  std::size_t k = 0;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits[k++] = c;
  int exp10 = 0;
  std::string_view e = sci.substr(e_pos + 1);
  if (e[0] == '+') e.remove_prefix(1);
  std::from_chars(e.data(), e.data() + e.size(), exp10);
  char out[40];
  return std::string(out, ecmascript_form(out, negative, std::string_view(digits, k), exp10 + 1));
}

std::expected<Bytes, VerifyError> jcs_canonical_bytes(const json::Value& value) {
  Out out;
  bool failed = false;
  write_value(out, value, failed);
  const auto* begin = reinterpret_cast<const std::uint8_t*>(scratch.data.get());
  Bytes bytes = failed ? Bytes() : Bytes(begin, begin + out.size());
  if (scratch.capacity > kKeepScratch) scratch = Scratch{};
  if (failed)
    return std::unexpected(VerifyError::integrity(fmt::format("{}invalid float value", kCanonFailed)));
  return bytes;
}

std::expected<void, VerifyError> check_set_semantics_sorted(const json::Value& value,
                                                            std::span<const std::string_view> member_names) {
  if (!value.is_object()) return {};
  for (std::string_view name : member_names) {
    const Value* member = value.find(name);
    if (member == nullptr || !member->is_array()) continue;
    const json::Array& items = member->as_array();
    if (!std::all_of(items.begin(), items.end(), [](const Value& e) { return e.is_string(); })) continue;
    for (std::size_t i = 0; i + 1 < items.size(); ++i) {
      // std::string compares as unsigned bytes (char_traits<char>::compare uses memcmp semantics).
      if (items[i].as_string().compare(items[i + 1].as_string()) > 0)
        return std::unexpected(VerifyError::integrity(
            "set-semantics array `" + std::string(name) +
            "` is not lexicographically sorted (§0.9.2.1 rule 1) — multi-signer JCS bytes would diverge"));
    }
  }
  return {};
}

}  // namespace morva::verify
