// The TOML reader: hostile texts that must end in a clean error at the right place, and the valid
// forms (strings, numbers, dates, arrays, tables) that must read to the right values.
#include "mesh-std/config/toml_document.hpp"

#include "base/test_rows.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace morva::mesh {
namespace {

// Follows a path of keys, with numbers indexing arrays ("a.1.b").
const TomlValue* lookup(const TomlValue& root, std::string_view path) {
  // Only pointers into the tree under `root` are followed, so the result is good no longer than
  // `root` itself. A step that leads nowhere sets `at` to null, which ends the loop and is
  // returned.
  const TomlValue* at = &root;
  // `dot` starts at 0 merely to let the loop run once; npos later marks the part just handled as
  // the last. An empty path therefore still takes one step and looks up the empty key, which the
  // row `'' = 'empty key'` relies on.
  for (std::size_t dot = 0; at != nullptr && dot != std::string_view::npos;) {
    dot = path.find('.');
    // With no dot left, substr(0, npos) takes the whole rest. `part` views the path's underlying
    // characters, so it stays good after remove_prefix moves `path` on. The path "a.2.1.0" yields
    // "a", "2", "1", "0" in turn.
    const std::string_view part = path.substr(0, dot);
    if (dot != std::string_view::npos) path.remove_prefix(dot + 1);
    if (at->kind == TomlKind::array) {
      // A part met at an array must begin with digits, as std::stoul throws otherwise; an index
      // past the end gives null instead.
      const std::size_t index = std::stoul(std::string(part));
      at = index < at->items.size() ? &at->items[index] : nullptr;
    } else {
      // Since `find` gives null for a value that is not a table, a path running through a number
      // or string ends here too. A key that itself holds a dot cannot be reached, because the
      // split above takes no notice of quotes.
      at = at->find(part);
    }
  }
  return at;
}

// Turns a value into the text that a ValidCase row expects, so one string column serves every
// kind. Tables and arrays show only their size; a row that wants to check their contents has to
// follow a longer path down to a single value.
std::string rendered(const TomlValue& v) {
  switch (v.kind) {
    case TomlKind::integer:
      return std::to_string(v.integer);
    case TomlKind::floating:
      // "{}" prints the shortest text that reads back to the same double, not the spelling of the
      // document: `1e1_0` is expected as 10000000000 and `0.0e00` as 0.
      return fmt::format("{}", v.floating);
    case TomlKind::boolean:
      return v.boolean ? "true" : "false";
    case TomlKind::table:
      return fmt::format("table of {}", v.items.size());
    case TomlKind::array:
      return fmt::format("array of {}", v.items.size());
    // Strings and the four date and time kinds keep their result in `text`, so they need no case
    // of their own.
    default:
      return v.text;
  }
}

// Builds one line with `depth` openings around `inner`: nested(2, "[", "1", "]") is `a = [[1]]`.
// The prefix is four characters long, so the first opening stands at column 5, and `inner` at 5 +
// depth * open.size(); the expected columns of the depth rows are computed from this.
std::string nested(std::size_t depth, std::string_view open, std::string_view inner, std::string_view close) {
  std::string out = "a = ";
  for (std::size_t k = 0; k < depth; ++k) out += open;
  out += inner;
  for (std::size_t k = 0; k < depth; ++k) out += close;
  return out;
}

// Builds a path of `parts` equal names, so dotted(3, "[", "]") is `[k.k.k]`. Each name after the
// first adds two characters, which puts the n-th name at column before.size() + 2n - 1. The names
// may all be `k` because each one lives in a different table.
std::string dotted(std::size_t parts, std::string_view before, std::string_view after) {
  std::string out(before);
  for (std::size_t k = 0; k < parts; ++k) out += k == 0 ? "k" : ".k";
  return out + std::string(after);
}

// One text that must be refused, with the error it must give. The position is part of the
// contract: line and column count from 1, in characters.
struct HostileCase {
  // An owning string rather than a C string, because some rows hold a NUL byte inside the text.
  std::string text;
  // Compared as a whole, so a changed wording in the parser needs the same change in the rows.
  std::string description;
  std::size_t line;
  std::size_t column;
};

// The rows are built on the first call and shared by later ones, so the two calls in the
// instantiation below see the same vector, and nothing depends on the order in which objects at
// namespace scope are initialised.
const std::vector<HostileCase>& hostile_cases() {
  static const std::vector<HostileCase> rows = [] {
    // Arrays of tables nested one in another, two levels each: the 33rd header goes too deep.
    std::string deep_tables;
    for (std::size_t n = 1; n <= TOML_MAX_DEPTH / 2 + 1; ++n) deep_tables += dotted(n, "[[", "]]\n");
    // Rows with a NUL pass the length to std::string, since conversion from a plain literal would
    // stop at the NUL. The literal before `a = 1` is split because a hexadecimal escape takes in
    // every hex digit that follows, and `a` is one. Positions differ by kind of error: an unclosed
    // string is reported at its opening quote, an invalid escape at its backslash, a malformed
    // number at its first character, and a clash of dotted keys at the part that clashes, as in
    // column 3 for a second `a.b`.
    return std::vector<HostileCase>{
        // Non-ASCII outside strings and comments, including characters of Unicode white space.
        {"\xC3\xA9 = 1", "expected a key, found U+00E9", 1, 1},
        {"x = \xC3\xA9", "expected a value, found U+00E9", 1, 5},
        {"x = 1 \xC4\xB0", "expected the end of the line, found U+0130", 1, 7},
        {"[\xC3\xA9]", "expected a key, found U+00E9", 1, 2},
        {"a.\xC3\xA9 = 1", "expected a key, found U+00E9", 1, 3},
        {"a\xC2\xA0= 1", "expected `=` after a key, found U+00A0", 1, 2},
        {"\xE3\x80\x80"
         "a = 1",
         "expected a key, found U+3000", 1, 1},
        {"a = 1\n\xEF\xBB\xBF", "expected a key, found U+FEFF", 2, 1},
        {"a = [\xE2\x80\xA8]", "expected a value, found U+2028", 1, 6},
        // Headers and keys.
        {"[\n", "expected a key, found U+000A", 1, 2},
        {"[", "expected a key, found the end of the text", 1, 2},
        {"[a", "expected `]`, found the end of the text", 1, 3},
        {"[[a]\n", "expected `]]`, found `]`", 1, 4},
        {"[a]]", "expected the end of the line, found `]`", 1, 4},
        {"a", "expected `=` after a key, found the end of the text", 1, 2},
        {"= 1", "expected a key, found `=`", 1, 1},
        {"a. = 1", "expected a key, found `=`", 1, 4},
        {"\"\"\"a\"\"\" = 1", "a multi-line string cannot be a key", 1, 1},
        {"a = ", "expected a value, found the end of the text", 1, 5},
        {"a = 1 2", "expected the end of the line, found `2`", 1, 7},
        {"a = True", "expected a value, found `T`", 1, 5},
        {"a = truex", "expected a value, found `t`", 1, 5},
        {"a = 1\rb = 2", "expected the end of the line, found U+000D", 1, 6},
        {"# \x01", "control character in a comment, found U+0001", 1, 3},
        {"# \x7F", "control character in a comment, found U+007F", 1, 3},
        {std::string("a = 1\0", 6), "expected the end of the line, found U+0000", 1, 6},
        // Strings.
        {"a = \"abc", "unterminated string", 1, 5},
        {"a = 'abc", "unterminated string", 1, 5},
        {"a = \"abc\nb = 1\"", "unterminated string", 1, 5},
        {"a = \"\"\"abc", "unterminated string", 1, 5},
        {"a = '''abc''", "unterminated string", 1, 5},
        {"a = \"\"\"x\"\"\"\"\"\"", "too many quotes at the end of a multi-line string", 1, 9},
        {"a = \"\\q\"", "invalid escape sequence: \\ followed by `q`", 1, 6},
        {"a = \"\\e\"", "invalid escape sequence: \\ followed by `e`", 1, 6},
        {"a = \"\\x41\"", "invalid escape sequence: \\ followed by `x`", 1, 6},
        {"a = \"\\ \"", "invalid escape sequence: \\ followed by U+0020", 1, 6},
        {"a = \"\\", "unterminated string", 1, 6},
        {"a = \"\\u12\"", "\\u needs 4 hexadecimal digits", 1, 6},
        {"a = \"\\uD800\"", "escape names no Unicode scalar value: \\uD800", 1, 6},
        {"a = \"\\U00110000\"", "escape names no Unicode scalar value: \\U00110000", 1, 6},
        {"a = \"\"\"\\  x\n\"\"\"", "a backslash with only blanks after it must end the line", 1, 8},
        {"a = \"\x01\"", "control character in a string, found U+0001", 1, 6},
        {std::string("a = 'x\0'", 8), "control character in a string, found U+0000", 1, 7},
        {"a = \"\"\"x\ry\"\"\"", "control character in a string, found U+000D", 1, 9},
        // Not UTF-8: a lone byte, a cut sequence, an overlong form, a surrogate.
        {"a = 1\nb = \"x\xFF\"", "invalid UTF-8", 2, 7},
        {"a = \"\xC3\"", "invalid UTF-8", 1, 6},
        {"a = \"\xC0\xAF\"", "invalid UTF-8", 1, 6},
        {"# \xED\xA0\x80", "invalid UTF-8", 1, 3},
        // Numbers.
        {"a = 9223372036854775808", "integer `9223372036854775808` does not fit in 64 bits", 1, 5},
        {"a = -9223372036854775809", "integer `-9223372036854775809` does not fit in 64 bits", 1, 5},
        {"a = 99999999999999999999999999999999",
         "integer `99999999999999999999999999999999` does not fit in 64 bits", 1, 5},
        {"a = 0x8000000000000000", "integer `0x8000000000000000` does not fit in 64 bits", 1, 5},
        {"a = 1e400", "float `1e400` is out of the range of a 64-bit float", 1, 5},
        {"a = 01", "invalid number `01`: leading zero", 1, 5},
        {"a = 1__0", "invalid number `1__0`", 1, 5},
        {"a = 1_", "invalid number `1_`", 1, 5},
        {"a = +0x1", "invalid number `+0x1`: no sign before a base prefix", 1, 5},
        {"a = 0xG", "invalid number `0xG`", 1, 5},
        {"a = 0b102", "invalid number `0b102`", 1, 5},
        {"a = 1.", "invalid number `1.`", 1, 5},
        {"a = .5", "expected a value, found `.`", 1, 5},
        {"a = 1.e5", "invalid number `1.e5`", 1, 5},
        {"a = 1e", "invalid number `1e`", 1, 5},
        {"a = 00.5", "invalid number `00.5`", 1, 5},
        {"a = 1.2.3", "invalid number `1.2.3`", 1, 5},
        {"a = nope", "invalid number `nope`", 1, 5},
        // Dates and times.
        {"a = 1979-13-01", "invalid date `1979-13-01`", 1, 5},
        {"a = 1979-02-29", "invalid date `1979-02-29`", 1, 5},
        {"a = 1979-5-27", "invalid date `1979-5-27`", 1, 5},
        {"a = 25:00:00", "invalid time `25:00:00`", 1, 5},
        {"a = 07:32", "invalid time `07:32`", 1, 5},
        {"a = 1979-05-27T07:32", "invalid date-time `1979-05-27T07:32`", 1, 5},
        {"a = 1979-05-27T07:32:00+24:00", "invalid date-time `1979-05-27T07:32:00+24:00`", 1, 5},
        {"a = 1979-05-27T07:32:00.", "invalid date-time `1979-05-27T07:32:00.`", 1, 5},
        {"a = 1979-05-27x", "expected the end of the line, found `x`", 1, 15},
        // Arrays and inline tables.
        {"a = [1,,2]", "expected a value, found `,`", 1, 8},
        {"a = [1 2]", "expected `,` or `]` in an array, found `2`", 1, 8},
        {"a = [1", "expected `,` or `]` in an array, found the end of the text", 1, 7},
        {"a = {b = 1,}", "trailing comma in an inline table", 1, 12},
        {"a = {b = 1\n}", "expected `,` or `}` in an inline table, found U+000A", 1, 11},
        {"a = {", "expected a key, found the end of the text", 1, 6},
        {"a = {b = 1 c = 2}", "expected `,` or `}` in an inline table, found `c`", 1, 12},
        // Depth: one level more than the bound, for each way of nesting.
        {nested(TOML_MAX_DEPTH, "[", "1", "]"), "tables and arrays nested deeper than 64 levels", 1,
         5 + TOML_MAX_DEPTH},
        {nested(TOML_MAX_DEPTH, "{b = ", "1", "}"), "tables and arrays nested deeper than 64 levels", 1,
         5 + 5 * TOML_MAX_DEPTH},
        {nested(100000, "[", "", "]"), "tables and arrays nested deeper than 64 levels", 1,
         5 + TOML_MAX_DEPTH},
        {dotted(TOML_MAX_DEPTH + 1, "", " = 1"), "tables and arrays nested deeper than 64 levels", 1,
         5 + 2 * TOML_MAX_DEPTH},
        {dotted(TOML_MAX_DEPTH + 1, "[", "]"), "tables and arrays nested deeper than 64 levels", 1,
         2 + 2 * TOML_MAX_DEPTH},
        {deep_tables, "tables and arrays nested deeper than 64 levels", TOML_MAX_DEPTH / 2 + 1,
         3 + TOML_MAX_DEPTH},
        {dotted(TOML_MAX_DEPTH, "[", "]\n" + dotted(1, "", " = 1")),
         "tables and arrays nested deeper than 64 levels", 2, 5},
        // Keys and tables defined twice.
        {"a = 1\na = 2", "duplicate key `a`", 2, 1},
        {"a = 1\n\"a\" = 2", "duplicate key `a`", 2, 1},
        {"a.b = 1\na.b = 2", "duplicate key `a.b`", 2, 3},
        {"a = {b = 1, b = 2}", "duplicate key `b`", 1, 13},
        {"[a]\n[a]", "table `a` is defined twice", 2, 2},
        {"[a]\nb = 1\n[a.b]", "`a.b` is already defined and is not a table", 3, 4},
        {"[a.b]\n[a]\n[a.b]", "table `a.b` is defined twice", 3, 4},
        {"a = 1\n[a]", "`a` is already defined and is not a table", 2, 2},
        {"a = 1\na.b = 2", "`a` is already defined and is not a table", 2, 1},
        {"a = {}\n[a]", "table `a` is defined twice", 2, 2},
        {"a = {}\n[a.b]", "inline table `a` cannot be extended", 2, 2},
        {"a = {b = 1}\na.c = 2", "table `a` is already defined; dotted keys cannot add to it", 2, 1},
        {"a = {b = {}, b.c = 1}", "table `b` is already defined; dotted keys cannot add to it", 1, 14},
        {"a.b = 1\n[a]", "table `a` is defined twice", 2, 2},
        {"[a.b]\n[a]\nb.c = 1", "table `b` is already defined; dotted keys cannot add to it", 3, 1},
        {"[a]\nb.c = 1\n[a.b]", "table `a.b` is defined twice", 3, 4},
        {"[a.b.c]\n[a]\nb.d = 1\n[a.b]", "table `a.b` is defined twice", 4, 4},
        {"[[a]]\n[a]", "`a` is already defined and is not a table", 2, 2},
        {"a = []\n[[a]]", "`a` is already defined and is not an array of tables", 2, 3},
        {"[a]\n[[a]]", "`a` is already defined and is not an array of tables", 2, 3},
        {"a = [{}]\n[a.b]", "`a` is already defined and is not a table", 2, 2},
    };
  }();
  return rows;
}

// The fixture holds no state; it exists so that each row runs as a test of its own and one failing
// row does not hide the others.
class TomlDocumentHostile : public ::testing::TestWithParam<HostileCase> {};

// The text goes through the public entry point alone, and the error is compared in three separate
// checks, so a single run shows whether the wording, the line or the column is off.
TEST_P(TomlDocumentHostile, HostileTextsEndInACleanErrorAtTheirPlace) {
  const HostileCase& c = GetParam();
  auto parsed = parse_toml_document(c.text);
  // This has to be an ASSERT: error() may not be called on a result that holds a value. The text
  // in the message is cut to 80 characters because the row with 100000 brackets on each side is
  // over 200000 characters long.
  ASSERT_FALSE(parsed.has_value()) << c.text.substr(0, 80);
  EXPECT_EQ(parsed.error().description, c.description) << c.text.substr(0, 80);
  EXPECT_EQ(parsed.error().position.line, c.line) << c.text.substr(0, 80);
  EXPECT_EQ(parsed.error().position.column, c.column) << c.text.substr(0, 80);
}

// Test names are made from the first 40 characters of each text. The rows with 64 and with 100000
// opening brackets begin alike, so that prefix alone does not tell all rows apart, while
// googletest needs unique names within a suite.
INSTANTIATE_TEST_SUITE_P(Rows, TomlDocumentHostile, ::testing::ValuesIn(hostile_cases()),
                         morva::test::row_names(hostile_cases(),
                                                [](const HostileCase& c) { return c.text.substr(0, 40); }));

// The other side of the depth rows above: the same shapes with one level less must parse, which
// pins the bound from both directions.
TEST(TomlDocument, TheDepthBoundItselfIsAllowed) {
  // 63 arrays fill levels 1 to 63 and the number inside them takes level 64. With one more bracket
  // the number would be at level 65, which is the hostile row.
  EXPECT_TRUE(parse_toml_document(nested(TOML_MAX_DEPTH - 1, "[", "1", "]")).has_value());
  // Here the last of the 64 names holds the number, so the value is again at level 64.
  EXPECT_TRUE(parse_toml_document(dotted(TOML_MAX_DEPTH, "", " = 1")).has_value());
  // The table of the last name sits at level 64 and can only stay empty; a key below such a header
  // is refused in the hostile rows.
  EXPECT_TRUE(parse_toml_document(dotted(TOML_MAX_DEPTH, "[", "]")).has_value());
}

// One text that must parse, and one value to check in it. A text with several interesting values
// needs several rows.
struct ValidCase {
  std::string text;
  // In the syntax of `lookup`: split at each dot, with array positions counted from 0.
  std::string path;
  TomlKind kind;
  // In the form `rendered` gives, so a float is written as fmt prints it and a table or array as
  // its size.
  std::string value;
};

// Shared and built once, like the hostile rows; no loop is needed here, so a plain initialiser
// list does.
const std::vector<ValidCase>& valid_cases() {
  static const std::vector<ValidCase> rows = {
      // Strings: non-ASCII, escapes, literal and multi-line forms.
      {"a = \"caf\xC3\xA9 \xC4\xB0\"", "a", TomlKind::string, "caf\xC3\xA9 \xC4\xB0"},
      {"\"\xC3\xA9\" = 1 # \xC3\xA9 \xE3\x80\x80", "\xC3\xA9", TomlKind::integer, "1"},
      {"a = 'C:\\x\\'", "a", TomlKind::string, "C:\\x\\"},
      {"a = \"\\b\\t\\n\\f\\r\\\"\\\\\\u0041\\u00E9\\u20AC\\U0001F600\"", "a", TomlKind::string,
       "\b\t\n\f\r\"\\A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a = \"\"\"\nline one\r\nline two\"\"\"", "a", TomlKind::string, "line one\nline two"},
      {"a = \"\"\"one \\\n    two \\  \r\n\n  three\"\"\"", "a", TomlKind::string, "one two three"},
      {"a = \"\"\"\"quoted\"\"\"\"\"", "a", TomlKind::string, "\"quoted\"\""},
      {"a = '''\n\\no 'escapes' \"\"\" here'''", "a", TomlKind::string, "\\no 'escapes' \"\"\" here"},
      {"a = ''''''", "a", TomlKind::string, ""},
      {"'' = 'empty key'", "", TomlKind::string, "empty key"},
      // Integers.
      {"a = 1_000", "a", TomlKind::integer, "1000"},
      {"a = +0", "a", TomlKind::integer, "0"},
      {"a = -0", "a", TomlKind::integer, "0"},
      {"a = 9223372036854775807", "a", TomlKind::integer, "9223372036854775807"},
      {"a = -9223372036854775808", "a", TomlKind::integer, "-9223372036854775808"},
      {"a = 0xDEAD_beef", "a", TomlKind::integer, "3735928559"},
      {"a = 0x7FFFFFFFFFFFFFFF", "a", TomlKind::integer, "9223372036854775807"},
      {"a = 0o755", "a", TomlKind::integer, "493"},
      {"a = 0b1010", "a", TomlKind::integer, "10"},
      {"a = 0x00ff", "a", TomlKind::integer, "255"},
      // Floats.
      {"a = 3.1415", "a", TomlKind::floating, "3.1415"},
      {"a = -0.01", "a", TomlKind::floating, "-0.01"},
      {"a = 5e+22", "a", TomlKind::floating, "5e+22"},
      {"a = 1e1_0", "a", TomlKind::floating, "10000000000"},
      {"a = 6.626E-34", "a", TomlKind::floating, "6.626e-34"},
      {"a = 224_617.445_991", "a", TomlKind::floating, "224617.445991"},
      {"a = 0.0e00", "a", TomlKind::floating, "0"},
      {"a = -inf", "a", TomlKind::floating, "-inf"},
      {"a = +inf", "a", TomlKind::floating, "inf"},
      // Booleans, dates and times (kept as written).
      {"a = true", "a", TomlKind::boolean, "true"},
      {"a = false # no", "a", TomlKind::boolean, "false"},
      {"a = 1979-05-27T07:32:00.999999-07:00", "a", TomlKind::offset_date_time,
       "1979-05-27T07:32:00.999999-07:00"},
      {"a = 1979-05-27 07:32:00z", "a", TomlKind::offset_date_time, "1979-05-27 07:32:00z"},
      {"a = 1990-12-31t23:59:60Z", "a", TomlKind::offset_date_time, "1990-12-31t23:59:60Z"},
      {"a = 1979-05-27T07:32:00", "a", TomlKind::local_date_time, "1979-05-27T07:32:00"},
      {"a = 2000-02-29 # leap", "a", TomlKind::local_date, "2000-02-29"},
      {"a = 00:32:00.5", "a", TomlKind::local_time, "00:32:00.5"},
      // Arrays: mixed, nested, across lines with comments and a trailing comma.
      {"a = [\n  1, # one\n  'two',\n  [3.0, [true]],\n  { x = 1 },\n]", "a", TomlKind::array, "array of 4"},
      {"a = [\n  1, # one\n  'two',\n  [3.0, [true]],\n]", "a.2.1.0", TomlKind::boolean, "true"},
      {"a = []", "a", TomlKind::array, "array of 0"},
      {nested(TOML_MAX_DEPTH - 1, "[", "7", "]"), "a", TomlKind::array, "array of 1"},
      // Tables: headers, dotted keys, inline tables, arrays of tables.
      {"a = { b.c = 1, d = { e = 2 } }", "a.d.e", TomlKind::integer, "2"},
      {"a = {}", "a", TomlKind::table, "table of 0"},
      {"[ a . \"b c\" . 'd' ]\ne = 1", "a.b c.d.e", TomlKind::integer, "1"},
      {"[a.b]\nx = 1\n[a]\ny = 2", "a.y", TomlKind::integer, "2"},
      {"[a.b.c]\n[a]\nb.d = 1", "a.b.d", TomlKind::integer, "1"},
      {"[fruit]\napple.color = 'red'\napple.taste.sweet = true\n[fruit.apple.texture]\nsmooth = true",
       "fruit.apple.texture.smooth", TomlKind::boolean, "true"},
      {"[[a]]\nb = 1\n[[a]]\nb = 2", "a.1.b", TomlKind::integer, "2"},
      {"[[a]]\n[a.c]\nd = 1\n[[a]]", "a.0.c.d", TomlKind::integer, "1"},
      {"[[a.b]]\n[[a.b]]\n[a]\nc = 1", "a.b", TomlKind::array, "array of 2"},
      {"\xEF\xBB\xBF"
       "a = 1",
       "a", TomlKind::integer, "1"},
      {"\n\r\n  # only comments\r\na = 1\r\n", "a", TomlKind::integer, "1"},
      {"a.b.c = 1\na.b.d = 2", "a.b", TomlKind::table, "table of 2"},
  };
  return rows;
}

// Kept apart from the hostile fixture because a fixture takes one parameter type.
class TomlDocumentValid : public ::testing::TestWithParam<ValidCase> {};

// Parses the text, walks to one value with `lookup` and compares it as `rendered` text, so the
// rest of the tree goes unchecked in that row.
TEST_P(TomlDocumentValid, ValidFormsReadToTheirValues) {
  const ValidCase& c = GetParam();
  auto parsed = parse_toml_document(c.text);
  // The streamed message is evaluated only when the assertion fails, which is why it may call
  // error() here.
  ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().description;
  const TomlValue* value = lookup(*parsed, c.path);
  // Stops the test before the null pointer would be dereferenced below.
  ASSERT_NE(value, nullptr) << c.text;
  // The text alone would not tell kinds apart: the integer `+0` and the float `0.0e00` both render
  // as 0, and a date renders just like a string with the same characters.
  EXPECT_EQ(value->kind, c.kind) << c.text;
  EXPECT_EQ(rendered(*value), c.value) << c.text;
}

// Named after the text rather than the path, since many rows share the path "a".
INSTANTIATE_TEST_SUITE_P(Rows, TomlDocumentValid, ::testing::ValuesIn(valid_cases()),
                         morva::test::row_names(valid_cases(),
                                                [](const ValidCase& c) { return c.text.substr(0, 40); }));

// isnan holds for either sign, so this shows that the word reads as a NaN, not that its sign is
// kept.
TEST(TomlDocument, NegativeNanReads) {
  auto nan = parse_toml_document("a = -nan");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(nan->find("a")->floating));
}

TEST(TomlDocument, EntriesKeepTheOrderOfTheTextAndTheirPositions) {
  auto parsed = parse_toml_document("z = 1\n[m.y]\n[m.b]\nq = 'x'\n[m]\nx.k = 1\n");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().description;
  // The order is not alphabetical, so a result taken from the sorted `index` map would fail. The
  // later `[m]` neither moves `m` nor lists it again.
  EXPECT_EQ(parsed->keys, (std::vector<std::string>{"z", "m"}));
  const TomlValue* m = parsed->find("m");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->keys, (std::vector<std::string>{"y", "b", "x"}));
  // A table first made by a deeper header takes the position of its own header once defined.
  EXPECT_EQ(m->position.line, 5u);
  // A table made by its own header keeps that header's position.
  EXPECT_EQ(m->find("b")->position.line, 3u);
  // A plain value is placed where the value begins, not its key: in `q = 'x'` the quote is at
  // column 5.
  EXPECT_EQ(m->find("b")->find("q")->position.column, 5u);
  // A table made by a dotted key has no text of its own, so the key that created it counts: column
  // 1, not column 7 where the number stands.
  EXPECT_EQ(m->find("x")->position.column, 1u);
}

}  // namespace
}  // namespace morva::mesh
