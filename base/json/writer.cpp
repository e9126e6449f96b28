// The writers over JSON text: the compact form (records and values) and the persist canonical
// form hashed into row hashes. Neither can fail. A value's compact form goes through the writing
// machinery the JCS writer shares (emit.hpp); the persist form and the compact form's plain route
// append piece by piece.
#include "base/json/writer.hpp"

#include "base/json/emit.hpp"
#include "base/json/json.hpp"
#include "base/json/plain_run.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace morva::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
  const char esc[6] = {'\\',
                       'u',
                       kHex[(unit >> 12) & 0xF],
                       kHex[(unit >> 8) & 0xF],
                       kHex[(unit >> 4) & 0xF],
                       kHex[unit & 0xF]};
  out.append(esc, 6);
}

// The two-character escape of a byte, or 0 when it has none.
char short_escape(unsigned char c) {
  switch (c) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    default:
      return 0;
  }
}

// Compact form: raw UTF-8, escapes only for the quote, the backslash and control characters.
void append_compact_string(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  for (;;) {
    const std::size_t run = plain_run(s.data() + i, s.size() - i);
    out.append(s.data() + i, run);
    i += run;
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i++]);
    if (const char e = short_escape(c)) {
      out.push_back('\\');
      out.push_back(e);
    } else {
      append_u_escape(out, c);
    }
  }
  out.push_back('"');
}

// Canonical form: only U+0020..U+007E stay raw; all else is \uXXXX (surrogate pairs above
// U+FFFF). An ill-formed byte (never produced by the readers) is written as \ufffd.
void append_canonical_string(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      if (const char e = short_escape(c)) {
        out.push_back('\\');
        out.push_back(e);
      } else if (c < 0x20 || c == 0x7F) {
        append_u_escape(out, c);
      } else {
        out.push_back(static_cast<char>(c));
      }
      continue;
    }
    const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    char32_t cp = 0xFFFD;
    if (len != 0 && i + len <= s.size()) {
      cp = c & (0x7F >> len);
      for (std::size_t k = 1; k < len; ++k) {
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      }
      i += len;
    } else {
      ++i;
    }
    if (cp >= 0x10000) {
      const char32_t v = cp - 0x10000;
      append_u_escape(out, 0xD800 + (v >> 10));
      append_u_escape(out, 0xDC00 + (v & 0x3FF));
    } else {
      append_u_escape(out, cp);
    }
  }
  out.push_back('"');
}

// One walk for both forms; they differ only in how a string is escaped. Members are held in
// byte order of their names, the order the canonical form needs.
template <void (*PutString)(std::string&, std::string_view)>
void write_value(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      out.append("null");
      return;
    case Value::Kind::Bool:
      out.append(v.as_bool() ? "true" : "false");
      return;
    case Value::Kind::Number:
      out.append(v.number());
      return;
    case Value::Kind::String:
      PutString(out, v.as_string());
      return;
    case Value::Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_value<PutString>(out, item);
      }
      out.push_back(']');
      return;
    }
    case Value::Kind::Object: {
      out.push_back('{');
      bool first = true;
      for (const Member& m : v.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        PutString(out, m.name);
        out.push_back(':');
        write_value<PutString>(out, m.value);
      }
      out.push_back('}');
      return;
    }
  }
}

void write_compact_plain_value(std::string& out, const Value& v) {
  write_value<append_compact_string>(out, v);
}

// The compact form of the walk: numbers as held, members in the value's order.
struct Compact {
  static constexpr bool kRefuses = false, kReorders = false;
  [[gnu::always_inline]] static char* number(emit::Out<std::string>& out, char* p, const Text& t) {
    if (const char* block = t.inline_block()) {
      std::memcpy(p, block, 16);
      return p + t.size();
    }
    return emit::put(out.room(p, t.size()), t.view());
  }
  [[gnu::always_inline]] static char* name(char* p, const Text& t) {
    p = emit::put_string(p, t);
    *p = ':';
    return p + 1;
  }
  static char* reordered(emit::Out<std::string>&, char* p, const Object&) { return p; }
};

// Of the thread's last text made by write_compact; what is appended to a caller's text reserves
// nothing ahead, the text grows by steps.
thread_local std::size_t last_compact_size = 0;

void write_compact_value(std::string& out, const Value& v) {
  std::size_t last = 0;
  emit::Walk<Compact, std::string>::write(out, out.size(), v, last);
}

}  // namespace

// --- TextWriter -----------------------------------------------------------------------------

void TextWriter::u64(std::uint64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  scalar(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

void TextWriter::i64(std::int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  scalar(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

void TextWriter::f64(double v) {
  if (!std::isfinite(v)) return null();
  scalar(float_text(v));
}

void TextWriter::f32(float v) {
  if (!std::isfinite(v)) return null();
  scalar(float_text(v));
}

void TextWriter::string(std::string_view s) {
  separate();
  append_compact_string(out_, s);
  comma_ = true;
}

void TextWriter::value(const Value& v) {
  separate();
  write_compact_value(out_, v);
  comma_ = true;
}

void TextWriter::key(std::string_view name) {
  separate();
  append_compact_string(out_, name);
  out_.push_back(':');
  comma_ = false;
}

// --- record texts --------------------------------------------------------------------------

namespace {
thread_local std::size_t last_record_text_size = 0;
}  // namespace

std::size_t record_text_room() {
  return std::max<std::size_t>(256, last_record_text_size + last_record_text_size / 16);
}

void record_text_written(std::string& text) {
  last_record_text_size = text.size();
  if (text.capacity() - text.size() > text.size() / 8 + 256) text.shrink_to_fit();
}

// --- ValueBuilder ---------------------------------------------------------------------------

void ValueBuilder::f32(float v) {
  if (!std::isfinite(v)) return null();
  put(Value::number_text(float_text(v)));
}

void ValueBuilder::put(Value v) {
  if (stack_.empty()) {
    root_ = std::move(v);
    return;
  }
  Frame& top = stack_.back();
  if (top.is_object) {
    top.members.push_back(Member{std::move(top.key), std::move(v)});
  } else {
    top.items.push_back(std::move(v));
  }
}

void ValueBuilder::end_array() {
  Array items = std::move(stack_.back().items);
  stack_.pop_back();
  put(Value(std::move(items)));
}

void ValueBuilder::end_object() {
  Members members = std::move(stack_.back().members);
  stack_.pop_back();
  put(Value(Object::from_members(std::move(members))));
}

// --- public writers -------------------------------------------------------------------------

void append_compact(std::string& out, const Value& value) { write_compact_value(out, value); }

std::string write_compact_plain(const Value& value) {
  std::string out;
  write_compact_plain_value(out, value);
  return out;
}

std::string write_compact(const Value& value) {
  std::string out;
  emit::Walk<Compact, std::string>::write(out, 0, value, last_compact_size);
  // A text much smaller than the last one does not keep that one's room.
  if (out.capacity() - out.size() > out.size() / 8 + 256) out.shrink_to_fit();
  return out;
}

void write_canonical_json(std::string& out, const Value& value) {
  write_value<append_canonical_string>(out, value);
}

}  // namespace morva::json
