// The TOML 1.0 reader: one pass over the bytes with a cursor that counts lines and characters,
// recursive descent for values (bounded by TOML_MAX_DEPTH), and the table rules applied as each
// header or key is met.
//
// Invariants: the first error ends the parse and is the one reported; the text is checked as
// UTF-8 before anything else, so every later step may copy non-ASCII bytes as they stand;
// `current_` points into the tree only between two headers, during which nothing is added to
// its ancestors.
// Not here: the meaning of any key (toml_config).
#include "mesh-std/config/toml_document.hpp"

#include "base/ascii.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

namespace morva::mesh {

const TomlValue* TomlValue::find(std::string_view key) const {
  if (kind != TomlKind::table) return nullptr;
  const auto it = index.find(key);
  return it == index.end() ? nullptr : &items[it->second];
}

namespace {

bool is_bare_key_char(int c) { return is_ascii_alnum(c) || c == '-' || c == '_'; }

// A character for a message: printable ASCII as itself, anything else as its code point.
std::string shown(std::string_view text, std::size_t at) {
  const auto c = static_cast<unsigned char>(text[at]);
  if (c > 0x20 && c < 0x7F) return fmt::format("`{}`", static_cast<char>(c));
  if (c < 0x80) return fmt::format("U+{:04X}", c);
  std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  char32_t cp = c & (0x3F >> (length - 1));
  for (std::size_t k = 1; k < length && at + k < text.size(); ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3F);
  }
  return fmt::format("U+{:04X}", static_cast<std::uint32_t>(cp));
}

TomlValue make_table(TomlValue::Origin origin, TomlPosition position) {
  TomlValue table;
  table.kind = TomlKind::table;
  table.origin = origin;
  table.position = position;
  return table;
}

TomlValue& add_entry(TomlValue& table, std::string key, TomlValue value) {
  table.index.emplace(key, table.items.size());
  table.keys.push_back(std::move(key));
  table.items.push_back(std::move(value));
  return table.items.back();
}

TomlValue* find_entry(TomlValue& table, std::string_view key) {
  const auto it = table.index.find(key);
  return it == table.index.end() ? nullptr : &table.items[it->second];
}

struct KeyPart {
  std::string name;
  TomlPosition position;
};

std::string joined(const std::vector<KeyPart>& parts, std::size_t count) {
  std::string out;
  for (std::size_t k = 0; k < count; ++k) {
    if (k > 0) out.push_back('.');
    out += parts[k].name;
  }
  return out;
}

// Digits of one radix with single underscores between them.
bool is_digit_run(std::string_view run, int radix) {
  if (run.empty() || run.front() == '_' || run.back() == '_') return false;
  for (std::size_t k = 0; k < run.size(); ++k) {
    if (run[k] == '_') {
      if (run[k + 1] == '_') return false;
      continue;
    }
    const int v = hex_value(static_cast<unsigned char>(run[k]));
    if (v < 0 || v >= radix) return false;
  }
  return true;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  std::expected<TomlValue, TomlSyntaxError> run() {
    if (!check_utf8()) return std::unexpected(std::move(error_));
    if (s_.starts_with("\xEF\xBB\xBF")) i_ = 3;
    TomlValue root = make_table(TomlValue::Origin::header_table, {1, 1});
    current_ = &root;
    current_depth_ = 0;
    while (!eof()) {
      skip_blanks();
      if (eof()) break;
      const int c = peek();
      bool ok = true;
      if (c == '[') {
        ok = header(root);
      } else if (c != '#' && c != '\n' && c != '\r') {
        ok = key_value(*current_, current_depth_);
      }
      if (!ok || !end_of_line()) return std::unexpected(std::move(error_));
    }
    return root;
  }

 private:
  // --- cursor ---------------------------------------------------------------------------------
  [[nodiscard]] bool eof() const { return i_ >= s_.size(); }
  [[nodiscard]] int peek(std::size_t ahead = 0) const {
    return i_ + ahead < s_.size() ? static_cast<unsigned char>(s_[i_ + ahead]) : -1;
  }
  [[nodiscard]] TomlPosition here() const { return {line_, column_}; }
  void advance(std::size_t n = 1) {
    for (; n > 0 && i_ < s_.size(); --n, ++i_) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '\n') {
        ++line_;
        column_ = 1;
      } else if ((c & 0xC0) != 0x80) {
        ++column_;
      }
    }
  }
  bool fail(std::string description, TomlPosition at) {
    error_ = TomlSyntaxError{std::move(description), at};
    return false;
  }
  bool fail_here(std::string_view what) {
    if (eof()) return fail(fmt::format("{}, found the end of the text", what), here());
    return fail(fmt::format("{}, found {}", what, shown(s_, i_)), here());
  }

  bool check_utf8() {
    if (is_valid_utf8(s_)) return true;
    // Find the first bad sequence for the message.
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      const std::size_t length = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      if (i_ + length > s_.size() || !is_valid_utf8(s_.substr(i_, length))) break;
      advance(length);
    }
    return fail("invalid UTF-8", here());
  }

  void skip_blanks() {
    while (peek() == ' ' || peek() == '\t') advance();
  }

  // A comment, if any, then a newline or the end of the text.
  bool end_of_line() {
    skip_blanks();
    if (peek() == '#' && !comment()) return false;
    if (eof()) return true;
    if (peek() == '\n') {
      advance();
      return true;
    }
    if (peek() == '\r' && peek(1) == '\n') {
      advance(2);
      return true;
    }
    return fail_here("expected the end of the line");
  }

  bool comment() {
    advance();  // '#'
    while (!eof() && peek() != '\n') {
      const int c = peek();
      if (c == '\r' && peek(1) == '\n') return true;
      if ((c < 0x20 && c != '\t') || c == 0x7F) return fail_here("control character in a comment");
      advance();
    }
    return true;
  }

  // Blanks, comments and newlines, as arrays allow between their items.
  bool skip_array_space() {
    for (;;) {
      const int c = peek();
      if (c == ' ' || c == '\t' || c == '\n') {
        advance();
      } else if (c == '\r' && peek(1) == '\n') {
        advance(2);
      } else if (c == '#') {
        if (!comment()) return false;
      } else {
        return true;
      }
    }
  }

  bool check_depth(std::size_t depth, TomlPosition at) {
    if (depth <= TOML_MAX_DEPTH) return true;
    return fail(fmt::format("tables and arrays nested deeper than {} levels", TOML_MAX_DEPTH), at);
  }

  // --- keys -----------------------------------------------------------------------------------
  bool key(std::vector<KeyPart>& parts) {
    for (;;) {
      KeyPart part{{}, here()};
      const int c = peek();
      if (c == '"' || c == '\'') {
        if (peek(1) == c && peek(2) == c) return fail("a multi-line string cannot be a key", here());
        if (!string(part.name, false)) return false;
      } else if (is_bare_key_char(c)) {
        const std::size_t start = i_;
        while (is_bare_key_char(peek())) advance();
        part.name.assign(s_.substr(start, i_ - start));
      } else {
        return fail_here("expected a key");
      }
      parts.push_back(std::move(part));
      skip_blanks();
      if (peek() != '.') return true;
      advance();
      skip_blanks();
    }
  }

  // "key = value" into `table`, which sits at `depth`.
  bool key_value(TomlValue& table, std::size_t depth) {
    std::vector<KeyPart> parts;
    if (!key(parts)) return false;
    if (peek() != '=') return fail_here("expected `=` after a key");
    advance();
    skip_blanks();
    TomlValue* target = &table;
    for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
      ++depth;
      if (!check_depth(depth, parts[k].position)) return false;
      TomlValue* child = find_entry(*target, parts[k].name);
      if (child == nullptr) {
        child = &add_entry(*target, parts[k].name,
                           make_table(TomlValue::Origin::dotted_table, parts[k].position));
      } else if (child->kind != TomlKind::table) {
        return fail(fmt::format("`{}` is already defined and is not a table", joined(parts, k + 1)),
                    parts[k].position);
      } else if (child->origin == TomlValue::Origin::implicit_table) {
        // Only named on the way to a deeper header: the dotted keys define it now.
        child->origin = TomlValue::Origin::dotted_table;
      } else if (child->origin != TomlValue::Origin::dotted_table) {
        // Tables of headers and inline tables are closed to dotted keys.
        return fail(
            fmt::format("table `{}` is already defined; dotted keys cannot add to it", joined(parts, k + 1)),
            parts[k].position);
      }
      target = child;
    }
    const KeyPart& last = parts.back();
    if (find_entry(*target, last.name) != nullptr) {
      return fail(fmt::format("duplicate key `{}`", joined(parts, parts.size())), last.position);
    }
    TomlValue value;
    if (!parse_value(value, depth + 1)) return false;
    add_entry(*target, last.name, std::move(value));
    return true;
  }

  // "[a.b]" or "[[a.b]]": finds or makes the table and makes it the current one.
  bool header(TomlValue& root) {
    const TomlPosition start = here();
    advance();
    const bool array = peek() == '[';
    if (array) advance();
    skip_blanks();
    std::vector<KeyPart> parts;
    if (!key(parts)) return false;
    if (peek() != ']' || (array && peek(1) != ']'))
      return fail_here(array ? "expected `]]`" : "expected `]`");
    advance(array ? 2 : 1);

    TomlValue* target = &root;
    std::size_t depth = 0;
    for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
      TomlValue* child = find_entry(*target, parts[k].name);
      const std::string path = joined(parts, k + 1);
      if (child == nullptr) {
        child = &add_entry(*target, parts[k].name, make_table(TomlValue::Origin::implicit_table, start));
        depth += 1;
      } else if (child->kind == TomlKind::table && child->origin == TomlValue::Origin::value) {
        return fail(fmt::format("inline table `{}` cannot be extended", path), parts[k].position);
      } else if (child->kind == TomlKind::table) {
        depth += 1;
      } else if (child->origin == TomlValue::Origin::array_of_tables) {
        child = &child->items.back();
        depth += 2;
      } else {
        return fail(fmt::format("`{}` is already defined and is not a table", path), parts[k].position);
      }
      if (!check_depth(depth, parts[k].position)) return false;
      target = child;
    }
    const KeyPart& last = parts.back();
    const std::string path = joined(parts, parts.size());
    TomlValue* child = find_entry(*target, last.name);
    if (array) {
      depth += 2;
      if (!check_depth(depth, last.position)) return false;
      if (child == nullptr) {
        TomlValue tables;
        tables.kind = TomlKind::array;
        tables.origin = TomlValue::Origin::array_of_tables;
        tables.position = start;
        child = &add_entry(*target, last.name, std::move(tables));
      } else if (child->origin != TomlValue::Origin::array_of_tables) {
        return fail(fmt::format("`{}` is already defined and is not an array of tables", path),
                    last.position);
      }
      child->items.push_back(make_table(TomlValue::Origin::header_table, start));
      current_ = &child->items.back();
    } else {
      depth += 1;
      if (!check_depth(depth, last.position)) return false;
      if (child == nullptr) {
        child = &add_entry(*target, last.name, make_table(TomlValue::Origin::header_table, start));
      } else if (child->kind == TomlKind::table && child->origin == TomlValue::Origin::implicit_table) {
        child->origin = TomlValue::Origin::header_table;
        child->position = start;
      } else if (child->kind == TomlKind::table) {
        return fail(fmt::format("table `{}` is defined twice", path), last.position);
      } else {
        return fail(fmt::format("`{}` is already defined and is not a table", path), last.position);
      }
      current_ = child;
    }
    current_depth_ = depth;
    return true;
  }

  // --- values ---------------------------------------------------------------------------------
  bool parse_value(TomlValue& out, std::size_t depth) {
    out.position = here();
    if (!check_depth(depth, out.position)) return false;
    const int c = peek();
    if (c == '"' || c == '\'') {
      out.kind = TomlKind::string;
      return string(out.text, true);
    }
    if (c == '[') return array(out, depth);
    if (c == '{') return inline_table(out, depth);
    if (s_.substr(i_).starts_with("true") && !is_bare_key_char(peek(4))) {
      out.kind = TomlKind::boolean;
      out.boolean = true;
      advance(4);
      return true;
    }
    if (s_.substr(i_).starts_with("false") && !is_bare_key_char(peek(5))) {
      out.kind = TomlKind::boolean;
      advance(5);
      return true;
    }
    if (is_ascii_digit(c) || c == '+' || c == '-' || c == 'i' || c == 'n') return number_or_date(out);
    return fail_here("expected a value");
  }

  bool array(TomlValue& out, std::size_t depth) {
    out.kind = TomlKind::array;
    advance();  // '['
    for (;;) {
      if (!skip_array_space()) return false;
      if (peek() == ']') break;
      TomlValue item;
      if (!parse_value(item, depth + 1)) return false;
      out.items.push_back(std::move(item));
      if (!skip_array_space()) return false;
      if (peek() == ',') {
        advance();
        continue;
      }
      if (peek() != ']') return fail_here("expected `,` or `]` in an array");
      break;
    }
    advance();
    return true;
  }

  bool inline_table(TomlValue& out, std::size_t depth) {
    out = make_table(TomlValue::Origin::dotted_table, out.position);
    advance();  // '{'
    skip_blanks();
    if (peek() != '}') {
      for (;;) {
        if (!key_value(out, depth)) return false;
        skip_blanks();
        if (peek() == '}') break;
        if (peek() != ',') return fail_here("expected `,` or `}` in an inline table");
        advance();
        skip_blanks();
        if (peek() == '}') return fail("trailing comma in an inline table", here());
      }
    }
    advance();
    // Closed from now on: neither headers nor dotted keys may add to it.
    out.origin = TomlValue::Origin::value;
    return true;
  }

  // A basic or literal string, single-line or (where allowed) multi-line, into `out`.
  bool string(std::string& out, bool allow_multi_line) {
    const TomlPosition start = here();
    const int quote = peek();
    const bool literal = quote == '\'';
    const bool multi_line = allow_multi_line && peek(1) == quote && peek(2) == quote;
    if (multi_line) {
      advance(3);
      if (peek() == '\n') {
        advance();
      } else if (peek() == '\r' && peek(1) == '\n') {
        advance(2);
      }
    } else {
      advance();
    }
    for (;;) {
      if (eof()) return fail("unterminated string", start);
      const int c = peek();
      if (c == quote) {
        if (!multi_line) {
          advance();
          return true;
        }
        std::size_t run = 0;
        while (peek(run) == quote) ++run;
        if (run < 3) {
          out.append(run, static_cast<char>(quote));
          advance(run);
          continue;
        }
        if (run > 5) return fail("too many quotes at the end of a multi-line string", here());
        out.append(run - 3, static_cast<char>(quote));
        advance(run);
        return true;
      }
      if (c == '\\' && !literal) {
        if (!escape(out, multi_line)) return false;
        continue;
      }
      if (c == '\n' || (c == '\r' && peek(1) == '\n')) {
        if (!multi_line) return fail("unterminated string", start);
        out.push_back('\n');
        advance(c == '\r' ? 2 : 1);
        continue;
      }
      if ((c < 0x20 && c != '\t') || c == 0x7F) return fail_here("control character in a string");
      out.push_back(static_cast<char>(c));
      advance();
    }
  }

  bool escape(std::string& out, bool multi_line) {
    const TomlPosition start = here();
    advance();  // '\'
    const int c = peek();
    switch (c) {
      case 'b':
        out.push_back('\b');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case 'u':
      case 'U': {
        const std::size_t digits = c == 'u' ? 4 : 8;
        char32_t cp = 0;
        for (std::size_t k = 1; k <= digits; ++k) {
          const int v = hex_value(peek(k));
          if (v < 0)
            return fail(fmt::format("\\{} needs {} hexadecimal digits", static_cast<char>(c), digits), start);
          cp = cp * 16 + static_cast<char32_t>(v);
        }
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
          return fail(fmt::format("escape names no Unicode scalar value: {}", s_.substr(i_ - 1, digits + 2)),
                      start);
        }
        append_utf8(out, cp);
        advance(digits);
        break;
      }
      default: {
        if (multi_line && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
          // A backslash ending a line drops it and the blanks and newlines after it.
          skip_blanks();
          if (peek() != '\n' && !(peek() == '\r' && peek(1) == '\n')) {
            return fail("a backslash with only blanks after it must end the line", start);
          }
          while (peek() == ' ' || peek() == '\t' || peek() == '\n' || (peek() == '\r' && peek(1) == '\n'))
            advance();
          return true;
        }
        if (eof()) return fail("unterminated string", start);
        return fail(fmt::format("invalid escape sequence: \\ followed by {}", shown(s_, i_)), start);
      }
    }
    advance();
    return true;
  }

  bool digits_at(std::size_t ahead, std::size_t count) const {
    for (std::size_t k = 0; k < count; ++k) {
      if (!is_ascii_digit(peek(ahead + k))) return false;
    }
    return true;
  }
  unsigned read_digits(std::size_t count) {
    unsigned v = 0;
    for (std::size_t k = 0; k < count; ++k) v = v * 10 + static_cast<unsigned>(s_[i_ + k] - '0');
    advance(count);
    return v;
  }

  bool number_or_date(TomlValue& out) {
    if (digits_at(0, 4) && peek(4) == '-') return date_time(out);
    if (digits_at(0, 2) && peek(2) == ':') return date_time(out);
    const std::size_t start = i_;
    while (is_bare_key_char(peek()) || peek() == '+' || peek() == '.') advance();
    const std::string_view token = s_.substr(start, i_ - start);
    std::string_view body = token;
    const bool negative = body.starts_with('-');
    const bool signed_ = negative || body.starts_with('+');
    if (signed_) body.remove_prefix(1);
    if (body == "inf" || body == "nan") {
      out.kind = TomlKind::floating;
      out.floating =
          body == "inf" ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
      if (negative) out.floating = -out.floating;
      return true;
    }
    if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
      if (signed_)
        return fail(fmt::format("invalid number `{}`: no sign before a base prefix", token), out.position);
      const int radix = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
      return integer(out, token, body.substr(2), radix, false);
    }
    if (body.find_first_of(".eE") != std::string_view::npos) return floating(out, token);
    if (body.size() > 1 && body[0] == '0')
      return fail(fmt::format("invalid number `{}`: leading zero", token), out.position);
    return integer(out, token, body, 10, negative);
  }

  bool integer(TomlValue& out, std::string_view token, std::string_view digits, int radix, bool negative) {
    if (!is_digit_run(digits, radix)) return fail(fmt::format("invalid number `{}`", token), out.position);
    // The magnitude may reach 2^63 for a negative value.
    const std::uint64_t limit =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
    std::uint64_t magnitude = 0;
    for (char d : digits) {
      if (d == '_') continue;
      const auto v = static_cast<std::uint64_t>(hex_value(static_cast<unsigned char>(d)));
      if (magnitude > (limit - v) / static_cast<std::uint64_t>(radix)) {
        return fail(fmt::format("integer `{}` does not fit in 64 bits", token), out.position);
      }
      magnitude = magnitude * static_cast<std::uint64_t>(radix) + v;
    }
    out.kind = TomlKind::integer;
    out.integer = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
    return true;
  }

  bool floating(TomlValue& out, std::string_view token) {
    const auto bad = [&] { return fail(fmt::format("invalid number `{}`", token), out.position); };
    std::string_view rest = token;
    if (rest.starts_with('+') || rest.starts_with('-')) rest.remove_prefix(1);
    const std::size_t int_end = rest.find_first_of(".eE");
    const std::string_view whole = rest.substr(0, int_end);
    if (!is_digit_run(whole, 10) || (whole.size() > 1 && whole[0] == '0')) return bad();
    rest.remove_prefix(int_end);
    if (rest.starts_with('.')) {
      rest.remove_prefix(1);
      const std::size_t frac_end = rest.find_first_of("eE");
      if (!is_digit_run(rest.substr(0, frac_end), 10)) return bad();
      rest.remove_prefix(frac_end == std::string_view::npos ? rest.size() : frac_end);
    }
    if (!rest.empty()) {
      rest.remove_prefix(1);  // 'e' or 'E'
      if (rest.starts_with('+') || rest.starts_with('-')) rest.remove_prefix(1);
      if (!is_digit_run(rest, 10)) return bad();
    }
    // from_chars takes no leading "+" and no underscores.
    std::string plain;
    for (char c : token.starts_with('+') ? token.substr(1) : token) {
      if (c != '_') plain.push_back(c);
    }
    double value = 0.0;
    const auto [end, ec] = std::from_chars(plain.data(), plain.data() + plain.size(), value);
    if (ec == std::errc::result_out_of_range) {
      return fail(fmt::format("float `{}` is out of the range of a 64-bit float", token), out.position);
    }
    if (ec != std::errc() || end != plain.data() + plain.size()) return bad();
    out.kind = TomlKind::floating;
    out.floating = value;
    return true;
  }

  // Offset date-time, local date-time, local date or local time, with every field in range.
  bool date_time(TomlValue& out) {
    const std::size_t start = i_;
    const auto bad = [&](std::string_view what) {
      while (is_bare_key_char(peek()) || peek() == ':' || peek() == '.' || peek() == '+') advance();
      return fail(fmt::format("invalid {} `{}`", what, s_.substr(start, i_ - start)), out.position);
    };
    CivilTime civil;
    bool has_date = false;
    if (peek(4) == '-') {
      if (!(digits_at(0, 4) && peek(4) == '-' && digits_at(5, 2) && peek(7) == '-' && digits_at(8, 2))) {
        return bad("date");
      }
      civil.year = read_digits(4);
      advance();
      civil.month = read_digits(2);
      advance();
      civil.day = read_digits(2);
      has_date = true;
      const int delimiter = peek();
      if (delimiter == 'T' || delimiter == 't' || (delimiter == ' ' && digits_at(1, 2) && peek(3) == ':')) {
        advance();
      } else if (!Timestamp::from_civil(civil)) {
        return bad("date");
      } else {
        out.kind = TomlKind::local_date;
        out.text.assign(s_.substr(start, i_ - start));
        return true;
      }
    }
    if (!(digits_at(0, 2) && peek(2) == ':' && digits_at(3, 2) && peek(5) == ':' && digits_at(6, 2))) {
      return bad(has_date ? "date-time" : "time");
    }
    civil.hour = read_digits(2);
    advance();
    civil.minute = read_digits(2);
    advance();
    civil.second = read_digits(2);
    if (peek() == '.') {
      advance();
      if (!is_ascii_digit(peek())) return bad(has_date ? "date-time" : "time");
      while (is_ascii_digit(peek())) advance();
    }
    bool has_offset = false;
    if (has_date && (peek() == 'Z' || peek() == 'z')) {
      advance();
      has_offset = true;
    } else if (has_date && (peek() == '+' || peek() == '-')) {
      advance();
      if (!(digits_at(0, 2) && peek(2) == ':' && digits_at(3, 2))) return bad("date-time");
      const unsigned hours = read_digits(2);
      advance();
      const unsigned minutes = read_digits(2);
      if (hours > 23 || minutes > 59) return bad("date-time");
      has_offset = true;
    }
    if (!Timestamp::from_civil(civil)) return bad(has_date ? "date-time" : "time");
    out.kind = !has_date    ? TomlKind::local_time
               : has_offset ? TomlKind::offset_date_time
                            : TomlKind::local_date_time;
    out.text.assign(s_.substr(start, i_ - start));
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::size_t line_ = 1;
  std::size_t column_ = 1;
  TomlValue* current_ = nullptr;
  std::size_t current_depth_ = 0;
  TomlSyntaxError error_;
};

}  // namespace

std::expected<TomlValue, TomlSyntaxError> parse_toml_document(std::string_view text) {
  return Parser(text).run();
}

}  // namespace morva::mesh
