// The one writing machinery of JSON text over a value tree, shared by the compact writer and the
// JCS canonical writer (morva-verify-core): the output buffer sized ahead of a cursor, the
// strings with their escapes (raw UTF-8; \" \\ \b \f \n \r \t and \u00xx for other controls, the
// escapes both forms write), and the walk. A form gives how a number and a member's name are
// written; everything else is the same code.
#pragma once

#include "base/json/plain_run.hpp"
#include "base/json/value.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace morva::json::emit {

// The output is written straight into the result, which is reserved at about the size of the
// writer's last output on the thread and sized ahead of the cursor a step of at most kChunk bytes at a time:
// the zeros of a step, stored just before they are written over, keep its lines in the nearest
// caches, and no chunk is written twice (a scratch chunk copied to the result was a second pass
// over the output, a load and a store a byte). The writers pass the cursor along and return
// where they stopped (null when a form refuses a value), so it stays in a register; each asks
// room() for the most it can write before writing unchecked.
constexpr std::size_t kChunk = std::size_t{32} << 10;

// The sized part of the result (a std::string or Bytes), held here so that the walk reads its
// bounds from one place.
template <class Buffer>
struct Out {
  Buffer& result;
  char* base = reinterpret_cast<char*>(result.data());
  char* end = base + result.size();
  // What the result held before this output: a value appended to a large text (a record's member
  // in a page of them) steps by its own output, not by the text before it.
  std::size_t start = result.size();

  // `p`, moved with the result when it grows, with at least n bytes sized behind it.
  [[nodiscard]] char* room(char* p, std::size_t n) {
    return static_cast<std::size_t>(end - p) >= n ? p : grow(p, n);
  }
  [[gnu::noinline]] char* grow(char* p, std::size_t n) {
    const std::size_t at = offset(p), size = result.size(), written = at - start;
    // Up to the room reserved, else by the output so far (doubling); a step of at most kChunk and
    // of the output so far from 1 KiB, so that a small output after a large one zeroes little.
    const std::size_t reserved = result.capacity() - size;
    const std::size_t step = std::min({reserved != 0 ? reserved : std::max<std::size_t>(written, 256),
                                       std::max<std::size_t>(written, 1024), kChunk});
    result.resize(std::max(size + step, at + n));
    base = reinterpret_cast<char*>(result.data());
    end = base + result.size();
    return base + at;
  }
  // Where `p` lies in the output, and the cursor taken back to such a place.
  [[nodiscard]] std::size_t offset(const char* p) const { return static_cast<std::size_t>(p - base); }
  [[nodiscard]] char* back_to(std::size_t at) const { return base + at; }
};

inline char* put(char* p, std::string_view s) {
  copy_bytes(p, s.data(), s.size());
  return p + s.size();
}

// The room a string asks for: six bytes for each of its bytes (\u00XX), the quotes, and the
// slack of an escape's eight-byte store.
constexpr std::size_t string_room(std::size_t n) { return 6 * n + 8; }

// Each byte up to the backslash that needs an escape, as its escape's text and length.
struct Escape {
  char text[7];
  std::uint8_t size;
};
inline constexpr std::array<Escape, '\\' + 1> kEscapes = [] {
  std::array<Escape, '\\' + 1> table{};
  constexpr char hex[] = "0123456789abcdef";
  for (std::size_t c = 0; c < 0x20; ++c) table[c] = {{'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xf]}, 6};
  const auto two = [&](char c, char e) { table[static_cast<unsigned char>(c)] = {{'\\', e}, 2}; };
  two('\b', 'b');
  two('\t', 't');
  two('\n', 'n');
  two('\f', 'f');
  two('\r', 'r');
  two('"', '"');
  two('\\', '\\');
  return table;
}();

// The escape of a byte plain_run stopped at, stored as eight bytes.
inline char* put_escape(char* p, char c) {
  const Escape& e = kEscapes[static_cast<unsigned char>(c)];
  std::memcpy(p, &e, sizeof e);
  return p + e.size;
}

// A string's body (past sixteen bytes, or one that needs an escape) without its quotes, by the
// widest scan the processor has (emit.cpp).
char* put_string_body_sse(char* p, std::string_view s);
#if defined(__GNUC__) && defined(__x86_64__)
#define MORVA_JSON_EMIT_WIDE 1
char* put_string_body_avx2(char* p, std::string_view s);
char* put_string_body_wide(char* p, std::string_view s);
// 0 sixteen bytes a step, 1 thirty-two, 2 sixty-four; chosen once.
extern int wide_strings;
#endif
// For tests: narrows the string scan to `widest` or to what the processor has, if less; tells the
// widest the processor has.
int string_scan(int widest);

[[gnu::always_inline]] inline char* put_string_body(char* p, std::string_view s) {
#if defined(MORVA_JSON_EMIT_WIDE)
  if (wide_strings == 1) return put_string_body_avx2(p, s);
  if (wide_strings == 2) return put_string_body_wide(p, s);
#endif
  return put_string_body_sse(p, s);
}

// The room a text asks for: string_room, and for one held inline that of its longest and the
// slack of a sixteen-byte store behind its last escape (its block is stored whole), so it needs no
// length.
constexpr std::size_t kInlineRoom = string_room(15) + 16;
[[gnu::always_inline]] inline std::size_t text_room(const Text& t) {
  return t.inline_block() != nullptr ? kInlineRoom : string_room(t.size());
}

// The bytes of a text of 16 or more, untested, as blocks of sixteen, the last overlapping.
[[gnu::always_inline]] inline char* put_long_plain(char* p, const char* from, std::size_t n) {
  std::size_t i = 0;
  for (; i + 16 < n; i += 16) std::memcpy(p + i, from + i, 16);
  std::memcpy(p + n - 16, from + n - 16, 16);
  return p + n;
}

// A short text that needs an escape, from its inline block (at most 15 bytes), whose 16 bytes
// are already stored at `p`: behind each escape the rest of the block goes as one 16-byte store
// from two words shifted in registers, so no byte is scanned or copied twice and there is no call.
// What lies past the text is written over.
char* put_short_escaped(char* p, const char* block, std::size_t n);

// A string with its quotes, into text_room. A short one is copied as its inline block, a long
// one known to need no escape as it is, one of up to 32 bytes (a long text has 16 or more) as two
// blocks.
[[gnu::always_inline]] inline char* put_string(char* p, const Text& t) {
  *p++ = '"';
  const std::size_t n = t.size();
  if (const char* const block = t.inline_block()) {
    p = copy_block_plain(p, block, n) ? p + n : put_short_escaped(p, block, n);
  } else if (t.known_plain()) {
    p = put_long_plain(p, t.data(), n);
  } else if (n - 16 <= 16 && copy_two_blocks_plain(p, t.data(), n)) {
    p += n;
  } else {
    p = put_string_body(p, t.view());
  }
  *p++ = '"';
  return p;
}

// The walk over a value tree. `Form` gives:
//   number(Out&, p, text)  a number's text, asking room for it; null refuses the document
//   name(p, text)          a member's name with its quotes and colon, into text_room and two;
//                          null when the object is to be written by reordered() instead
//   reordered(Out&, p, object)  that object, from its opening brace
//   kRefuses, kReorders    whether number() and name() may give null
// Scalars here, containers by a call: an array of scalars makes no call per item. Into room for
// kInlineRoom, which a short text, any literal and a short number's form fit: only a long text
// asks for more. With ItemsInline (an object's member values) an array's items are written here
// too, and only the containers among them cost a call.
// Texts are told from the tag's bits, without the kind table and the switch's jump.
template <class Form, class Buffer>
struct Walk {
  template <bool ItemsInline = false>
  [[gnu::always_inline]] static inline char* value(Out<Buffer>& out, char* p, const Value& v) {
    if (v.holds_text()) {
      const Text& t = v.text();
      if (!v.holds_number_text())
        return put_string(t.inline_block() != nullptr ? p : out.room(p, string_room(t.size())), t);
      return Form::number(out, p, t);
    }
    switch (v.kind()) {
      case Value::Kind::String:
      case Value::Kind::Number:
        break;
      case Value::Kind::Object:
        return object(out, p, v.as_object());
      case Value::Kind::Array:
        if constexpr (ItemsInline) return items(out, p, v.as_array());
        return array(out, p, v.as_array());
      case Value::Kind::Bool:
        return v.as_bool() ? put(p, "true") : put(p, "false");
      case Value::Kind::Null:
        return put(p, "null");
    }
    return p;
  }

  // Each item or member goes behind its separator: the opening bracket for the first, a comma for
  // the others.
  [[gnu::always_inline]] static inline char* items(Out<Buffer>& out, char* p, const Array& array) {
    char separator = '[';
    for (const Value& e : array) {
      p = out.room(p, 1 + kInlineRoom);
      *p++ = separator;
      separator = ',';
      p = value(out, p, e);
      if constexpr (Form::kRefuses)
        if (p == nullptr) return nullptr;
    }
    p = out.room(p, 2);
    if (separator == '[') *p++ = '[';
    *p++ = ']';
    return p;
  }

  static char* array(Out<Buffer>& out, char* p, const Array& a) { return items(out, p, a); }

  // Written in stored (byte) order; where the form refuses a name, the output goes back to the
  // brace and the form writes the object its own way.
  static char* object(Out<Buffer>& out, char* p, const Object& object) {
    [[maybe_unused]] const std::size_t start = out.offset(p);
    char separator = '{';
    for (const Member& m : object) {
      p = out.room(p, text_room(m.name) + 2 + kInlineRoom);
      *p = separator;
      separator = ',';
      p = Form::name(p + 1, m.name);
      if constexpr (Form::kReorders)
        if (p == nullptr) return Form::reordered(out, out.back_to(start), object);
      p = value<true>(out, p, m.value);
      if constexpr (Form::kRefuses)
        if (p == nullptr) return nullptr;
    }
    p = out.room(p, 2);
    if (separator == '{') *p++ = '{';
    *p++ = '}';
    return p;
  }

  // The value's text appended to `result` behind its first `at` bytes; false (the result left
  // sized past them) when the form refuses it. `last` is the writer's last size on the thread:
  // a little over it is reserved, so that an output slightly larger does not grow the result.
  static bool write(Buffer& result, std::size_t at, const Value& v, std::size_t& last) {
    if (result.capacity() < at + last + last / 16) result.reserve(at + last + last / 16);
    Out<Buffer> out{result};
    const char* const end = value(out, out.room(out.base + at, kInlineRoom), v);
    if constexpr (Form::kRefuses)
      if (end == nullptr) return false;
    const std::size_t size = out.offset(end);
    result.resize(size);
    last = size - at;
    return true;
  }
};

}  // namespace morva::json::emit
