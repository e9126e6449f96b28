// The public face of base/json, light enough for any header to include.
//
// Documents as values:
//   parse_text(std::string_view) / parse_bytes(ByteView) -> std::expected<Value, ReadError>
//   parse_text_unique_names(std::string_view)   the same, refusing repeated member names
//   write_compact(const Value&)         compact text, members in the Value's (byte) order, raw
//                                       UTF-8, \" \\ \b \f \n \r \t and \u00XX for other controls
//   write_canonical_json(out, value)    the persist canonical text hashed into row hashes:
//                                       byte-ordered members, numbers as held, everything outside
//                                       U+0020..U+007E escaped as lower-case \uXXXX (pure ASCII)
//
// Typed records (declared once with base/json/record.hpp, see there):
//   read_text<T>(std::string_view)  -> std::expected<T, ReadError>   input already UTF-8
//   read_bytes<T>(ByteView)         -> std::expected<T, ReadError>   strings checked for UTF-8
//   write_compact(const T&)         -> std::string   members in declaration order
//   to_value(const T&)              -> Value         the same members, as a tree (row hashes)
// A record header includes only this file and declares `extern template struct
// morva::json::Codecs<T>;`; the record's .cpp includes record.hpp, specialises json::Record<T>
// (or json::Enum<T>) and writes `template struct morva::json::Codecs<T>;`.
#pragma once

#include "base/bytes.hpp"
#include "base/json/read_error.hpp"
#include "base/json/value.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace morva::json {

[[nodiscard]] std::expected<Value, ReadError> parse_text(std::string_view text);
[[nodiscard]] std::expected<Value, ReadError> parse_bytes(ByteView bytes);
// As parse_text, but a member name repeated inside one object is a "duplicate field" error
// (for text whose readers may keep the first of two names where a value keeps the last).
[[nodiscard]] std::expected<Value, ReadError> parse_text_unique_names(std::string_view text);

[[nodiscard]] std::string write_compact(const Value& value);
void append_compact(std::string& out, const Value& value);
// The same text by the plain route the writer above must agree with: every string escaped byte
// by byte, every piece appended as it comes. For tests and fuzzing; slow.
[[nodiscard]] std::string write_compact_plain(const Value& value);
// Appends; cannot fail.
void write_canonical_json(std::string& out, const Value& value);

// The JSON text of a finite float: shortest round-trip digits; exponent form ("1e+16", "2.5e-7")
// when the decimal exponent is above 15 or below -5, else positional with at least one fraction
// digit ("1.0", "0.25", "0.00001", "100.0"). Precondition: finite.
[[nodiscard]] std::string float_text(double v);
[[nodiscard]] std::string float_text(float v);
// Correctly rounded conversion of JSON number text; none beyond the type's range (underflow
// gives zero) or when `text` is not a JSON number.
[[nodiscard]] std::optional<double> decimal_to_f64(std::string_view text);
[[nodiscard]] std::optional<float> decimal_to_f32(std::string_view text);

class Reader;
class TextWriter;
class ValueBuilder;

// The codec entry points of one declared type. Defined in record.hpp; instantiated explicitly in
// the type's own .cpp.
template <class T>
struct Codecs {
  [[nodiscard]] static bool read(Reader& in, T& out);
  static void write(TextWriter& out, const T& value);
  static void write(ValueBuilder& out, const T& value);
  [[nodiscard]] static std::expected<T, ReadError> read_text(std::string_view text);
  [[nodiscard]] static std::expected<T, ReadError> read_argument_text(std::string_view text);
  [[nodiscard]] static std::expected<T, ReadError> read_bytes(ByteView bytes);
  [[nodiscard]] static std::expected<T, ReadError> read_value(const Value& tree);
  [[nodiscard]] static std::string write_compact(const T& value);
  [[nodiscard]] static Value to_value(const T& value);
};

template <class T>
[[nodiscard]] std::expected<T, ReadError> read_text(std::string_view text) {
  return Codecs<T>::read_text(text);
}
// The same, for a host's argument in a form peers also send: a record member the declaration does
// not name fails the read ("unknown field `x`, expected ..."), where a peer's copy skips it.
template <class T>
[[nodiscard]] std::expected<T, ReadError> read_argument_text(std::string_view text) {
  return Codecs<T>::read_argument_text(text);
}
template <class T>
[[nodiscard]] std::expected<T, ReadError> read_bytes(ByteView bytes) {
  return Codecs<T>::read_bytes(bytes);
}
// Reads a value tree with the tree-read wording of failures and no positions (see Reader).
template <class T>
[[nodiscard]] std::expected<T, ReadError> read_value(const Value& tree) {
  return Codecs<T>::read_value(tree);
}
template <class T>
[[nodiscard]] std::string write_compact(const T& value) {
  return Codecs<T>::write_compact(value);
}
template <class T>
[[nodiscard]] Value to_value(const T& value) {
  return Codecs<T>::to_value(value);
}

}  // namespace morva::json
