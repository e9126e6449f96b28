// The streaming JSON reader under every typed read: one pass over the input, no tree (except
// for JSON-value members), exact messages and positions.
//
// Position rules (" at line {} column {}", column = bytes of the line before the position):
// - a syntax error at an unexpected byte counts that byte (fail_at_next);
// - an error about a value already read (wrong type of a string, number or literal, failed
//   conversion, duplicate field after the key, missing field / invalid length after the closing
//   bracket) is placed just after it (fail_here);
// - an array or object where none is taken is placed just before it.
// The nesting allowance starts at 128; each array or object entered through enter() lowers it,
// so 127 levels read and the 128th fails. Skipped values use an explicit bracket stack and no
// allowance, whatever their depth.
// The byte reader (check_utf8) refuses strings that are not UTF-8, except skipped ones.
//
// A reader of a value tree (`Source::value_tree`, fed the tree's compact text) words its
// failures as tree reads do: null is "null" and every number "number" in invalid-type messages,
// an integer member that does not fit is "invalid number", left-over array elements are
// "invalid length {n}, expected fewer elements in array", an enumeration object without exactly
// one member is "invalid value: map, expected map with a single key"; and its errors carry no
// position (line 0).
//
// Custom codecs use this class directly: peek() at the next token, call a kind reader, or fail
// with one of the error helpers (they all return false, so `return in.invalid_type("...")`).
// The first failure ends the read; the caller must return false up the stack at once.
#pragma once

#include "base/json/read_error.hpp"
#include "base/json/value.hpp"
#include "base/time.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morva::json {

inline constexpr int kNestingAllowance = 128;

// The text that names a record in "invalid type" and "invalid length" messages.
struct Label {
  std::string_view kind = "struct ";  // or "struct variant "
  std::string_view name;              // record or enumeration name
  std::string_view variant;           // variant name for "struct variant E::V"

  [[nodiscard]] std::string text() const;                     // "struct KeyRecord"
  [[nodiscard]] std::string with_count(std::size_t n) const;  // "... with 18 elements"
};

// A scanned JSON number: its text and, for a plain integer, its magnitude.
struct NumberToken {
  std::string_view text;
  bool integral = false;  // no fraction, no exponent
  bool negative = false;
  bool fits = false;  // integral and within i64 (negative) or u64 (positive)
  std::uint64_t magnitude = 0;
};

// "unknown variant `{name}`, expected {one of the names}": the text of an unknown enumeration
// name, also for callers that look a name up without reading JSON.
[[nodiscard]] std::string unknown_variant_message(std::string_view name,
                                                  std::span<const std::string_view> expected);

// "unknown field `{name}`, expected {one of the names}": the text of a member its record does not
// read, also for callers that check the keys of a mapping without reading JSON.
[[nodiscard]] std::string unknown_field_message(std::string_view name,
                                                std::span<const std::string_view> expected);

class Reader {
 public:
  static constexpr int kEnd = -1;
  enum class Source : std::uint8_t { text, value_tree };

  Reader(std::string_view input, bool check_utf8, Source source = Source::text)
      : data_(input.data()), size_(input.size()), check_utf8_(check_utf8), source_(source) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // --- cursor ----------------------------------------------------------------------------
  // Skips white space (space, tab, line feed, carriage return); the next byte or kEnd.
  [[nodiscard, gnu::always_inline]] int peek() {
    while (pos_ < size_) {
      const auto c = static_cast<unsigned char>(data_[pos_]);
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
      ++pos_;
    }
    return kEnd;
  }
  void bump() { ++pos_; }
  [[nodiscard]] std::size_t offset() const { return pos_; }
  // The input from `offset` to the cursor (what was read or skipped since then).
  [[nodiscard]] std::string_view text_since(std::size_t offset) const {
    return {data_ + offset, pos_ - offset};
  }
  void rewind(std::size_t offset) { pos_ = offset; }
  [[nodiscard]] bool checks_utf8() const { return check_utf8_; }
  [[nodiscard]] bool reads_value_tree() const { return source_ == Source::value_tree; }
  // value() then fails on a member name repeated inside one object instead of keeping the last.
  void refuse_duplicate_names() { unique_names_ = true; }
  // "invalid type" messages then name a JSON null "null" (the capsule operation readers) instead
  // of "unit value".
  void name_null_as_null() { null_named_ = true; }
  // A record member its declaration does not name then fails the read ("unknown field ..."), at
  // any depth, as a record declared UnknownMembers::refused does: a host's argument in a form
  // peers also send (where such members are skipped).
  void refuse_unknown_members() { unknown_refused_ = true; }
  [[nodiscard]] bool refuses_unknown_members() const { return unknown_refused_; }

  // --- nesting ---------------------------------------------------------------------------
  // With '[' or '{' peeked: lowers the allowance and consumes the bracket.
  [[nodiscard]] bool enter();
  void leave() { ++allowance_; }

  // --- tokens (each with its first byte peeked) -------------------------------------------
  // A string; `out` points into the input or into scratch space, valid until the next string.
  [[nodiscard]] bool string(std::string_view& out);
  // true, false or null: `word` is the whole literal.
  [[nodiscard]] bool literal(std::string_view word);
  [[nodiscard]] bool number(NumberToken& out);
  // Any well-formed value, skipped.
  [[nodiscard]] bool skip_value();
  // Any value into its held form (uses the allowance).
  [[nodiscard]] bool value(Value& out);
  // White space, then ':'.
  [[nodiscard]] bool colon();

  // --- arrays and objects, after enter() ---------------------------------------------------
  enum class Step { item, done, failed };
  struct Seq {
    bool first = true;
    bool ended = false;     // the closing bracket was consumed
    std::size_t count = 0;  // elements handed out so far
  };
  // item: an element follows; done: the closing bracket was consumed.
  [[nodiscard]] Step next_element(Seq& seq);
  // After the last element a fixed-length form takes: ']' or "trailing comma"/"characters".
  [[nodiscard]] bool end_seq(Seq& seq);
  struct Map {
    bool first = true;
  };
  // item: `key` was read (the colon is next); done: the closing brace was consumed.
  [[nodiscard]] Step next_key(Map& map, std::string_view& key);

  // --- value kinds (white space first; a wrong kind fails with "invalid type") -------------
  [[nodiscard]] bool read_bool(bool& out);
  [[nodiscard]] bool read_string(std::string& out);
  [[nodiscard]] bool read_unsigned(std::uint64_t max, std::string_view expected, std::uint64_t& out);
  [[nodiscard]] bool read_signed(std::int64_t min, std::int64_t max, std::string_view expected,
                                 std::int64_t& out);
  [[nodiscard]] bool read_f64(double& out);
  [[nodiscard]] bool read_f32(float& out);
  // An RFC 3339 string in the strict reading (Z, z or an offset with its colon; no blanks).
  [[nodiscard]] bool read_timestamp(Timestamp& out);
  [[nodiscard]] bool read_duration(Duration& out);

  // --- enumerations -------------------------------------------------------------------------
  struct EnumHead {
    std::size_t index = 0;
    bool object_form = false;  // {"Name": content}: the content is next, then enum_tail()
  };
  // The variant name, as a string or as the key of a one-member object. An unknown name fails
  // unless `fallback` < names.size(), which is then taken.
  [[nodiscard]] bool enum_head(std::span<const std::string_view> names, std::size_t fallback, EnumHead& head);
  // After the content of the object form: '}' must follow.
  [[nodiscard]] bool enum_tail();
  // The literal null that a unit variant's object form holds.
  [[nodiscard]] bool unit_content();

  // --- the end --------------------------------------------------------------------------------
  // Only white space may remain.
  [[nodiscard]] bool finish();
  [[nodiscard]] ReadError error() const;

  // --- errors: each records the first failure and returns false ---------------------------
  bool fail_at_next(std::string message);
  bool fail_here(std::string message);
  // Describes the value at the cursor (consuming a literal, number or string) and fails with
  // "invalid type: {found}, expected {expected}"; a malformed value fails with its own error.
  bool invalid_type(std::string_view expected);
  // The same, but a tree read shows an integer that fits 64 bits as "integer `{}`" (the wording
  // of internally tagged enumerations).
  bool invalid_type_showing_integers(std::string_view expected);
  // For a number already scanned.
  bool invalid_type_number(const NumberToken& n, std::string_view expected);
  bool invalid_value(std::string_view found, std::string_view expected);
  bool invalid_length(std::size_t length, std::string_view expected);
  bool missing_field(std::string_view key);
  bool duplicate_field(std::string_view key);
  bool unknown_variant(std::string_view name, std::span<const std::string_view> expected);
  bool unknown_field(std::string_view name, std::span<const std::string_view> expected);

 private:
  [[nodiscard]] bool escape(std::string& out);
  [[nodiscard]] bool hex4(std::uint16_t& out);
  [[nodiscard]] bool skip_string();
  // The rest of a string whose text starts at `start`, the bytes from there to the cursor plain.
  [[nodiscard]] bool string_from(std::size_t start, std::string_view& out);
  // From a string's first backslash: its text unescaped into scratch space.
  [[nodiscard]] bool unescape(std::size_t start, std::string_view& out);
  [[nodiscard]] bool describe_number(const NumberToken& n, std::string& out);
  [[nodiscard]] bool single_member_ahead();
  // Builds the tree of value() (reader.cpp).
  struct Tree;

  const char* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  int allowance_ = kNestingAllowance;
  bool check_utf8_;
  Source source_;
  bool failed_ = false;
  bool unique_names_ = false;
  bool null_named_ = false;
  bool unknown_refused_ = false;
  std::size_t error_offset_ = 0;
  std::string error_message_;
  std::string scratch_;
  std::string brackets_;  // the open brackets of a skipped value
};

}  // namespace morva::json
