// A strict TOML 1.0 reader: the text of one document in, a tree of values out, or the first
// syntax error with its position.
//
// Invariants: the whole text is UTF-8 and every rule of TOML 1.0 is checked (tables defined once,
// no key twice, inline tables and value arrays closed to later additions, integers within signed
// 64 bits, escapes naming Unicode scalar values, no control characters in strings or comments);
// nesting of tables and arrays is bounded by `TOML_MAX_DEPTH`, so no input recurses or destroys
// deeper than that; table entries keep the order of their first appearance in the text.
// Not here: what a configuration file means (toml_config), writing TOML.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace morva::mesh {

// Deepest nesting of tables and arrays, counted from the root table's entries (depth 1).
inline constexpr std::size_t TOML_MAX_DEPTH = 64;

// Line and column from 1; the column counts characters, not bytes.
struct TomlPosition {
  std::size_t line = 0;
  std::size_t column = 0;
};

enum class TomlKind : std::uint8_t {
  table,
  array,
  string,
  integer,
  floating,
  boolean,
  offset_date_time,
  local_date_time,
  local_date,
  local_time,
};

struct TomlValue {
  // How a table or array came to be; the rules for adding to it later follow from this.
  enum class Origin : std::uint8_t { value, implicit_table, header_table, dotted_table, array_of_tables };

  TomlKind kind = TomlKind::table;
  Origin origin = Origin::value;
  TomlPosition position;  // where the value, header or creating key begins
  bool boolean = false;
  std::int64_t integer = 0;
  double floating = 0.0;
  std::string text;               // a string's value; a date or time exactly as written
  std::vector<TomlValue> items;   // an array's items, or a table's values in order
  std::vector<std::string> keys;  // a table's keys, parallel to `items`
  std::map<std::string, std::size_t, std::less<>> index;  // a table's key -> position in `items`

  // The entry of a table under `key`, or null (also for a value that is not a table).
  [[nodiscard]] const TomlValue* find(std::string_view key) const;
};

struct TomlSyntaxError {
  std::string description;
  TomlPosition position;
};

// Parses one whole document; the root table, or the first error. Any byte string is accepted
// as input.
[[nodiscard]] std::expected<TomlValue, TomlSyntaxError> parse_toml_document(std::string_view text);

}  // namespace morva::mesh
