// Column reads from libpq's text-format results: the column is found, its type OID checked
// against the value type, then its text converted.
//
// Invariants: a read never widens or narrows (the OID decides); NULL is an error unless the type
// is optional; texts are copied.
// Not here: binary-format results (the store asks for text results only).
#include "persist/store/postgres/pg_row.hpp"

#include "base/encoding.hpp"
#include "base/try.hpp"
#include "persist/store/optional_column.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <limits>

namespace morva::persist::store {
namespace {

// Type OIDs of the PostgreSQL catalogue (fixed since 8.x).
constexpr unsigned OID_BOOL = 16, OID_BYTEA = 17, OID_CHAR = 18, OID_NAME = 19, OID_INT8 = 20, OID_INT2 = 21,
                   OID_INT4 = 23, OID_TEXT = 25, OID_JSON = 114, OID_FLOAT8 = 701, OID_BPCHAR = 1042,
                   OID_VARCHAR = 1043, OID_TIMESTAMPTZ = 1184, OID_JSONB = 3802, OID_UUID = 2950;

// Serves only the type-mismatch message of pg_read: a numeric column read as std::int64_t gives
// "cannot read SQL type numeric as i64". An OID without a case still gets a usable phrase, so the
// function cannot fail.
std::string_view type_name_of_oid(unsigned oid) {
  switch (oid) {
    case OID_BOOL:
      return "boolean";
    case OID_BYTEA:
      return "bytea";
    case OID_INT8:
      return "bigint";
    case OID_INT2:
      return "smallint";
    case OID_INT4:
      return "integer";
    case OID_TEXT:
      return "text";
    case OID_JSON:
      return "json";
    case OID_FLOAT8:
      return "double precision";
    case OID_VARCHAR:
      return "varchar";
    case OID_TIMESTAMPTZ:
      return "timestamptz";
    case OID_JSONB:
      return "jsonb";
    case 700:
      return "real";
    case 1700:
      return "numeric";
    case 1114:
      return "timestamp";
    case 2950:
      return "uuid";
    default:
      return "another type";
  }
}

// Left undefined on purpose of the lookup: a value type without a specialisation does not compile
// in pg_read. Each specialisation gives the name used in messages, the OIDs it accepts, and the
// conversion of a text already known not to be NULL.
template <class T>
struct Conv;

// The whole text must be one number that fits Int. std::from_chars skips no spaces and stops at
// the first foreign character, so "12a" leaves end short of the text's end and is refused; 40000
// read as std::int16_t fails through ec instead.
template <class Int>
std::expected<Int, PgError> parse_int(std::string_view text, std::string_view what) {
  Int v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size())
    return std::unexpected(PgError{"", fmt::format("invalid {} text \"{}\"", what, text)});
  return v;
}

template <>
struct Conv<std::string> {
  static constexpr std::string_view name = "text";
  // Only character types count as text. A uuid or json column is refused here although its value
  // also arrives as text, so a statement that wants it as a string has to cast it.
  static bool accepts(unsigned oid) {
    return oid == OID_TEXT || oid == OID_VARCHAR || oid == OID_BPCHAR || oid == OID_NAME || oid == OID_CHAR;
  }
  static std::expected<std::string, PgError> from(std::string_view t) { return std::string(t); }
};
template <>
struct Conv<std::int16_t> {
  static constexpr std::string_view name = "i16";
  static bool accepts(unsigned oid) { return oid == OID_INT2; }
  static auto from(std::string_view t) { return parse_int<std::int16_t>(t, name); }
};
template <>
struct Conv<std::int32_t> {
  static constexpr std::string_view name = "i32";
  static bool accepts(unsigned oid) { return oid == OID_INT4; }
  static auto from(std::string_view t) { return parse_int<std::int32_t>(t, name); }
};
template <>
struct Conv<std::int64_t> {
  static constexpr std::string_view name = "i64";
  static bool accepts(unsigned oid) { return oid == OID_INT8; }
  static auto from(std::string_view t) { return parse_int<std::int64_t>(t, name); }
};
template <>
struct Conv<double> {
  static constexpr std::string_view name = "f64";
  static bool accepts(unsigned oid) { return oid == OID_FLOAT8; }
  static std::expected<double, PgError> from(std::string_view t) {
    // The server's own spellings of the special values are matched first, so only ordinary numbers
    // depend on the numeric parse below.
    if (t == "NaN") return std::numeric_limits<double>::quiet_NaN();
    if (t == "Infinity") return std::numeric_limits<double>::infinity();
    if (t == "-Infinity") return -std::numeric_limits<double>::infinity();
    double v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || end != t.data() + t.size())
      return std::unexpected(PgError{"", fmt::format("invalid f64 text \"{}\"", t)});
    return v;
  }
};
template <>
struct Conv<bool> {
  static constexpr std::string_view name = "bool";
  static bool accepts(unsigned oid) { return oid == OID_BOOL; }
  static std::expected<bool, PgError> from(std::string_view t) {
    // The server writes a boolean as a single letter in text format; the words "true" and "false"
    // are refused.
    if (t == "t") return true;
    if (t == "f") return false;
    return std::unexpected(PgError{"", fmt::format("invalid bool text \"{}\"", t)});
  }
};
template <>
struct Conv<Bytes> {
  static constexpr std::string_view name = "bytes";
  static bool accepts(unsigned oid) { return oid == OID_BYTEA; }
  static std::expected<Bytes, PgError> from(std::string_view t) {
    // The hex output format, the server default since 9.0.
    if (!t.starts_with("\\x")) return std::unexpected(PgError{"", "bytea not in hex output format"});
    // The two characters of the "\x" prefix are dropped before decoding, so an empty bytea, sent
    // as "\x", hands an empty string to the decoder.
    auto bytes = hex_decode(t.substr(2));
    if (!bytes) return std::unexpected(PgError{"", "bytea hex: " + bytes.error().message()});
    return std::move(*bytes);
  }
};
template <>
struct Conv<Timestamp> {
  static constexpr std::string_view name = "timestamptz";
  static bool accepts(unsigned oid) { return oid == OID_TIMESTAMPTZ; }
  static std::expected<Timestamp, PgError> from(std::string_view t) {
    // ISO output: "2026-01-02 03:04:05.123456+00", the offset as +hh, +hh:mm or +hh:mm:ss. The
    // offset is mended in a buffer of its own (every queue row has several such columns).
    std::array<char, 64> buffer{};
    // Declared outside the branches, like the buffer, because text may be a view into it and must
    // stay valid until the parse.
    std::string longer;
    std::string_view text = t;
    std::size_t sign = t.find_last_of("+-");
    // The dashes of a date such as 2026-01-02 sit at positions 4 and 7, so a sign past position 10
    // belongs to the offset. A text without an offset finds only a date dash and goes to the
    // parser unchanged.
    if (sign != std::string_view::npos && sign > 10) {
      std::string_view offset = t.substr(sign + 1);
      // RFC 3339 wants minutes in the offset, so +00 becomes +00:00. The 29-character example
      // above grows to 32 and fits the 64-byte buffer; a text over 61 characters takes the string
      // in the next branch.
      if (offset.size() == 2 && t.size() + 3 <= buffer.size()) {
        std::ranges::copy(t, buffer.begin());
        std::ranges::copy(std::string_view(":00"), buffer.begin() + static_cast<std::ptrdiff_t>(t.size()));
        text = std::string_view(buffer.data(), t.size() + 3);
      } else if (offset.size() == 2) {
        longer = std::string(t) + ":00";
        text = longer;
      } else if (offset.size() == 8 && offset.substr(5) == ":00") {
        text = t.substr(0, t.size() - 3);
      }
    }
    // The parser sees the mended text, while the error quotes the server's original.
    auto parsed = parse_rfc3339(text);
    if (!parsed)
      return std::unexpected(
          PgError{"", fmt::format("invalid timestamptz text \"{}\": {}", t, parsed.error().message())});
    return *parsed;
  }
};
template <>
struct Conv<json::Value> {
  static constexpr std::string_view name = "json";
  static bool accepts(unsigned oid) { return oid == OID_JSON || oid == OID_JSONB; }
  static std::expected<json::Value, PgError> from(std::string_view t) {
    auto v = json::parse_text(t);
    if (!v) return std::unexpected(PgError{"", v.error().text()});
    return std::move(*v);
  }
};

template <>
struct Conv<Uuid> {
  static constexpr std::string_view name = "uuid";
  static bool accepts(unsigned oid) { return oid == OID_UUID; }
  static std::expected<Uuid, PgError> from(std::string_view t) {
    auto v = Uuid::parse(t);
    if (!v) return std::unexpected(PgError{"", fmt::format("invalid uuid text \"{}\"", t)});
    return *v;
  }
};

// Text arrays in the server's output form: elements separated by ",", double-quoted when they
// hold special characters (backslash escapes inside quotes), an unquoted NULL is a NULL element,
// and an optional "[l:u]=" bounds prefix.
constexpr unsigned OID_TEXT_ARRAY = 1009;
constexpr unsigned OID_VARCHAR_ARRAY = 1015;

// Compares without regard to case: setting bit 0x20 turns an ASCII capital into its small letter,
// so NULL, Null and null all match. Call it only on unquoted elements, because a quoted "NULL" is
// ordinary text.
bool equals_null_word(std::string_view s) {
  if (s.size() != 4) return false;
  constexpr std::string_view word = "null";
  for (std::size_t i = 0; i < 4; ++i)
    if ((s[i] | 0x20) != word[i]) return false;
  return true;
}

// Reads one-dimensional arrays in a single pass, with i at the start of an element at the top of
// each turn. For {a,"b,c"} the inner text has 7 characters: the bare a ends at 1, the comma moves
// i to 2, and the quoted element ends at 7, which returns a and b,c.
std::expected<std::vector<std::string>, PgError> parse_text_array(std::string_view t) {
  // The bounds are skipped, not kept: [2:3]={a,b} yields the same two items as {a,b}.
  if (t.starts_with('[')) {
    std::size_t eq = t.find('=');
    if (eq == std::string_view::npos) return std::unexpected(PgError{"", "malformed array bounds"});
    t.remove_prefix(eq + 1);
  }
  // The size test comes first because front and back are undefined on an empty view.
  if (t.size() < 2 || t.front() != '{' || t.back() != '}')
    return std::unexpected(PgError{"", "not an array literal"});
  t = t.substr(1, t.size() - 2);
  std::vector<std::string> items;
  // An empty array must leave before the loop, which would otherwise add one empty string.
  if (t.empty()) return items;
  std::size_t i = 0;
  while (true) {
    std::string item;
    if (i < t.size() && t[i] == '"') {
      ++i;
      bool closed = false;
      while (i < t.size()) {
        char c = t[i++];
        // The character after a backslash is taken as it is, so an escaped quote does not close
        // the element. A backslash at the very end leaves closed false and is reported as
        // unterminated.
        if (c == '\\') {
          if (i >= t.size()) break;
          item += t[i++];
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          item += c;
        }
      }
      if (!closed) return std::unexpected(PgError{"", "unterminated quoted element"});
    } else {
      std::size_t end = t.find(',', i);
      std::string_view bare = t.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
      // A brace in a bare element means a nested array such as {{a},{b}}, which a flat list cannot
      // represent. Braces inside quotes never reach this test.
      if (bare.find_first_of("{}\"") != std::string_view::npos)
        return std::unexpected(PgError{"", "nested or malformed array element"});
      // The result holds plain strings with no place for a NULL, so the whole array is refused
      // rather than passing the word off as text.
      if (equals_null_word(bare)) return std::unexpected(PgError{"", "NULL array element"});
      item = std::string(bare);
      i += bare.size();
    }
    items.push_back(std::move(item));
    if (i == t.size()) return items;
    if (t[i] != ',') return std::unexpected(PgError{"", "malformed array literal"});
    ++i;
  }
}

}  // namespace

// Looks the name up once, so that reading many rows need not repeat the search. A missing column
// is not reported here; its negative position is refused by pg_read. Use the value only with the
// result it was made from, as a position can mean another column elsewhere.
PgColumn::Placed PgColumn::placed(const PgResult& result, std::string_view name) {
  return {name, result.column_number(name)};
}

// The label for error messages: the name where there is one, otherwise the index in decimal.
std::string PgColumn::text() const {
  if (const auto* name = std::get_if<std::string_view>(&ref)) return std::string(*name);
  if (const auto* placed = std::get_if<Placed>(&ref)) return std::string(placed->name);
  return std::to_string(std::get<int>(ref));
}

// Resolves the column to an index, then checks the row, the type and NULL before converting the
// text. The type comes before NULL, so a wrong column type is reported even where the value is
// NULL. Every failure passes through fail, which puts the column's label in front of the reason.
template <class T>
std::expected<T, PgError> pg_read(PgRow row, PgColumn column) {
  using Inner = typename OptionalColumn<T>::type;
  using C = Conv<Inner>;
  auto fail = [&](std::string_view reason) {
    return std::unexpected(PgError{"", fmt::format("decode column {}: {}", column.text(), reason)});
  };
  // The pointer is followed without a test, so the row must refer to a live result.
  const PgResult& result = *row.result;
  int index = -1;
  if (const auto* name = std::get_if<std::string_view>(&column.ref)) {
    index = result.column_number(*name);
    if (index < 0) return fail("no column of that name in the result");
  } else if (const auto* placed = std::get_if<PgColumn::Placed>(&column.ref)) {
    index = placed->position;
    // The lower bound catches a name that was not found, the upper one a position beyond this
    // result's columns.
    if (index < 0 || index >= result.columns()) return fail("no column of that name in the result");
  } else {
    index = std::get<int>(column.ref);
    if (index < 0 || index >= result.columns())
      return fail(fmt::format("column index {} out of range for {} columns", index, result.columns()));
  }
  if (row.row < 0 || row.row >= result.rows()) return fail("row index out of range");
  unsigned oid = result.column_type(index);
  if (!C::accepts(oid))
    return fail(fmt::format("cannot read SQL type {} as {}", type_name_of_oid(oid), C::name));
  // NULL has to be tested before the text is taken, because libpq returns an empty string for it
  // and a NULL text would read as an empty one.
  if (result.is_null(row.row, index)) {
    if constexpr (OptionalColumn<T>::optional)
      return T{};
    else
      return fail(fmt::format("unexpected NULL for {}", C::name));
  }
  auto value = C::from(result.text(row.row, index));
  if (!value) return fail(value.error().message);
  // Wraps the converted value in the optional when T is one, and otherwise just moves it out.
  return T(std::move(*value));
}

// The template's body is visible only in this source file, so other sources can link only against
// the types instantiated here. A new value type needs a Conv specialisation and its own lines in
// this list, plain and optional.
template std::expected<std::string, PgError> pg_read<std::string>(PgRow, PgColumn);
template std::expected<std::optional<std::string>, PgError> pg_read<std::optional<std::string>>(PgRow,
                                                                                                PgColumn);
template std::expected<std::int16_t, PgError> pg_read<std::int16_t>(PgRow, PgColumn);
template std::expected<std::optional<std::int16_t>, PgError> pg_read<std::optional<std::int16_t>>(PgRow,
                                                                                                  PgColumn);
template std::expected<std::int32_t, PgError> pg_read<std::int32_t>(PgRow, PgColumn);
template std::expected<std::optional<std::int32_t>, PgError> pg_read<std::optional<std::int32_t>>(PgRow,
                                                                                                  PgColumn);
template std::expected<std::int64_t, PgError> pg_read<std::int64_t>(PgRow, PgColumn);
template std::expected<std::optional<std::int64_t>, PgError> pg_read<std::optional<std::int64_t>>(PgRow,
                                                                                                  PgColumn);
template std::expected<double, PgError> pg_read<double>(PgRow, PgColumn);
template std::expected<std::optional<double>, PgError> pg_read<std::optional<double>>(PgRow, PgColumn);
template std::expected<bool, PgError> pg_read<bool>(PgRow, PgColumn);
template std::expected<std::optional<bool>, PgError> pg_read<std::optional<bool>>(PgRow, PgColumn);
template std::expected<Bytes, PgError> pg_read<Bytes>(PgRow, PgColumn);
template std::expected<std::optional<Bytes>, PgError> pg_read<std::optional<Bytes>>(PgRow, PgColumn);
template std::expected<Timestamp, PgError> pg_read<Timestamp>(PgRow, PgColumn);
template std::expected<std::optional<Timestamp>, PgError> pg_read<std::optional<Timestamp>>(PgRow, PgColumn);
template std::expected<Uuid, PgError> pg_read<Uuid>(PgRow, PgColumn);
template std::expected<std::optional<Uuid>, PgError> pg_read<std::optional<Uuid>>(PgRow, PgColumn);
template std::expected<json::Value, PgError> pg_read<json::Value>(PgRow, PgColumn);
template std::expected<std::optional<json::Value>, PgError> pg_read<std::optional<json::Value>>(PgRow,
                                                                                                PgColumn);

// Keeps two cases apart: a NULL array gives an empty optional, while {} gives an optional holding
// an empty vector. The checks run in the same order as in pg_read, but the column is taken by name
// only.
std::expected<std::optional<std::vector<std::string>>, PgError> pg_read_text_array(PgRow row,
                                                                                   std::string_view column) {
  auto fail = [&](std::string_view reason) {
    return std::unexpected(PgError{"", fmt::format("decode column {}: {}", column, reason)});
  };
  const PgResult& result = *row.result;
  int index = result.column_number(column);
  if (index < 0) return fail("no column of that name in the result");
  if (row.row < 0 || row.row >= result.rows()) return fail("row index out of range");
  unsigned oid = result.column_type(index);
  if (oid != OID_TEXT_ARRAY && oid != OID_VARCHAR_ARRAY)
    return fail(fmt::format("cannot read SQL type oid {} as text[]", oid));
  if (result.is_null(row.row, index)) return std::optional<std::vector<std::string>>();
  auto items = parse_text_array(result.text(row.row, index));
  if (!items) return fail(items.error().message);
  return std::optional<std::vector<std::string>>(std::move(*items));
}

// Collects column 0 of every row in result order. No rows give an empty vector; one value that
// does not read, NULL included, ends the call with its error and drops the texts gathered so far.
std::expected<std::vector<std::string>, StoreError> pg_row_first_text(const PgResult& result) {
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(result.rows()));
  for (int r = 0; r < result.rows(); ++r) {
    auto text = pg_store_get_string_at(PgRow{&result, r}, 0);
    MORVA_TRY(text);
    out.push_back(std::move(*text));
  }
  return out;
}

// Writes the array literal that parse_text_array reads back. Every element is quoted, so commas,
// braces, empty strings and the word NULL stay plain text. The values a"b and an empty string
// become {"a\"b",""}, and an empty span becomes {}.
PgParam pg_text_array_param(std::span<const std::string> values) {
  std::string out = "{";
  for (const std::string& v : values) {
    // The opening brace is the first character, so a length above 1 means an element has already
    // been written.
    if (out.size() > 1) out += ',';
    out += '"';
    for (char c : v) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return PgParam::text(out);
}

std::string pg_timestamp_text(Timestamp t) { return to_rfc3339(t, Rfc3339Form::utc_offset_nanos); }
// Appends to the caller's string in the same form as pg_timestamp_text; keep the two forms equal
// so that both write a given time identically.
void append_pg_timestamp_text(std::string& out, Timestamp t) {
  append_rfc3339(out, t, Rfc3339Form::utc_offset_nanos);
}

}  // namespace morva::persist::store
