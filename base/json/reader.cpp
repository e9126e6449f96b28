// The tokenizer, value-kind readers and error texts of json::Reader.
//
// Every message text of the reader lives here. Positions follow the rules stated in reader.hpp;
// where a rule needs the byte counted, the error is raised before that byte is consumed
// (fail_at_next), otherwise after the offending value (fail_here).
#include "base/json/reader.hpp"

#include "base/ascii.hpp"
#include "base/json/json.hpp"
#include "base/json/plain_run.hpp"
#include "base/text_forms.hpp"
#include "base/utf8.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <charconv>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace morva::json {
namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListComma = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectComma = "expected `,` or `}`";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNotSingleKeyMap = "invalid value: map, expected map with a single key";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kUnexpectedEndOfHex = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
constexpr std::string_view kDurationOverflow = "overflow deserializing Duration";

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() == 1) {
    out.append("`").append(names[0]).append("`");
    return out;
  }
  if (names.size() == 2) {
    out.append("`").append(names[0]).append("` or `").append(names[1]).append("`");
    return out;
  }
  out.append("one of ");
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out.append(", ");
    out.append("`").append(names[i]).append("`");
  }
  return out;
}

std::string backticked(std::string_view prefix, std::string_view name) {
  std::string out(prefix);
  out.append(" `").append(name).append("`");
  return out;
}

}  // namespace

// --- labels ---------------------------------------------------------------------------------

std::string Label::text() const {
  std::string out(kind);
  out.append(name);
  if (!variant.empty()) out.append("::").append(variant);
  return out;
}

std::string Label::with_count(std::size_t n) const {
  return text() + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

// --- errors ---------------------------------------------------------------------------------

bool Reader::fail_at_next(std::string message) {
  if (!failed_) {
    failed_ = true;
    error_offset_ = pos_ < size_ ? pos_ + 1 : size_;
    error_message_ = std::move(message);
  }
  return false;
}

bool Reader::fail_here(std::string message) {
  if (!failed_) {
    failed_ = true;
    error_offset_ = pos_ < size_ ? pos_ : size_;
    error_message_ = std::move(message);
  }
  return false;
}

ReadError Reader::error() const {
  ReadError e;
  e.message = error_message_;
  if (reads_value_tree()) return e;
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < error_offset_; ++i) {
    if (data_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  e.line = line;
  e.column = error_offset_ - line_start;
  return e;
}

bool Reader::describe_number(const NumberToken& n, std::string& out) {
  if (n.integral && n.fits) {
    out = "integer `";
    if (n.negative && n.magnitude != 0) out.push_back('-');
    out.append(std::to_string(n.magnitude)).append("`");
    return true;
  }
  const auto d = decimal_to_f64(n.text);
  if (!d) return fail_here(std::string(kNumberOutOfRange));
  std::string shown = text::display_f64(*d);
  if (shown.find('.') == std::string::npos) shown.append(".0");
  out = "floating point `" + shown + "`";
  return true;
}

bool Reader::invalid_type(std::string_view expected) {
  std::string found;
  std::string_view s;
  NumberToken n;
  switch (const int c = peek()) {
    case 'n':
      if (!literal("null")) return false;
      found = reads_value_tree() || null_named_ ? "null" : "unit value";
      break;
    case 't':
      if (!literal("true")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      if (!literal("false")) return false;
      found = "boolean `false`";
      break;
    case '"':
      if (!string(s)) return false;
      found = "string " + text::debug_str(s);
      break;
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      if (c != '-' && !is_ascii_digit(c)) return fail_at_next(std::string(kExpectedValue));
      if (!number(n)) return false;
      return invalid_type_number(n, expected);
  }
  return fail_here("invalid type: " + found + ", expected " + std::string(expected));
}

bool Reader::invalid_type_showing_integers(std::string_view expected) {
  const int c = peek();
  if (!reads_value_tree() || (c != '-' && !is_ascii_digit(c))) return invalid_type(expected);
  NumberToken n;
  if (!number(n)) return false;
  std::string found = "number";
  if (n.integral && n.fits && !describe_number(n, found)) return false;
  return fail_here("invalid type: " + found + ", expected " + std::string(expected));
}

bool Reader::invalid_type_number(const NumberToken& n, std::string_view expected) {
  std::string found = "number";  // a tree read never shows the number
  if (!reads_value_tree() && !describe_number(n, found)) return false;
  return fail_here("invalid type: " + found + ", expected " + std::string(expected));
}

bool Reader::invalid_value(std::string_view found, std::string_view expected) {
  return fail_here("invalid value: " + std::string(found) + ", expected " + std::string(expected));
}

bool Reader::invalid_length(std::size_t length, std::string_view expected) {
  return fail_here("invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

bool Reader::missing_field(std::string_view key) { return fail_here(backticked("missing field", key)); }

bool Reader::duplicate_field(std::string_view key) { return fail_here(backticked("duplicate field", key)); }

std::string unknown_variant_message(std::string_view name, std::span<const std::string_view> expected) {
  std::string message = backticked("unknown variant", name);
  if (expected.empty()) return message + ", there are no variants";
  return message + ", expected " + one_of(expected);
}

bool Reader::unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  return fail_here(unknown_variant_message(name, expected));
}

std::string unknown_field_message(std::string_view name, std::span<const std::string_view> expected) {
  std::string message = backticked("unknown field", name);
  if (expected.empty()) return message + ", there are no fields";
  return message + ", expected " + one_of(expected);
}

bool Reader::unknown_field(std::string_view name, std::span<const std::string_view> expected) {
  return fail_here(unknown_field_message(name, expected));
}

// --- tokens ---------------------------------------------------------------------------------

bool Reader::enter() {
  if (--allowance_ == 0) return fail_at_next(std::string(kRecursionLimit));
  ++pos_;
  return true;
}

bool Reader::literal(std::string_view word) {
  ++pos_;  // the first letter, already peeked
  for (std::size_t i = 1; i < word.size(); ++i) {
    if (pos_ == size_) return fail_here(std::string(kEofValue));
    if (data_[pos_++] != word[i]) return fail_here(std::string(kExpectedIdent));
  }
  return true;
}

bool Reader::hex4(std::uint16_t& out) {
  if (size_ - pos_ < 4) {
    pos_ = size_;
    return fail_here(std::string(kEofString));
  }
  std::uint16_t n = 0;
  for (int i = 0; i < 4; ++i) {
    const int v = hex_value(static_cast<unsigned char>(data_[pos_++]));
    if (v < 0) return fail_here(std::string(kInvalidEscape));
    n = static_cast<std::uint16_t>(n << 4 | v);
  }
  out = n;
  return true;
}

namespace {
// The byte a one-letter escape stands for, by the letter; 0 for others.
constexpr std::array<char, 256> kShortEscapes = [] {
  std::array<char, 256> t{};
  t['"'] = '"';
  t['\\'] = '\\';
  t['/'] = '/';
  t['b'] = '\b';
  t['f'] = '\f';
  t['n'] = '\n';
  t['r'] = '\r';
  t['t'] = '\t';
  return t;
}();
}  // namespace

// After the backslash: one escape, unescaped into `out`; surrogates must pair.
bool Reader::escape(std::string& out) {
  if (pos_ == size_) return fail_here(std::string(kEofString));
  const char c = data_[pos_++];
  if (const char letter = kShortEscapes[static_cast<unsigned char>(c)]; letter != '\0') {
    out.push_back(letter);
    return true;
  }
  if (c != 'u') return fail_here(std::string(kInvalidEscape));
  std::uint16_t n1 = 0;
  if (!hex4(n1)) return false;
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) return fail_here(std::string(kLoneSurrogate));
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    append_utf8(out, n1);
    return true;
  }
  for (const char expected : {'\\', 'u'}) {
    if (pos_ == size_) return fail_here(std::string(kEofString));
    if (data_[pos_++] != expected) return fail_here(std::string(kUnexpectedEndOfHex));
  }
  std::uint16_t n2 = 0;
  if (!hex4(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here(std::string(kLoneSurrogate));
  append_utf8(out, 0x10000 + ((static_cast<char32_t>(n1) - 0xD800) << 10) + (n2 - 0xDC00));
  return true;
}

bool Reader::string(std::string_view& out) {
  ++pos_;  // the opening quote
  return string_from(pos_, out);
}

bool Reader::string_from(std::size_t start, std::string_view& out) {
  pos_ += plain_run(data_ + pos_, size_ - pos_);
  if (pos_ == size_) return fail_here(std::string(kEofString));
  const char c = data_[pos_];
  if (c == '"') {
    out = std::string_view(data_ + start, pos_ - start);
    ++pos_;
    if (check_utf8_ && !is_valid_utf8(out)) return fail_here(std::string(kInvalidCodePoint));
    return true;
  }
  if (c == '\\') return unescape(start, out);
  ++pos_;
  return fail_here(std::string(kControlCharacter));
}

// scratch_ is the buffer of the unescaped text, its first `length` bytes: it only grows, so a
// string costs no append calls and no terminator writes. A plain run of up to sixteen bytes is
// copied as one block.
bool Reader::unescape(std::size_t start, std::string_view& out) {
  std::size_t length = 0;
  const auto take = [&] [[gnu::always_inline]] (std::size_t from, std::size_t n) {
    if (scratch_.size() < length + n + 16) scratch_.resize(std::max(2 * scratch_.size(), length + n + 80));
    char* to = scratch_.data() + length;
    if (n <= 16 && size_ - from >= 16)
      std::memcpy(to, data_ + from, 16);
    else
      std::memcpy(to, data_ + from, n);
    length += n;
  };
  for (;;) {
    // The bytes from `start` to the cursor are plain and a backslash is at it.
    take(start, pos_ - start);
    ++pos_;
    const char letter = pos_ < size_ ? kShortEscapes[static_cast<unsigned char>(data_[pos_])] : '\0';
    if (letter != '\0') {
      scratch_[length++] = letter;
      ++pos_;
    } else {
      std::string code;  // at most four bytes
      if (!escape(code)) return false;
      std::memcpy(scratch_.data() + length, code.data(), code.size());
      length += code.size();
    }
    start = pos_;
    pos_ += plain_run(data_ + pos_, size_ - pos_);
    if (pos_ == size_) return fail_here(std::string(kEofString));
    const char c = data_[pos_];
    if (c == '"') {
      take(start, pos_ - start);
      out = std::string_view(scratch_.data(), length);
      ++pos_;
      if (check_utf8_ && !is_valid_utf8(out)) return fail_here(std::string(kInvalidCodePoint));
      return true;
    }
    if (c != '\\') {
      ++pos_;
      return fail_here(std::string(kControlCharacter));
    }
  }
}

// Escapes and control characters are checked; surrogate pairing and UTF-8 are not.
bool Reader::skip_string() {
  ++pos_;
  for (;;) {
    pos_ += plain_run(data_ + pos_, size_ - pos_);
    if (pos_ == size_) return fail_here(std::string(kEofString));
    const char c = data_[pos_++];
    if (c == '"') return true;
    if (c != '\\') return fail_here(std::string(kControlCharacter));
    if (pos_ == size_) return fail_here(std::string(kEofString));
    const char e = data_[pos_++];
    if (kShortEscapes[static_cast<unsigned char>(e)] != '\0') continue;
    if (e != 'u') return fail_here(std::string(kInvalidEscape));
    std::uint16_t ignored = 0;
    if (!hex4(ignored)) return false;
  }
}

bool Reader::number(NumberToken& out) {
  // Scanned with locals (the members would be reloaded on every byte); pos_ is set before any
  // failure, whose position it gives.
  const char* const d = data_;
  const std::size_t n = size_;
  const std::size_t start = pos_;
  std::size_t i = pos_;
  const auto digits = [&] {
    while (i < n && is_ascii_digit(d[i])) ++i;
  };
  out = NumberToken{};
  if (d[i] == '-') {
    out.negative = true;
    ++i;
  }
  pos_ = i;
  if (i == n) return fail_here(std::string(kEofValue));
  const char first = d[i];
  if (first == '0') {
    pos_ = ++i;
    if (i < n && is_ascii_digit(d[i])) return fail_at_next(std::string(kInvalidNumber));
    out.fits = true;
  } else if (first >= '1' && first <= '9') {
    // Nineteen digits always fit 64 bits: only longer runs need the overflow test.
    const std::size_t digits_start = i;
    std::uint64_t m = 0;
    for (; i < n && is_ascii_digit(d[i]); ++i) m = m * 10 + static_cast<std::uint64_t>(d[i] - '0');
    bool overflow = false;
    if (i - digits_start > 19) {
      m = 0;
      for (std::size_t k = digits_start; k < i && !overflow; ++k) {
        const auto digit = static_cast<std::uint64_t>(d[k] - '0');
        if (m > (UINT64_MAX - digit) / 10)
          overflow = true;
        else
          m = m * 10 + digit;
      }
    }
    out.magnitude = m;
    out.fits = !overflow;
  } else {
    pos_ = i + 1;
    return fail_here(std::string(kInvalidNumber));
  }
  out.integral = true;
  if (i < n && d[i] == '.') {
    out.integral = false;
    pos_ = ++i;
    if (i == n) return fail_here(std::string(kEofValue));
    if (!is_ascii_digit(d[i])) return fail_at_next(std::string(kInvalidNumber));
    digits();
  }
  if (i < n && (d[i] == 'e' || d[i] == 'E')) {
    out.integral = false;
    ++i;
    if (i < n && (d[i] == '+' || d[i] == '-')) ++i;
    pos_ = i;
    if (i == n) return fail_here(std::string(kEofValue));
    if (!is_ascii_digit(d[i])) return fail_at_next(std::string(kInvalidNumber));
    digits();
  }
  pos_ = i;
  if (!out.integral) out.fits = false;
  if (out.fits && out.negative && out.magnitude > (UINT64_C(1) << 63)) out.fits = false;
  out.text = std::string_view(d + start, i - start);
  return true;
}

bool Reader::colon() {
  const int c = peek();
  if (c == ':') {
    ++pos_;
    return true;
  }
  if (c == kEnd) return fail_at_next(std::string(kEofObject));
  return fail_at_next(std::string(kExpectedColon));
}

// --- containers -----------------------------------------------------------------------------

Reader::Step Reader::next_element(Seq& seq) {
  if (seq.ended) return Step::done;
  int c = peek();
  if (c == ']') {
    ++pos_;
    seq.ended = true;
    return Step::done;
  }
  if (!seq.first) {
    if (c == ',') {
      ++pos_;
      c = peek();
      if (c == ']') return fail_at_next(std::string(kTrailingComma)), Step::failed;
      if (c == kEnd) return fail_at_next(std::string(kEofValue)), Step::failed;
    } else if (c == kEnd) {
      return fail_at_next(std::string(kEofList)), Step::failed;
    } else {
      return fail_at_next(std::string(kExpectedListComma)), Step::failed;
    }
  } else if (c == kEnd) {
    return fail_at_next(std::string(kEofList)), Step::failed;
  }
  seq.first = false;
  ++seq.count;
  return Step::item;
}

bool Reader::end_seq(Seq& seq) {
  if (seq.ended) return true;
  int c = peek();
  if (c == ']') {
    ++pos_;
    seq.ended = true;
    return true;
  }
  if (c == kEnd) return fail_at_next(std::string(kEofList));
  if (c == ',') {
    ++pos_;
    c = peek();
    if (c == ']') return fail_at_next(std::string(kTrailingComma));
    if (reads_value_tree()) {
      // A tree's array is whole: count what is left and name the array's length.
      std::size_t length = seq.count;
      do {
        if (!skip_value()) return false;
        ++length;
        c = peek();
        if (c == ',') ++pos_;
      } while (c == ',');
      return invalid_length(length, "fewer elements in array");
    }
  }
  return fail_at_next(std::string(kTrailingCharacters));
}

Reader::Step Reader::next_key(Map& map, std::string_view& key) {
  int c = peek();
  if (c == '}') {
    ++pos_;
    return Step::done;
  }
  if (!map.first) {
    if (c == ',') {
      ++pos_;
      c = peek();
      if (c == '}') return fail_at_next(std::string(kTrailingComma)), Step::failed;
      if (c == kEnd) return fail_at_next(std::string(kEofValue)), Step::failed;
    } else if (c == kEnd) {
      return fail_at_next(std::string(kEofObject)), Step::failed;
    } else {
      return fail_at_next(std::string(kExpectedObjectComma)), Step::failed;
    }
  } else if (c == kEnd) {
    return fail_at_next(std::string(kEofObject)), Step::failed;
  }
  map.first = false;
  if (c != '"') return fail_at_next(std::string(kKeyMustBeString)), Step::failed;
  return string(key) ? Step::item : Step::failed;
}

bool Reader::skip_value() {
  const std::size_t base = brackets_.size();
  for (;;) {
    // A value starts here.
    int c = peek();
    switch (c) {
      case kEnd:
        return fail_at_next(std::string(kEofValue));
      case 'n':
        if (!literal("null")) return false;
        break;
      case 't':
        if (!literal("true")) return false;
        break;
      case 'f':
        if (!literal("false")) return false;
        break;
      case '"':
        if (!skip_string()) return false;
        break;
      case '[':
        ++pos_;
        c = peek();
        if (c == kEnd) return fail_at_next(std::string(kEofList));
        if (c != ']') {
          brackets_.push_back('[');
          continue;
        }
        ++pos_;
        break;
      case '{':
        ++pos_;
        c = peek();
        if (c == kEnd) return fail_at_next(std::string(kEofObject));
        if (c != '}') {
          if (c != '"') return fail_at_next(std::string(kKeyMustBeString));
          if (!skip_string() || !colon()) return false;
          brackets_.push_back('{');
          continue;
        }
        ++pos_;
        break;
      default: {
        if (c != '-' && !is_ascii_digit(c)) return fail_at_next(std::string(kExpectedValue));
        NumberToken ignored;
        if (!number(ignored)) return false;
        break;
      }
    }
    // A value ended: close what it ends, up to the next element or member.
    for (;;) {
      if (brackets_.size() == base) return true;
      const bool in_array = brackets_.back() == '[';
      c = peek();
      if (c == ',') {
        ++pos_;
        c = peek();
        if (c == (in_array ? ']' : '}')) return fail_at_next(std::string(kTrailingComma));
        if (c == kEnd) return fail_at_next(std::string(kEofValue));
        if (!in_array) {
          if (c != '"') return fail_at_next(std::string(kKeyMustBeString));
          if (!skip_string() || !colon()) return false;
        }
        break;
      }
      if (c == (in_array ? ']' : '}')) {
        ++pos_;
        brackets_.pop_back();
        continue;
      }
      if (c == kEnd) return fail_at_next(std::string(in_array ? kEofList : kEofObject));
      return fail_at_next(std::string(in_array ? kExpectedListComma : kExpectedObjectComma));
    }
  }
}

// --- trees ----------------------------------------------------------------------------------

// The tree of value(). Every value is built once, in place, on one stack of 16-byte slots: a
// scalar straight from its text, an object's members as a name slot and a value slot each (the
// layout of a Member), so an array or object that closes moves its slots by their bytes into a
// block of its exact size and leaves itself in the first of them.
struct Reader::Tree {
  struct alignas(8) Slot {
    unsigned char bytes[sizeof(Value)];
  };
  // The buffers stay with the thread between reads, so a read does not regrow them from
  // nothing; ones grown past a large document's needs are let go. `slots` is used up to `top`.
  struct Shape {
    static constexpr std::size_t kMost = 16;
    std::uint8_t n = 0;
    std::uint8_t order[kMost];
  };
  static constexpr int kShapeBits = 6;
  struct Buffers {
    std::vector<Slot> slots;
    std::array<Shape, std::size_t{1} << kShapeBits> shapes{};
    std::vector<std::uint64_t> heads;  // of the names of the open objects, up to `head_top`
    std::vector<std::uint32_t> order;
  };

  Reader& in;
  Buffers& b;
  std::size_t top = 0;
  std::size_t head_top = 0;
  // b.slots' data and size, kept here so that a push does not load them through `b`.
  Slot* slots = b.slots.data();
  std::size_t capacity = b.slots.size();
  std::uint64_t* heads = b.heads.data();  // and b.heads' likewise
  std::size_t heads_capacity = b.heads.size();

  // The hot loop keeps the cursor and the end of the input in locals, passed by value and
  // returned (nullptr after a failure), so they stay in registers across the slot stores; the
  // reader's own cursor is set only where the existing scanners take over.
  using Cursor = const char*;
  void sync(Cursor p) const { in.pos_ = static_cast<std::size_t>(p - in.data_); }
  [[nodiscard]] Cursor cursor() const { return in.data_ + in.pos_; }
  // Skips white space; the next byte or kEnd.
  [[nodiscard, gnu::always_inline]] static int peek(Cursor& p, Cursor end) {
    while (p != end) {
      const auto c = static_cast<unsigned char>(*p);
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
      ++p;
    }
    return kEnd;
  }

  static constexpr std::uint16_t kCommaQuote =
      std::endian::native == std::endian::little ? ',' | '"' << 8 : '"' | ',' << 8;

  // Whether sixteen bytes from the start of a string just read may be loaded: it lies in the
  // input or in scratch space, whose buffer has room past its size.
  // (value() gives the scratch space that room before it starts; the input's test comes first, as
  // unsigned, so that a string in the input costs one compare.)
  [[nodiscard]] bool padded(std::string_view s, Cursor end) const {
    return reinterpret_cast<std::uintptr_t>(end) - reinterpret_cast<std::uintptr_t>(s.data()) >= 16 ||
           s.data() == in.scratch_.data();
  }
  // Values move by their bytes; most containers are a few slots, copied without a call.
  static void move_slots(void* to, const void* from, std::size_t slots) {
    auto* t = static_cast<unsigned char*>(to);
    const auto* f = static_cast<const unsigned char*>(from);
    for (std::size_t i = 0; i < slots; ++i)
      std::memcpy(t + i * sizeof(Slot), f + i * sizeof(Slot), sizeof(Slot));
  }
  [[gnu::always_inline]] void* push() {
    if (top == capacity) grow();
    return slots[top++].bytes;
  }
  [[gnu::noinline]] void grow_heads() {
    b.heads.resize(2 * head_top + 16);
    heads = b.heads.data();
    heads_capacity = b.heads.size();
  }
  [[gnu::noinline]] void grow() {
    b.slots.resize(2 * top + 64);
    slots = b.slots.data();
    capacity = b.slots.size();
  }
  Value& at(std::size_t i) { return *std::launder(reinterpret_cast<Value*>(slots[i].bytes)); }
  // Every slot holds a value or a name, and a name is a string's text: either goes as a value.
  void drop_from(std::size_t base) {
    for (std::size_t i = base; i < top; ++i) at(i).~Value();
    top = base;
  }

  // A member name's first eight bytes, zero-padded, as a big-endian number, by which names are
  // ordered first (most differ there). Loaded as a word when they lie in `padded` bytes.
  [[nodiscard]] static std::uint64_t head(std::string_view s, bool padded) {
    std::uint64_t h = 0;
    if (s.size() >= 8 || (padded && !s.empty())) {
      std::memcpy(&h, s.data(), 8);
      if constexpr (std::endian::native == std::endian::little) h = std::byteswap(h);
      return s.size() >= 8 ? h : h & ~(~std::uint64_t{0} >> (8 * s.size()));
    }
    for (const char c : s) h = h << 8 | static_cast<unsigned char>(c);
    return s.empty() ? 0 : h << (8 * (8 - s.size()));
  }

  // A string is scanned here sixteen bytes a step while that many remain; at an escape, a control
  // byte or near the input's end string_from() goes on from the first byte not yet passed.
  [[gnu::always_inline]] Cursor string(Cursor p, Cursor end, std::string_view& s) {
    const Cursor start = p + 1;
    Cursor q = start;
#if defined(__SSE2__)
    while (end - q >= 16) {
      const unsigned stops = plain_run_detail::stops16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)));
      if (stops == 0) {
        q += 16;
        continue;
      }
      q += std::countr_zero(stops);
      if (*q != '"') {
        if (*q != '\\') break;
        sync(q);
        return in.unescape(static_cast<std::size_t>(start - in.data_), s) ? cursor() : nullptr;
      }
      s = std::string_view(start, static_cast<std::size_t>(q - start));
      p = q + 1;
      if (in.check_utf8_ && !is_valid_utf8(s)) {
        sync(p);
        return in.fail_here(std::string(kInvalidCodePoint)), nullptr;
      }
      return p;
    }
#endif
    sync(q);
    return in.string_from(static_cast<std::size_t>(start - in.data_), s) ? cursor() : nullptr;
  }
  // true, false or null (its first letter peeked); a literal cut short or misspelt goes to
  // Reader::literal() for its error.
  [[gnu::always_inline]] Cursor literal(Cursor p, Cursor end, std::string_view word) {
    if (static_cast<std::size_t>(end - p) >= word.size() && std::memcmp(p, word.data(), word.size()) == 0)
      return p + word.size();
    sync(p);
    return in.literal(word) ? cursor() : nullptr;
  }
  // The number of digits from `q` on.
  [[gnu::always_inline]] static std::size_t digit_run(const char* q, Cursor end) {
    const char* r = q;
    while (r != end && is_ascii_digit(*r)) ++r;
    return static_cast<std::size_t>(r - q);
  }
  // A number's held text. The JSON grammar is checked here; what it refuses is read again by
  // Reader::number(), for its error. Plain 64-bit integers are held normalised, which changes only "-0",
  // to its text after the sign: the scan gives no other integer form.
  [[gnu::always_inline]] Cursor number(Cursor p, Cursor end, std::string_view& text) {
    const auto slow = [&]() -> Cursor {
      sync(p);
      NumberToken token;
      if (!in.number(token)) return nullptr;
      const std::size_t sign = token.fits && token.negative && token.magnitude == 0 ? 1 : 0;
      text = token.text.substr(sign);
      return cursor();
    };
    Cursor q = p;
    if (*q == '-') ++q;
    if (q == end) return slow();
    bool minus_zero = false;
    if (*q >= '1' && *q <= '9') {
      ++q;
      q += digit_run(q, end);
    } else if (*q == '0') {
      ++q;
      if (q != end && is_ascii_digit(*q)) return slow();
      minus_zero = q - p == 2;
    } else {
      return slow();
    }
    if (q != end && *q == '.') {
      minus_zero = false;
      ++q;
      const std::size_t k = digit_run(q, end);
      if (k == 0) return slow();
      q += k;
    }
    if (q != end && (*q | 0x20) == 'e') {
      minus_zero = false;
      ++q;
      if (q != end && (*q == '+' || *q == '-')) ++q;
      const std::size_t k = digit_run(q, end);
      if (k == 0) return slow();
      q += k;
    }
    text = std::string_view(p + (minus_zero ? 1 : 0), static_cast<std::size_t>(q - p) - (minus_zero ? 1 : 0));
    return q;
  }

  // The slow path's verdict on bytes the fast path did not take: always a failure.
  static Cursor refused(Step step) {
    assert(step == Step::failed);
    (void)step;
    return nullptr;
  }
  static Cursor refused(bool ok) {
    assert(!ok);
    (void)ok;
    return nullptr;
  }

  [[nodiscard]] Cursor item(Cursor p, Cursor end);
  // A value, its first byte `c` peeked at `p`: a scalar built here, a container by the call of its
  // builder. Inlined into the container loops, so a scalar member or element costs no call.
  [[nodiscard, gnu::always_inline]] Cursor element(Cursor p, Cursor end, int c);
  [[nodiscard, gnu::always_inline]] Cursor element(Cursor p, Cursor end) {
    return element(p, end, peek(p, end));
  }
  [[nodiscard]] Cursor array(Cursor p, Cursor end);
  [[nodiscard]] Cursor object(Cursor p, Cursor end);
  // With '[' or '{' at `p`: lowers the allowance and passes the bracket (Reader::enter()).
  [[nodiscard, gnu::always_inline]] Cursor enter(Cursor p) {
    if (--in.allowance_ == 0) {
      sync(p);
      return in.fail_at_next(std::string(kRecursionLimit)), nullptr;
    }
    return p + 1;
  }
  // A closed container's block is built aside and then left in its slot as the value's 16 bytes
  // (the block's last byte is the value's tag): it is never destroyed where it was built, so no
  // destructor call follows each close.
  template <class B>
  union Aside {
    Aside() { ::new (&block) B(); }
    ~Aside() {}
    B block;
  };
  // The closed object onto the stack in place of its members.
  [[gnu::always_inline]] void close_object(std::size_t base, std::size_t head_base, const Members& held);
};

Reader::Tree::Cursor Reader::Tree::item(Cursor p, Cursor end) { return element(p, end); }

inline Reader::Tree::Cursor Reader::Tree::element(Cursor p, Cursor end, int c) {
  switch (c) {
    case '[':  // the containers in the same switch: one dispatch a value
      return array(p, end);
    case '{':
      return object(p, end);
    case '"': {
      std::string_view s;
      p = string(p, end, s);
      if (p == nullptr) return nullptr;
      // A string read in place had no escape (one with an escape is built in scratch space).
      Text::place<true>(push(), s, padded(s, end), in.scratch_.data());
      return p;
    }
    case 'n':
      ::new (push()) Value();
      return literal(p, end, "null");
    case 't':
      ::new (push()) Value(true);
      return literal(p, end, "true");
    case 'f':
      ::new (push()) Value(false);
      return literal(p, end, "false");
    case kEnd:
      sync(p);
      return in.fail_at_next(std::string(kEofValue)), nullptr;
    default: {
      if (c != '-' && !is_ascii_digit(c)) {
        sync(p);
        return in.fail_at_next(std::string(kExpectedValue)), nullptr;
      }
      std::string_view text;
      p = number(p, end, text);
      if (p == nullptr) return nullptr;
      void* slot = push();
      Text::place(slot, text, padded(text, end));
      static_cast<unsigned char*>(slot)[sizeof(Value) - 1] |= value_detail::kNumberMark;
      return p;
    }
  }
}

Reader::Tree::Cursor Reader::Tree::array(Cursor p, Cursor end) {
  p = enter(p);
  if (p == nullptr) return nullptr;
  const std::size_t base = top;
  const tree_storage::Mark mark = tree_storage::mark();
  // The usual bytes are taken here; anything else goes to next_element, from where it would
  // have seen it, for its error.
  Seq seq;
  int c = peek(p, end);
  if (c == kEnd) {
    sync(p);
    return refused(in.next_element(seq));
  }
  if (c != ']') {
    seq.first = false;
    for (;;) {
      p = element(p, end, c);
      if (p == nullptr) return nullptr;
      // The next element's first byte straight after the comma.
      if (end - p >= 2 && p[0] == ',' && static_cast<unsigned char>(p[1]) > ' ' && p[1] != ']') {
        c = static_cast<unsigned char>(*++p);
        continue;
      }
      const Cursor before = p;
      c = peek(p, end);
      if (c == ',') {
        ++p;
        c = peek(p, end);
        if (c != ']' && c != kEnd) continue;
        sync(before);
        return refused(in.next_element(seq));
      }
      if (c == ']') break;
      sync(p);
      return refused(in.next_element(seq));
    }
  }
  ++p;
  in.leave();
  const std::size_t n = top - base;
  Aside<Array> held;
  Array& array = held.block;
  if (n > 0) {
    array.allocate_exact(n);
    move_slots(array.data_, slots + base, n);
    array.size_ = static_cast<std::uint32_t>(n);
    array.run_ = tree_storage::run_since(mark);
  }
  top = base;
  std::memcpy(push(), static_cast<const void*>(&array), sizeof(Value));
  return p;
}

Reader::Tree::Cursor Reader::Tree::object(Cursor p, Cursor end) {
  p = enter(p);
  if (p == nullptr) return nullptr;
  const std::size_t base = top, head_base = head_top;
  const tree_storage::Mark mark = tree_storage::mark();
  Map map;
  std::string_view s;
  int c = peek(p, end);
  if (c != '}') {
    for (;;) {
      if (c != '"') {
        sync(p);
        return refused(in.next_key(map, s));
      }
      map.first = false;
      p = string(p, end, s);
      if (p == nullptr) return nullptr;
      if (head_top == heads_capacity) grow_heads();
      heads[head_top++] = head(s, padded(s, end));
      Text::place(push(), s, padded(s, end));
      if (end - p >= 2 && p[0] == ':' && static_cast<unsigned char>(p[1]) > ' ') {
        ++p;  // the value's first byte follows the colon
        p = element(p, end, static_cast<unsigned char>(*p));
      } else {
        if (peek(p, end) != ':') {
          sync(p);
          return refused(in.colon());
        }
        p = element(p + 1, end);
      }
      if (p == nullptr) return nullptr;
      // The next name straight after the comma, in one compare.
      if (end - p >= 2) {
        std::uint16_t two = 0;
        std::memcpy(&two, p, 2);
        if (two == kCommaQuote) {
          ++p;
          c = '"';
          continue;
        }
      }
      const Cursor before = p;
      c = peek(p, end);
      if (c == ',') {
        ++p;
        c = peek(p, end);
        if (c == '"') continue;
        sync(before);
        return refused(in.next_key(map, s));
      }
      if (c == '}') break;
      sync(p);
      return refused(in.next_key(map, s));
    }
  }
  ++p;
  in.leave();
  const std::size_t n = (top - base) / 2;
  Member* members = std::launder(reinterpret_cast<Member*>(slots + base));
  const std::uint64_t* const names = heads + head_base;
  const auto less = [&] [[gnu::always_inline]] (std::size_t x, std::size_t y) {
    if (names[x] != names[y]) return names[x] < names[y];
    return members[x].name.view() < members[y].name.view();
  };
  const auto same_name = [&](std::size_t x, std::size_t y) {
    const Text &nx = members[x].name, &ny = members[y].name;
    return names[x] == names[y] && nx.size() == ny.size() && (nx.size() <= 8 || nx.view() == ny.view());
  };
  Aside<Members> aside;
  Members& held = aside.block;
  // The first `count` members in `order` become the object's block.
  const auto hold_in_order = [&](const auto* order, std::size_t count) {
    held.allocate_exact(count);
    for (std::size_t k = 0; k < count; ++k) {
      std::memcpy(static_cast<void*>(held.data_ + k), static_cast<const void*>(members + order[k]),
                  sizeof(Member));
    }
    held.size_ = static_cast<std::uint32_t>(count);
    held.run_ = tree_storage::run_since(mark);
  };
  bool sorted_unique = true;
  for (std::size_t i = 1; i < n && sorted_unique; ++i) sorted_unique = less(i - 1, i);
  if (sorted_unique) {
    if (n > 0) {
      held.allocate_exact(n);
      move_slots(held.data_, members, 2 * n);
      held.size_ = static_cast<std::uint32_t>(n);
      held.run_ = tree_storage::run_since(mark);
    }
  } else {
    // Objects of one document mostly repeat a few shapes: the order found for the last object of
    // its size and first name is tried first, and kept when it puts these names in strictly
    // ascending order (so they are unique as well).
    std::vector<std::uint32_t>& order = b.order;
    if (order.size() < n) order.resize(n);
    Tree::Shape* shape = nullptr;
    if (n <= Tree::Shape::kMost) {
      shape = &b.shapes[((names[0] ^ n) * UINT64_C(0x9E3779B97F4A7C15)) >> (64 - Tree::kShapeBits)];
      if (shape->n == n) {
        const std::uint8_t* const known = shape->order;
        std::size_t i = 1;
        while (i < n && less(known[i - 1], known[i])) ++i;
        if (i == n) {
          hold_in_order(known, n);
          close_object(base, head_base, held);
          return p;
        }
      }
    }
    // Sort positions by name (stable, so equal names keep input order) and keep the last
    // member of each name.
    for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
    if (n <= 16) {
      for (std::size_t i = 1; i < n; ++i) {
        const std::uint32_t x = order[i];
        std::size_t j = i;
        for (; j > 0 && less(x, order[j - 1]); --j) order[j] = order[j - 1];
        order[j] = x;
      }
    } else {
      std::stable_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(n), less);
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (i + 1 < n && same_name(order[i], order[i + 1])) {  // an equal name follows
        if (in.unique_names_) {
          sync(p);
          return in.duplicate_field(members[order[i]].name), nullptr;
        }
        members[order[i]].~Member();
        continue;
      }
      order[kept++] = order[i];
    }
    if (kept < n) {
      tree_storage::break_runs();  // blocks freed under a run being carved end it
    } else if (shape != nullptr) {
      shape->n = static_cast<std::uint8_t>(n);
      for (std::size_t i = 0; i < n; ++i) shape->order[i] = static_cast<std::uint8_t>(order[i]);
    }
    hold_in_order(order.data(), kept);
  }
  close_object(base, head_base, held);
  return p;
}

inline void Reader::Tree::close_object(std::size_t base, std::size_t head_base, const Members& held) {
  top = base;
  head_top = head_base;
  static_assert(sizeof(Object) == sizeof(Value));  // an object value is its member block
  std::memcpy(push(), static_cast<const void*>(&held), sizeof(Value));
}

bool Reader::value(Value& out) {
  // The thread's buffers, used in place (a swap in and out copied their shape table twice a
  // value); a value read while they are in use has buffers of its own.
  static thread_local Tree::Buffers spare;
  static thread_local bool spare_in_use = false;
  std::optional<Tree::Buffers> own;
  if (spare_in_use) own.emplace();
  Tree::Buffers& b = own ? *own : spare;
  struct Release {
    bool held;
    ~Release() {
      if (held) spare_in_use = false;
    }
  } release{!own};
  spare_in_use = true;
  Tree tree{*this, b};
  scratch_.reserve(15);  // Tree::padded
  bool ok = false;
  {
    const tree_storage::Scope scope;
    const Tree::Cursor p = tree.item(data_ + pos_, data_ + size_);
    ok = p != nullptr;
    if (ok)
      tree.sync(p);
    else
      tree.drop_from(0);
  }
  if (ok) {
    out = std::move(tree.at(0));
    tree.at(0).~Value();
  }
  constexpr std::size_t kKeep = 16384;
  if (b.slots.size() > kKeep) b.slots = {};
  if (b.heads.size() > kKeep) b.heads = {};
  if (b.order.capacity() > kKeep) b.order = {};
  return ok;
}

bool Reader::finish() {
  if (failed_) return false;
  if (peek() == kEnd) return true;
  return fail_at_next(std::string(kTrailingCharacters));
}

// --- value kinds ----------------------------------------------------------------------------

bool Reader::read_bool(bool& out) {
  const int c = peek();
  if (c == kEnd) return fail_at_next(std::string(kEofValue));
  if (c == 't') {
    out = true;
    return literal("true");
  }
  if (c == 'f') {
    out = false;
    return literal("false");
  }
  return invalid_type("a boolean");
}

bool Reader::read_string(std::string& out) {
  const int c = peek();
  if (c == kEnd) return fail_at_next(std::string(kEofValue));
  if (c != '"') return invalid_type("a string");
  std::string_view s;
  if (!string(s)) return false;
  out.assign(s);
  return true;
}

bool Reader::read_unsigned(std::uint64_t max, std::string_view expected, std::uint64_t& out) {
  const int c = peek();
  if (c == kEnd) return fail_at_next(std::string(kEofValue));
  if (c != '-' && !is_ascii_digit(c)) return invalid_type(expected);
  NumberToken n;
  if (!number(n)) return false;
  if (reads_value_tree() && (!n.fits || (n.negative && n.magnitude != 0) || n.magnitude > max)) {
    return fail_here(std::string(kInvalidNumber));
  }
  if (!n.fits) return invalid_type_number(n, expected);
  if (n.negative && n.magnitude != 0) {
    return invalid_value("integer `-" + std::to_string(n.magnitude) + "`", expected);
  }
  if (n.magnitude > max) {
    return invalid_value("integer `" + std::to_string(n.magnitude) + "`", expected);
  }
  out = n.magnitude;
  return true;
}

bool Reader::read_signed(std::int64_t min, std::int64_t max, std::string_view expected, std::int64_t& out) {
  const int c = peek();
  if (c == kEnd) return fail_at_next(std::string(kEofValue));
  if (c != '-' && !is_ascii_digit(c)) return invalid_type(expected);
  NumberToken n;
  if (!number(n)) return false;
  if (reads_value_tree()) {
    const std::uint64_t below = static_cast<std::uint64_t>(-(min + 1)) + 1;
    const bool negative = n.negative && n.magnitude != 0;
    if (!n.fits || (negative ? n.magnitude > below : n.magnitude > static_cast<std::uint64_t>(max))) {
      return fail_here(std::string(kInvalidNumber));
    }
  }
  if (!n.fits) return invalid_type_number(n, expected);
  if (!n.negative || n.magnitude == 0) {
    if (n.magnitude > static_cast<std::uint64_t>(max)) {
      return invalid_value("integer `" + std::to_string(n.magnitude) + "`", expected);
    }
    out = static_cast<std::int64_t>(n.magnitude);
    return true;
  }
  const std::uint64_t min_magnitude = static_cast<std::uint64_t>(-(min + 1)) + 1;
  if (n.magnitude > min_magnitude) {
    return invalid_value("integer `-" + std::to_string(n.magnitude) + "`", expected);
  }
  out = n.magnitude == (UINT64_C(1) << 63) ? INT64_MIN : -static_cast<std::int64_t>(n.magnitude);
  return true;
}

bool Reader::read_f64(double& out) {
  const int c = peek();
  if (c == kEnd) return fail_at_next(std::string(kEofValue));
  if (c != '-' && !is_ascii_digit(c)) return invalid_type("f64");
  NumberToken n;
  if (!number(n)) return false;
  if (n.fits) {
    const auto d = static_cast<double>(n.magnitude);
    out = n.negative ? -d : d;
    return true;
  }
  const auto d = decimal_to_f64(n.text);
  if (!d) return fail_here(std::string(kNumberOutOfRange));
  out = *d;
  return true;
}

bool Reader::read_f32(float& out) {
  const int c = peek();
  if (c == kEnd) return fail_at_next(std::string(kEofValue));
  if (c != '-' && !is_ascii_digit(c)) return invalid_type("f32");
  NumberToken n;
  if (!number(n)) return false;
  const auto f = decimal_to_f32(n.text);
  if (!f) return fail_here(std::string(kNumberOutOfRange));
  out = *f;
  return true;
}

bool Reader::read_timestamp(Timestamp& out) {
  const int c = peek();
  if (c == kEnd) return fail_at_next(std::string(kEofValue));
  if (c != '"') return invalid_type("an RFC 3339 formatted date and time string");
  std::string_view s;
  if (!string(s)) return false;
  const auto t = parse_rfc3339(s, Rfc3339Reading::strict);
  if (!t) return fail_here(std::string(t.error().message()));
  out = *t;
  return true;
}

// {"secs": u64, "nanos": u32} or [secs, nanos]; unlike records, unknown members are refused.
bool Reader::read_duration(Duration& out) {
  static constexpr std::string_view kFields[] = {"secs", "nanos"};
  static constexpr Label kLabel{"struct ", "Duration", ""};
  const int c = peek();
  if (c == kEnd) return fail_at_next(std::string(kEofValue));
  std::uint64_t secs = 0, nanos = 0;
  if (c == '[') {
    if (!enter()) return false;
    Seq seq;
    for (std::size_t i = 0; i < 2; ++i) {
      const Step step = next_element(seq);
      if (step == Step::failed) return false;
      if (step == Step::done) return invalid_length(i, kLabel.text());
      const bool ok =
          i == 0 ? read_unsigned(UINT64_MAX, "u64", secs) : read_unsigned(UINT32_MAX, "u32", nanos);
      if (!ok) return false;
    }
    if (!end_seq(seq)) return false;
    leave();
  } else if (c == '{') {
    if (!enter()) return false;
    bool seen[2] = {false, false};
    Map map;
    std::string_view key;
    for (;;) {
      const Step step = next_key(map, key);
      if (step == Step::failed) return false;
      if (step == Step::done) break;
      std::size_t i = 0;
      while (i < 2 && kFields[i] != key) ++i;
      if (i == 2) return unknown_field(key, kFields);
      if (seen[i]) return duplicate_field(kFields[i]);
      seen[i] = true;
      if (!colon()) return false;
      const bool ok =
          i == 0 ? read_unsigned(UINT64_MAX, "u64", secs) : read_unsigned(UINT32_MAX, "u32", nanos);
      if (!ok) return false;
    }
    for (std::size_t i = 0; i < 2; ++i) {
      if (!seen[i]) return missing_field(kFields[i]);
    }
    leave();
  } else {
    return invalid_type(kLabel.text());
  }
  const auto d = Duration::from_parts(secs, nanos);
  if (!d) return fail_here(std::string(kDurationOverflow));
  out = *d;
  return true;
}

// --- enumerations ---------------------------------------------------------------------------

bool Reader::enum_head(std::span<const std::string_view> names, std::size_t fallback, EnumHead& head) {
  const auto lookup = [&](std::string_view name, std::size_t& index) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) {
        index = i;
        return true;
      }
    }
    if (fallback < names.size()) {
      index = fallback;
      return true;
    }
    return unknown_variant(name, names);
  };
  int c = peek();
  if (c == kEnd) return fail_at_next(std::string(kEofValue));
  std::string_view name;
  if (c == '"') {
    if (!string(name) || !lookup(name, head.index)) return false;
    head.object_form = false;
    return true;
  }
  if (c != '{') {
    if (reads_value_tree()) return invalid_type("string or map");
    return fail_at_next(std::string(kExpectedValue));
  }
  if (reads_value_tree() && !single_member_ahead()) return fail_here(std::string(kNotSingleKeyMap));
  if (!enter()) return false;
  c = peek();
  if (c == kEnd) return fail_at_next(std::string(kEofObject));
  if (c == '}') return fail_at_next(std::string(kExpectedValue));
  if (c != '"') return fail_at_next(std::string(kKeyMustBeString));
  if (!string(name) || !lookup(name, head.index) || !colon()) return false;
  head.object_form = true;
  return true;
}

// With '{' peeked: whether the object holds exactly one member; the cursor stays where it was.
bool Reader::single_member_ahead() {
  const std::size_t start = pos_;
  std::size_t members = 0;
  if (!enter()) return false;
  Map map;
  std::string_view key;
  for (Step step = next_key(map, key); step == Step::item; step = next_key(map, key)) {
    if (!colon() || !skip_value()) return false;
    ++members;
  }
  leave();
  rewind(start);
  return !failed_ && members == 1;
}

bool Reader::enum_tail() {
  leave();
  const int c = peek();
  if (c == '}') {
    ++pos_;
    return true;
  }
  if (c == kEnd) return fail_at_next(std::string(kEofObject));
  return fail_at_next(std::string(kExpectedValue));
}

bool Reader::unit_content() {
  const int c = peek();
  if (c == kEnd) return fail_at_next(std::string(kEofValue));
  if (c == 'n') return literal("null");
  return invalid_type("unit");
}

}  // namespace morva::json

namespace morva::json {

std::expected<Value, ReadError> parse_text(std::string_view text) {
  Reader in(text, false);
  Value v;
  if (!in.value(v) || !in.finish()) return std::unexpected(in.error());
  return v;
}

std::expected<Value, ReadError> parse_text_unique_names(std::string_view text) {
  Reader in(text, false);
  in.refuse_duplicate_names();
  Value v;
  if (!in.value(v) || !in.finish()) return std::unexpected(in.error());
  return v;
}

std::expected<Value, ReadError> parse_bytes(ByteView bytes) {
  Reader in(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), true);
  Value v;
  if (!in.value(v) || !in.finish()) return std::unexpected(in.error());
  return v;
}

}  // namespace morva::json
