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

bool Reader::unknown_field(std::string_view name, std::span<const std::string_view> expected) {
  std::string message = backticked("unknown field", name);
  if (expected.empty()) return fail_here(message + ", there are no fields");
  return fail_here(message + ", expected " + one_of(expected));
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

// After the backslash: one escape, unescaped into `out`; surrogates must pair.
bool Reader::escape(std::string& out) {
  if (pos_ == size_) return fail_here(std::string(kEofString));
  switch (data_[pos_++]) {
    case '"':
      out.push_back('"');
      return true;
    case '\\':
      out.push_back('\\');
      return true;
    case '/':
      out.push_back('/');
      return true;
    case 'b':
      out.push_back('\b');
      return true;
    case 'f':
      out.push_back('\f');
      return true;
    case 'n':
      out.push_back('\n');
      return true;
    case 'r':
      out.push_back('\r');
      return true;
    case 't':
      out.push_back('\t');
      return true;
    case 'u':
      break;
    default:
      return fail_here(std::string(kInvalidEscape));
  }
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
  std::size_t start = pos_;
  bool copied = false;
  scratch_.clear();
  for (;;) {
    pos_ += plain_run(data_ + pos_, size_ - pos_);
    if (pos_ == size_) return fail_here(std::string(kEofString));
    const char c = data_[pos_];
    if (c == '"') {
      if (copied) {
        scratch_.append(data_ + start, pos_ - start);
        out = scratch_;
      } else {
        out = std::string_view(data_ + start, pos_ - start);
      }
      ++pos_;
      if (check_utf8_ && !is_valid_utf8(out)) return fail_here(std::string(kInvalidCodePoint));
      return true;
    }
    if (c == '\\') {
      scratch_.append(data_ + start, pos_ - start);
      copied = true;
      ++pos_;
      if (!escape(scratch_)) return false;
      start = pos_;
      continue;
    }
    ++pos_;
    return fail_here(std::string(kControlCharacter));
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
    switch (data_[pos_++]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        break;
      case 'u': {
        std::uint16_t ignored = 0;
        if (!hex4(ignored)) return false;
        break;
      }
      default:
        return fail_here(std::string(kInvalidEscape));
    }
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

// The tree of value(). Every open array and object keeps its items on one stack and builds its
// vector, at the exact size, when it closes: a scalar is built there straight from its text (in
// the input, or copied aside when it had escapes), so it is constructed once and never moved; a
// closed container waits on `built` until its parent closes.
struct Reader::Tree {
  struct Item {
    std::size_t at;  // offset into the input or into `text`, or index into `built`
    std::size_t size;
    Value::Kind kind;
    bool copied;  // `at` is into `text`
  };
  struct Key {
    std::uint64_t head;  // the first eight bytes, zero-padded, as a big-endian number
    std::size_t at;
    std::size_t size;
    bool copied;
  };
  // The buffers stay with the thread between reads, so a read does not regrow them from
  // nothing; ones grown past a large document's needs are let go. `items` and `keys` are used
  // up to `top` and `key_top`.
  struct Buffers {
    std::vector<Item> items;
    std::vector<Key> keys;
    std::vector<Value> built;
    std::string text;
    std::vector<std::uint32_t> order;
  };

  Reader& in;
  Buffers& b;
  std::size_t top = 0;
  std::size_t key_top = 0;

  // Fields stored one by one: an item built whole on the stack and copied is read back wider
  // than it was written, which stalls.
  [[gnu::always_inline]] Item& push(std::size_t at, std::size_t size, Value::Kind kind) {
    if (top == b.items.size()) b.items.resize(2 * top + 64);
    Item& slot = b.items[top++];
    slot.at = at;
    slot.size = size;
    slot.kind = kind;
    slot.copied = false;
    return slot;
  }
  [[nodiscard]] std::string_view view(std::size_t at, std::size_t size, bool copied) const {
    return {(copied ? b.text.data() : in.data_) + at, size};
  }
  // In registers: bytes copied to a buffer and read back as one word would stall. A shorter
  // name read in place may be loaded as a word (`readable`: eight bytes from its start lie in
  // the input) and the bytes past it cleared.
  [[nodiscard]] static std::uint64_t head(std::string_view s, bool readable) {
    std::uint64_t h = 0;
    if (s.size() >= 8 || (readable && !s.empty())) {
      std::memcpy(&h, s.data(), 8);
      if constexpr (std::endian::native == std::endian::little) h = std::byteswap(h);
      return s.size() >= 8 ? h : h & ~(~std::uint64_t{0} >> (8 * s.size()));
    }
    for (const char c : s) h = h << 8 | static_cast<unsigned char>(c);
    return s.empty() ? 0 : h << (8 * (8 - s.size()));
  }
  [[nodiscard]] std::string_view name(const Key& k) const { return view(k.at, k.size, k.copied); }
  [[nodiscard]] bool same_name(const Key& x, const Key& y) const {
    return x.head == y.head && x.size == y.size && name(x) == name(y);
  }
  // Byte order of member names; most differ in their first eight bytes.
  [[nodiscard]] bool less(const Key& x, const Key& y) const {
    if (x.head != y.head) return x.head < y.head;
    return name(x) < name(y);
  }
  // Where the text of a string just read lies: in the input, or unescaped in scratch space that
  // the next string reuses, so copied.
  void place(std::string_view s, std::size_t& at, bool& copied) {
    copied = !in.scratch_.empty() && s.data() == in.scratch_.data();
    if (copied) {
      at = b.text.size();
      b.text.append(s);
    } else {
      at = static_cast<std::size_t>(s.data() - in.data_);
    }
  }

  [[nodiscard]] bool item();
  [[nodiscard]] bool array();
  [[nodiscard]] bool object();
  // Builds the value of `it` into `out`, a fresh null value. A null holds nothing, so each kind
  // is built straight into its storage (std::construct_at reuses it without the variant's
  // destructor, a call per value).
  void build(const Item& it, Value& out) {
    switch (it.kind) {
      case Value::Kind::Null:
        return;
      case Value::Kind::Bool:
        std::construct_at(&out.data_, std::in_place_type<bool>, it.at != 0);
        return;
      case Value::Kind::Number:
        std::construct_at(&out.data_, std::in_place_type<Value::NumberText>, view(it.at, it.size, it.copied));
        return;
      case Value::Kind::String:
        std::construct_at(&out.data_, std::in_place_type<Text>, view(it.at, it.size, it.copied));
        return;
      case Value::Kind::Array:
      case Value::Kind::Object:
        std::construct_at(&out.data_, std::move(b.built[it.at].data_));
        return;
    }
  }
  // A closed container onto `built` in place of the children it took.
  template <class Container>
  void close(std::size_t base, std::size_t built_base, std::size_t text_base, Container&& c,
             Value::Kind kind) {
    top = base;
    b.text.resize(text_base);
    b.built.erase(b.built.begin() + static_cast<std::ptrdiff_t>(built_base), b.built.end());
    Value& v = b.built.emplace_back();
    std::construct_at(&v.data_, std::in_place_type<std::remove_cvref_t<Container>>,
                      std::forward<Container>(c));
    push(b.built.size() - 1, 0, kind);
  }
};

bool Reader::Tree::item() {
  const int c = in.peek();
  switch (c) {
    case '"': {
      std::string_view s;
      if (!in.string(s)) return false;
      Item& it = push(0, s.size(), Value::Kind::String);
      place(s, it.at, it.copied);
      return true;
    }
    case '[':
      return array();
    case '{':
      return object();
    case 'n':
      push(0, 0, Value::Kind::Null);
      return in.literal("null");
    case 't':
      push(1, 0, Value::Kind::Bool);
      return in.literal("true");
    case 'f':
      push(0, 0, Value::Kind::Bool);
      return in.literal("false");
    case kEnd:
      return in.fail_at_next(std::string(kEofValue));
    default: {
      if (c != '-' && !is_ascii_digit(c)) return in.fail_at_next(std::string(kExpectedValue));
      NumberToken n;
      if (!in.number(n)) return false;
      // Plain 64-bit integers are held normalised: only "-0" changes, to its text after the sign.
      const std::size_t sign = n.fits && n.negative && n.magnitude == 0 ? 1 : 0;
      push(static_cast<std::size_t>(n.text.data() - in.data_) + sign, n.text.size() - sign,
           Value::Kind::Number);
      return true;
    }
  }
}

bool Reader::Tree::array() {
  if (!in.enter()) return false;
  const std::size_t base = top, built_base = b.built.size(), text_base = b.text.size();
  Seq seq;
  for (;;) {
    const Step step = in.next_element(seq);
    if (step == Step::failed) return false;
    if (step == Step::done) break;
    if (!item()) return false;
  }
  in.leave();
  const std::size_t n = top - base;
  Array values(n);
  for (std::size_t i = 0; i < n; ++i) build(b.items[base + i], values[i]);
  close(base, built_base, text_base, std::move(values), Value::Kind::Array);
  return true;
}

bool Reader::Tree::object() {
  if (!in.enter()) return false;
  const std::size_t base = top, built_base = b.built.size(), text_base = b.text.size();
  const std::size_t key_base = key_top;
  Map map;
  std::string_view s;
  for (;;) {
    const Step step = in.next_key(map, s);
    if (step == Step::failed) return false;
    if (step == Step::done) break;
    if (key_top == b.keys.size()) b.keys.resize(2 * key_top + 16);
    Key& k = b.keys[key_top++];
    k.size = s.size();
    place(s, k.at, k.copied);
    k.head = head(s, !k.copied && in.size_ - k.at >= 8);
    if (!in.colon() || !item()) return false;
  }
  in.leave();
  const std::size_t n = key_top - key_base;
  const Key* keys = b.keys.data() + key_base;
  Members members;
  members.reserve(n);
  // A new member holds its name and null: the value is built in place.
  const auto take = [&](std::size_t i) {
    Member& m = members.emplace_back(name(keys[i]));
    build(b.items[base + i], m.value);
  };
  bool sorted_unique = true;
  for (std::size_t i = 1; i < n && sorted_unique; ++i) sorted_unique = less(keys[i - 1], keys[i]);
  if (sorted_unique) {
    for (std::size_t i = 0; i < n; ++i) take(i);
  } else {
    // Sort positions by name (stable, so equal names keep input order) and keep the last
    // member of each name.
    std::vector<std::uint32_t>& order = b.order;
    order.resize(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
    const auto by_name = [&](std::uint32_t x, std::uint32_t y) { return less(keys[x], keys[y]); };
    if (n <= 16) {
      for (std::size_t i = 1; i < n; ++i) {
        const std::uint32_t x = order[i];
        std::size_t j = i;
        for (; j > 0 && by_name(x, order[j - 1]); --j) order[j] = order[j - 1];
        order[j] = x;
      }
    } else {
      std::stable_sort(order.begin(), order.end(), by_name);
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (i + 1 < n && same_name(keys[order[i]], keys[order[i + 1]])) {  // an equal name follows
        if (in.unique_names_) return in.duplicate_field(name(keys[order[i]]));
        continue;
      }
      take(order[i]);
    }
  }
  key_top = key_base;
  Object object;
  object.members_ = std::move(members);
  close(base, built_base, text_base, std::move(object), Value::Kind::Object);
  return true;
}

bool Reader::value(Value& out) {
  static thread_local Tree::Buffers spare;
  Tree::Buffers b;
  std::swap(b, spare);
  Tree tree{*this, b};
  bool ok = false;
  {
    const tree_storage::Scope scope;
    ok = tree.item();
  }
  if (ok) {
    Value v;
    tree.build(b.items[0], v);
    out = std::move(v);
  }
  b.built.clear();
  b.text.clear();
  constexpr std::size_t kKeep = 16384;
  if (b.items.size() > kKeep) b.items = {};
  if (b.keys.size() > kKeep) b.keys = {};
  if (b.built.capacity() > kKeep) b.built = {};
  if (b.text.capacity() > 4 * kKeep) b.text = {};
  if (b.order.capacity() > kKeep) b.order = {};
  std::swap(b, spare);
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
