// JCS writer. It walks the value once and writes straight into one buffer: members are taken in
// UTF-16 code-unit order, which equals the value model's UTF-8 byte order unless a name holds a
// character from U+E000 up (those objects alone are written again, re-sorted), so no member
// value is buffered and re-copied.
#include "morva-verify-core/canonical_json.hpp"

#include "base/json/json.hpp"
#include "base/json/plain_run.hpp"

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace morva::verify {
namespace {

using json::Value;

constexpr std::string_view kCanonFailed = "JCS canonicalization failed: ";

// The output is written straight into the result, which is reserved at about the size of the
// thread's last output and sized ahead of the cursor a step of at most kChunk bytes at a time:
// the zeros of a step, stored just before they are written over, keep its lines in the nearest
// caches, and no chunk is written twice (a scratch chunk copied to the result was a second pass
// over the output, a load and a store a byte). The writers pass the cursor along and return
// where they stopped (null when a number failed), so it stays in a register; each asks room()
// for the most it can write before writing unchecked.
constexpr std::size_t kChunk = std::size_t{32} << 10;

thread_local std::size_t last_size = 0;  // of the thread's last output

// The sized part of the result, held here so that the walk reads its bounds from one place.
struct Out {
  Bytes& result;
  char* base = reinterpret_cast<char*>(result.data());
  char* end = base + result.size();

  // `p`, moved with the result when it grows, with at least n bytes sized behind it.
  [[nodiscard]] char* room(char* p, std::size_t n) {
    return static_cast<std::size_t>(end - p) >= n ? p : grow(p, n);
  }
  [[gnu::noinline]] char* grow(char* p, std::size_t n) {
    const std::size_t at = offset(p), size = result.size();
    // Up to the room reserved, else by the output so far (doubling); a step of at most kChunk and
    // of the output so far from 1 KiB, so that a small output after a large one zeroes little.
    const std::size_t reserved = result.capacity() - size;
    const std::size_t step = std::min({reserved != 0 ? reserved : std::max<std::size_t>(size, 256),
                                       std::max<std::size_t>(size, 1024), kChunk});
    result.resize(std::max(size + step, at + n));
    base = reinterpret_cast<char*>(result.data());
    end = base + result.size();
    return base + at;
  }
  // Where `p` lies in the output, and the cursor taken back to such a place.
  [[nodiscard]] std::size_t offset(const char* p) const { return static_cast<std::size_t>(p - base); }
  [[nodiscard]] char* back_to(std::size_t at) const { return base + at; }
};

char* put(char* p, std::string_view s) {
  json::copy_bytes(p, s.data(), s.size());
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
constexpr std::array<Escape, '\\' + 1> kEscapes = [] {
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
char* put_escape(char* p, char c) {
  const Escape& e = kEscapes[static_cast<unsigned char>(c)];
  std::memcpy(p, &e, sizeof e);
  return p + e.size;
}

// A string past sixteen bytes, or one of them that needs an escape, without its quotes: each run
// copied as it is scanned.
[[gnu::noinline, gnu::flatten]] char* put_string_body_sse(char* p, std::string_view s) {
  const char* from = s.data();
  std::size_t n = s.size();
  for (;;) {
    const std::size_t run = json::copy_plain_run(p, from, n);
    p += run;
    if (run == n) return p;
    p = put_escape(p, from[run]);
    from += run + 1;
    n -= run + 1;
    if (n == 0) return p;
  }
}

#if defined(__GNUC__) && defined(__x86_64__)
#define MORVA_JCS_WIDE 1
// The same 32 bytes a step where the processor has AVX2 but not AVX-512 (chosen once, below): each
// block is stored as it is tested; under 32 bytes left, the sixteen-byte scan takes the rest, so
// nothing past the string is read. Prose with a few escapes passes in half the steps.
[[gnu::noinline, gnu::target("avx2,bmi")]] char* put_string_body_avx2(char* p, std::string_view s) {
  const char* from = s.data();
  std::size_t n = s.size();
  const __m256i quote = _mm256_set1_epi8('"'), backslash = _mm256_set1_epi8('\\');
  // Unsigned c < 0x20: the bytes that a saturating subtraction of 0x1f leaves at zero.
  const __m256i below = _mm256_set1_epi8(0x1f);
  while (n >= 32) {
    const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), w);
    const __m256i hit =
        _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(w, quote), _mm256_cmpeq_epi8(w, backslash)),
                        _mm256_cmpeq_epi8(_mm256_subs_epu8(w, below), _mm256_setzero_si256()));
    const auto stops = static_cast<std::uint32_t>(_mm256_movemask_epi8(hit));
    if (stops == 0) {
      p += 32;
      from += 32;
      n -= 32;
      continue;
    }
    const auto run = static_cast<std::size_t>(std::countr_zero(stops));
    p = put_escape(p + run, from[run]);
    from += run + 1;
    n -= run + 1;
  }
  if (n == 0) return p;
  if (s.size() < 32) return put_string_body_sse(p, {from, n});
  // The rest of a string of 32 or more, without the call: a step of sixteen, then the last bytes
  // as the sixteen that end the string, moved down in the register to their place, so nothing
  // outside the string is read. Each store holds 16 bytes: behind the last two or more bytes of
  // the string string_room leaves 19; a last single byte goes alone.
  if (n >= 16) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), w);
    const unsigned stops = json::plain_run_detail::stops16(w);
    const auto run = static_cast<std::size_t>(std::countr_zero(stops | 1u << 16));
    if (run == 16) {
      p += 16;
      from += 16;
      n -= 16;
    } else {
      p = put_escape(p + run, from[run]);
      from += run + 1;
      n -= run + 1;
    }
    if (n >= 16) return put_string_body_sse(p, {from, n});
  }
  // Byte i of the shuffle takes byte i + k of the block, or zero past its end (0x80).
  alignas(16) static constexpr std::array<char, 32> kDown = [] {
    std::array<char, 32> down{};
    for (std::size_t i = 0; i < 32; ++i) down[i] = i < 16 ? static_cast<char>(i) : static_cast<char>(0x80);
    return down;
  }();
  while (n > 1) {
    const std::size_t k = 16 - n;
    const __m128i last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from - k));
    const __m128i w =
        _mm_shuffle_epi8(last, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kDown.data() + k)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), w);
    const unsigned stops = json::plain_run_detail::stops16(last) >> k;
    if (stops == 0) return p + n;
    const auto run = static_cast<std::size_t>(std::countr_zero(stops));
    p = put_escape(p + run, from[run]);
    from += run + 1;
    n -= run + 1;
  }
  if (n == 0) return p;
  if (json::plain_run(from, 1) == 0) return put_escape(p, *from);
  *p = *from;
  return p + 1;
}

// The same 64 bytes a step where the processor has AVX-512 (chosen once, below): each block is
// stored as it is tested, and the last, shorter one is read and stored under a mask, so nothing
// past the string is read. Long strings with a few escapes (prose) pass in a quarter of the steps.
[[gnu::noinline, gnu::target("avx512f,avx512bw,bmi,bmi2")]] char* put_string_body_wide(char* p,
                                                                                       std::string_view s) {
  const char* from = s.data();
  std::size_t n = s.size();
  const __m512i quote = _mm512_set1_epi8('"'), backslash = _mm512_set1_epi8('\\'),
                control = _mm512_set1_epi8(0x20);
  while (n != 0) {
    const bool full = n >= 64;
    const __mmask64 bytes = full ? ~__mmask64{0} : _bzhi_u64(~std::uint64_t{0}, static_cast<unsigned>(n));
    const __m512i w = _mm512_maskz_loadu_epi8(bytes, from);
    if (full)
      _mm512_storeu_si512(p, w);
    else
      _mm512_mask_storeu_epi8(p, bytes, w);
    const __mmask64 stops = (_mm512_cmpeq_epi8_mask(w, quote) | _mm512_cmpeq_epi8_mask(w, backslash) |
                             _mm512_cmplt_epu8_mask(w, control)) &
                            bytes;
    if (stops == 0) {
      const std::size_t step = full ? 64 : n;
      p += step;
      from += step;
      n -= step;
      continue;
    }
    const auto run = static_cast<std::size_t>(std::countr_zero(static_cast<std::uint64_t>(stops)));
    p = put_escape(p + run, from[run]);
    from += run + 1;
    n -= run + 1;
  }
  return p;
}

// The widest string scan the processor has: 0 sixteen bytes a step, 1 thirty-two, 2 sixty-four.
int widest_strings() {
  __builtin_cpu_init();  // this may run before the runtime's own constructors
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("bmi2"))
    return 2;
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") ? 1 : 0;
}
// The test hook below may narrow the scan, to reach the others on this processor too.
int wide_strings = widest_strings();
#endif

[[gnu::always_inline]] inline char* put_string_body(char* p, std::string_view s) {
#if defined(MORVA_JCS_WIDE)
  if (wide_strings == 1) return put_string_body_avx2(p, s);
  if (wide_strings == 2) return put_string_body_wide(p, s);
#endif
  return put_string_body_sse(p, s);
}

// The room a text asks for: string_room, and for one held inline that of its longest and the
// slack of a sixteen-byte store behind its last escape (its block is stored whole), so it needs no
// length.
constexpr std::size_t kInlineRoom = string_room(15) + 16;
[[gnu::always_inline]] inline std::size_t text_room(const json::Text& t) {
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
char* put_short_escaped(char* p, const char* block, std::size_t n) {
#if defined(__SSE2__)
  if constexpr (std::endian::native == std::endian::little) {
    unsigned m = json::plain_run_detail::stops16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block))) &
                 ((1u << n) - 1);
    std::uint64_t lo, hi;
    std::memcpy(&lo, block, 8);
    std::memcpy(&hi, block + 8, 8);
    std::size_t done = 0;  // the bytes of the text in place at p's start
    while (m != 0) {
      const auto i = static_cast<std::size_t>(std::countr_zero(m));
      m &= m - 1;
      p = put_escape(p + (i - done), block[i]);
      done = i + 1;
      const unsigned shift = 8 * static_cast<unsigned>(done % 8);
      const std::uint64_t a = done < 8 ? (lo >> shift | hi << (64 - shift)) : hi >> shift;
      const std::uint64_t b = done < 8 ? hi >> shift : 0;
      std::memcpy(p, &a, 8);
      std::memcpy(p + 8, &b, 8);
    }
    return p + (n - done);
  }
#endif
  return put_string_body(p, {block, n});
}

// A string with its quotes, into text_room. A short one is copied as its inline block, a long
// one known to need no escape as it is, one of up to 32 bytes (a long text has 16 or more) as two
// blocks.
[[gnu::always_inline]] inline char* put_string(char* p, const json::Text& t) {
  *p++ = '"';
  const std::size_t n = t.size();
  if (const char* const block = t.inline_block()) {
    p = json::copy_block_plain(p, block, n) ? p + n : put_short_escaped(p, block, n);
  } else if (t.known_plain()) {
    p = put_long_plain(p, t.data(), n);
  } else if (n - 16 <= 16 && json::copy_two_blocks_plain(p, t.data(), n)) {
    p += n;
  } else {
    p = put_string_body(p, t.view());
  }
  *p++ = '"';
  return p;
}

// A name whose UTF-8 holds a lead byte of U+E000..U+10FFFF (0xee and up) may sort differently in
// UTF-16. The bytes of a word from 0xee, each as its high bit: the high bit, and the low seven
// bits at 0x6e or more carried into bit 7 (no carry leaves a byte).
template <class Word>
Word bytes_from_ee(Word w) {
  constexpr auto lows = static_cast<Word>(0x7f7f7f7f7f7f7f7fu), add = static_cast<Word>(0x1212121212121212u),
                 highs = static_cast<Word>(0x8080808080808080u);
  return static_cast<Word>(((w & lows) + add) & w & highs);
}

// The same over a name, word by word, the last word overlapping the one before it, a name shorter
// than four bytes as its first, middle and last byte: a byte loop's exit is a branch taken at
// random.
bool sorts_apart_in_utf16(std::string_view name) {
  const char* p = name.data();
  const std::size_t n = name.size();
  const auto word = [&]<class Word>(Word, std::size_t at) {
    Word w;
    std::memcpy(&w, p + at, sizeof w);
    return bytes_from_ee(w) != 0;
  };
  if (n >= 8) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
      if (word(std::uint64_t{}, i)) return true;
    return i != n && word(std::uint64_t{}, n - 8);
  }
  if (n >= 4) return word(std::uint32_t{}, 0) || word(std::uint32_t{}, n - 4);
  if (n == 0) return false;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(p[i]); };
  return std::max({byte(0), byte(n / 2), byte(n - 1)}) >= 0xee;
}

// A member's name with its quotes and colon, into text_room and two; null when the name may
// sort apart in UTF-16. A short name (almost every one) is copied as its inline block, and both
// tests are made on it: first the printable-ASCII one, then for any other the full one.
// Copies a short name's inline block (as copy_block_plain) and tells whether its first n bytes
// are printable ASCII other than a quote or a backslash, which most names are: such a name needs
// no escape and sorts alike in UTF-16. One signed compare takes controls and every byte from 0x80.
#if defined(__SSE2__)
[[gnu::always_inline]] inline unsigned ascii_plain_bits(__m128i w) {
  const __m128i printable = _mm_cmpgt_epi8(w, _mm_set1_epi8(0x1f));
  const __m128i stop =
      _mm_or_si128(_mm_cmpeq_epi8(w, _mm_set1_epi8('"')), _mm_cmpeq_epi8(w, _mm_set1_epi8('\\')));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_andnot_si128(stop, printable)));
}
#endif
[[gnu::always_inline]] inline bool copy_block_ascii_plain(char* to, const char* block, std::size_t n) {
#if defined(__SSE2__)
  const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to), w);
  return (~ascii_plain_bits(w) & ((1u << n) - 1)) == 0;
#else
  return json::copy_block_plain(to, block, n, 0x80);
#endif
}

// The same for a long name of 16 to 32 bytes (the longer names of a schema), as two overlapping
// blocks, so that it costs no scan call; what was copied is to be written over when it fails.
[[gnu::always_inline]] inline bool copy_two_blocks_ascii_plain(char* to, const char* from, std::size_t n) {
#if defined(__SSE2__)
  const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
  const __m128i tail = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + n - 16));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to), head);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to + n - 16), tail);
  return (ascii_plain_bits(head) & ascii_plain_bits(tail)) == 0xffff;
#else
  (void)to;
  (void)from;
  (void)n;
  return false;
#endif
}

[[gnu::always_inline]] inline char* put_name(char* p, const json::Text& name) {
  *p++ = '"';
  const std::size_t n = name.size();
  if (const char* block = name.inline_block();
      block != nullptr &&
      (copy_block_ascii_plain(p, block, n) || json::copy_block_plain(p, block, n, 0xee))) {
    p += n;
  } else if (n >= 16 && n <= 32 && copy_two_blocks_ascii_plain(p, name.data(), n)) {
    p += n;
  } else {
    if (sorts_apart_in_utf16(name.view())) return nullptr;
    p = put_string_body(p, name.view());
  }
  p[0] = '"';
  p[1] = ':';
  return p + 2;
}

// The exponent of the form d[.ddd] of a number 0.ddd times 10^n (n > 21 or n <= -6): "e+" or
// "e-" and n - 1 in up to three digits.
[[gnu::always_inline]] inline char* put_exponent(char* p, long long n) {
  *p++ = 'e';
  *p++ = n > 0 ? '+' : '-';
  const auto e = static_cast<unsigned>(n > 0 ? n - 1 : 1 - n);  // at most 324
  if (e >= 100) *p++ = static_cast<char>('0' + e / 100);
  if (e >= 10) *p++ = static_cast<char>('0' + e / 10 % 10);
  *p++ = static_cast<char>('0' + e % 10);
  return p;
}

// The ECMAScript text of a nonzero number of `k` significant digits (no leading or trailing
// zeros, at most 17) times 10^(n - k), into `out` (48 bytes); returns its length. `digits` reads
// 48 bytes: digits and runs of zeros are stored in fixed steps, what lies past them written over
// or left behind the end.
std::size_t ecmascript_form(char* out, bool negative, const char* digits, std::size_t k, long long n) {
  char* p = out;
  *p = '-';
  p += negative;
  const auto put24 = [&](const char* from) { std::memcpy(p, from, 24); };
  const auto whole = static_cast<std::size_t>(n);
  if (static_cast<long long>(k) <= n && n <= 21) {
    put24(digits);
    p += k;
    for (std::size_t i = 0; i < whole - k; i += 8) std::memcpy(p + i, "00000000", 8);
    p += whole - k;
  } else if (0 < n && n <= 21) {
    put24(digits);
    p += whole;
    *p++ = '.';
    put24(digits + whole);
    p += k - whole;
  } else if (-6 < n && n <= 0) {
    std::memcpy(p, "0.000000", 8);
    p += 2 - n;
    put24(digits);
    p += k;
  } else {
    *p++ = digits[0];
    if (k > 1) {
      *p++ = '.';
      put24(digits + 1);
      p += k - 1;
    }
    p = put_exponent(p, n);
  }
  return static_cast<std::size_t>(p - out);
}

// The ECMAScript text of a held number written from its own digits, without the double, when it
// has at most 15 significant digits and a moderate exponent: such a decimal reads back as its
// double and no other text of that length or shorter does, so its digits are the shortest
// round-trip ones. 0 when the double is needed. `out` takes 48 bytes.
// `Inline`: the text lies in its value's inline block (at most 15 bytes, so at most 14 digits and
// 13 of exponent), whose zeros and tag after it are no digit, sign, point or exponent mark, so the
// scans test no bound.
template <bool Inline>
std::size_t own_form_of(const char* p, const char* const end, char* out) {
  const auto more = [&] { return Inline || p != end; };
  const auto is_digit = [&] { return more() && static_cast<unsigned char>(*p - '0') < 10; };
  const bool negative = more() && *p == '-';
  p += negative;
  // The digits from the first nonzero one, gathered as they are read; the value is 0.digits
  // times 10^n.
  char digits[48] = {};
  std::size_t k = 0;
  long long n = 0;
  for (; is_digit(); ++p) {
    if (!Inline && k == sizeof digits - 8) return 0;
    digits[k] = *p;
    k += k != 0 || *p != '0';
  }
  n = static_cast<long long>(k);
  if (more() && *p == '.') {
    for (++p; is_digit(); ++p) {
      if (!Inline && k == sizeof digits - 8) return 0;
      digits[k] = *p;
      const bool zero_before = k == 0 && *p == '0';
      n -= zero_before;
      k += !zero_before;
    }
  }
  if (more() && (*p == 'e' || *p == 'E')) {
    ++p;
    const bool below = more() && *p == '-';
    if (more() && (*p == '-' || *p == '+')) ++p;
    long long e = 0;  // of at most six digits (an inline text's fewer than fourteen fit too)
    for (const char* const from = p; is_digit() && (Inline || p - from < 6); ++p) e = e * 10 + (*p - '0');
    n += below ? -e : e;
  }
  if (p != end) return 0;
  while (k != 0 && digits[k - 1] == '0') --k;
  if (k == 0) {
    out[0] = '0';
    return 1;
  }
  if (k > 15 || n < -300 || n > 300) return 0;
  return ecmascript_form(out, negative, digits, k, n);
}

std::size_t own_form(std::string_view t, char* out) {
  return own_form_of<false>(t.data(), t.data() + t.size(), out);
}

// True when a held number text is its own canonical form: a plain decimal (no exponent) of at
// most 15 significant digits from 1e-6 up to below 1e21, with no zero the form drops (leading,
// trailing in a fraction, a negative zero). Most numbers of a document are such texts.
bool is_canonical_decimal(std::string_view t) {
  const char* p = t.data();
  const char* const end = p + t.size();
  const auto digits = [&] {
    const char* from = p;
    while (p != end && *p >= '0' && *p <= '9') ++p;
    return p - from;
  };
  if (p != end && *p == '-') ++p;
  if (p == end) return false;
  if (*p == '0') {
    if (++p == end) return t.size() == 1;
    if (*p++ != '.') return false;
    const char* const fraction = p;
    while (p != end && *p == '0') ++p;
    if (p - fraction > 5) return false;  // below 1e-6: the exponent form
    const char* const first = p;
    if (digits() == 0 || p != end || end[-1] == '0') return false;
    return end - first <= 15;
  }
  const char* const first = p;
  const auto integer = digits();
  if (integer == 0 || integer > 21) return false;
  if (p == end) {
    const char* last = end;
    while (last[-1] == '0') --last;  // stops at the nonzero first digit
    return last - first <= 15;
  }
  if (*p++ != '.' || digits() == 0 || p != end || end[-1] == '0') return false;
  return end - first - 1 <= 15;
}

// Numbers that are not their own form: their own digits rebuilt, else through the double. Into
// room for 48 bytes; null when the number is beyond the double range.
[[gnu::noinline]] char* put_number_formed(char* p, std::string_view text, bool held_inline = false) {
  if (const std::size_t n =
          held_inline ? own_form_of<true>(text.data(), text.data() + text.size(), p) : own_form(text, p))
    return p + n;
  const auto d = json::decimal_to_f64(text);
  if (!d || !std::isfinite(*d)) return nullptr;
  return put(p, ecmascript_number(*d));
}

#if defined(__SSE2__)
// The bytes of a number's inline block, one bit each: its digits, its zeros, and its exponent
// mark. The block's zeros and tag after the text are no digit and no mark.
struct NumberBits {
  unsigned digits, zeros, mark;
};
[[gnu::always_inline]] inline NumberBits number_bits(__m128i w) {
  const __m128i t = _mm_sub_epi8(w, _mm_set1_epi8('0'));
  return {static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(t, _mm_set1_epi8(9)), t))),
          static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(w, _mm_set1_epi8('0')))),
          static_cast<unsigned>(
              _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(w, _mm_set1_epi8(0x20)), _mm_set1_epi8('e'))))};
}

// A number held inline with an exponent and a mantissa without a point (12e21, -25E-300; the
// caller writes a one-digit mantissa with a two-digit exponent itself), from its own digits: they
// lie in the block as they are, and trailing zeros of the mantissa are dropped by its count of
// significant digits alone. Null when the number is beyond the double range; any other form by
// put_number_formed.
// The block comes loaded (`w`) and its bits one to a register: a struct of them would be packed
// into one register through the stack, and its reload waits on the two stores it spans.
[[gnu::noinline]] char* put_inline_exponent(char* p, const char* block, std::size_t n, __m128i w,
                                            unsigned digits, unsigned zeros, unsigned mark) {
  const auto at = static_cast<unsigned>(std::countr_zero(mark));
  const unsigned mantissa = (1u << at) - 1;
  const unsigned sign = ~digits & 1u;
  if ((~digits & mantissa & ~1u) != 0) return put_number_formed(p, {block, n}, true);
  const unsigned nonzero = digits & ~zeros & mantissa;
  if (nonzero == 0) {
    *p = '0';
    return p + 1;
  }
  std::size_t i = at + 1;
  const bool below = block[i] == '-';
  i += block[i] == '-' || block[i] == '+';
  const auto digit = [&](std::size_t j) { return static_cast<long long>(block[j] - '0'); };
  long long e = 0;  // of at most thirteen digits, most often one or two
  if (n - i == 2) {
    e = digit(i) * 10 + digit(i + 1);
  } else {
    for (; i < n; ++i) e = e * 10 + digit(i);
  }
  const long long whole = static_cast<long long>(at - sign) + (below ? -e : e);
  if (whole < -300 || whole > 300) return put_number_formed(p, {block, n}, true);
  // The mantissa's first digit is nonzero: an integer part has no leading zero.
  const auto k = static_cast<std::size_t>(32 - std::countl_zero(nonzero)) - sign;
  if (whole > 21 || whole <= -6) {
    // The exponent form, written here: d[.ddd]e+x or e-x. The block goes one byte on, so that
    // the digits after the first lie behind the point, which with that first digit is written
    // over the block's first places.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 1), w);
    *p = '-';
    p += sign;
    *p = block[sign];
    p[1] = '.';
    return put_exponent(p + (k > 1 ? k + 1 : 1), whole);
  }
  alignas(16) char staged[48];
  _mm_store_si128(reinterpret_cast<__m128i*>(staged), w);
  std::memset(staged + 16, 0, 32);
  return p + ecmascript_form(p, sign != 0, staged + sign, k, whole);
}
#endif

// A number held inline (at most 15 bytes), into kInlineRoom: its block is stored whole, and most
// such numbers are their own form (an integer other than "-0"), or that less the trailing zeros of
// a fraction and its point with them, told from the digit and zero bits of the block.
[[gnu::always_inline]] inline char* put_inline_number(char* p, const char* block, std::size_t n) {
#if defined(__SSE2__)
  const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), w);
  const NumberBits bits = number_bits(w);
  const unsigned text = (1u << n) - 1;
  const unsigned other = ~bits.digits & text;  // a sign, a point, an exponent mark and its sign
  const unsigned rest = other & ~1u;           // the first byte is a sign or a digit
  if (rest == 0) {
    // "" and "-" are no number, and "-0" is written as "0".
    if (n > (other & 1) && !(n == 2 && other == 1 && (bits.zeros & 2) != 0)) return p + n;
  } else if ((bits.mark & text) == 0 && (rest & (rest - 1)) == 0) {
    const auto point = static_cast<unsigned>(std::countr_zero(rest));
    const unsigned nonzero = bits.digits & ~bits.zeros & text;
    const unsigned whole = (1u << point) - 1;
    if (nonzero == 0) {
      *p = '0';
      return p + 1;
    }
    // Below 1e-6 the form has an exponent: at most five zeros after "0.".
    if ((nonzero & whole) != 0 || static_cast<unsigned>(std::countr_zero(nonzero)) - point <= 6) {
      const auto last = static_cast<unsigned>(31 - std::countl_zero(nonzero));
      return p + (last > point ? last + 1 : point);
    }
  } else if ((bits.mark & text) != 0) {
    // One nonzero digit and a two-digit exponent from 21 up or any negative one (1e21, -5E-30),
    // the most common exponent numbers: the form is the text itself with a lower-case "e", a sign
    // and the same digits, written here without the call and the exponent's arithmetic.
    const unsigned sign = ~bits.digits & 1u;
    const auto at = static_cast<unsigned>(std::countr_zero(bits.mark));
    const unsigned signed_exponent = ~bits.digits >> (at + 1) & 1u;
    const unsigned first = at + 1 + signed_exponent;
    if (at == 1 + sign && (bits.zeros >> sign & 1u) == 0 && n == first + 2 &&
        (bits.zeros >> first & 1u) == 0) {
      const bool below = block[at + 1] == '-';
      if (below || block[first] > '2' || (block[first] == '2' && block[first + 1] != '0')) {
        p[at] = 'e';
        p[at + 1] = below ? '-' : '+';
        std::memcpy(p + at + 2, block + first, 2);
        return p + at + 4;
      }
    }
    return put_inline_exponent(p, block, n, w, bits.digits, bits.zeros, bits.mark);
  }
#else
  std::memcpy(p, block, 16);
  if (is_canonical_decimal({block, n})) return p + n;
#endif
  return put_number_formed(p, {block, n}, true);
}

// A number, into room for the most of its text and 48 bytes.
[[gnu::always_inline]] inline char* put_number(char* p, const json::Text& t) {
  if (const char* block = t.inline_block()) return put_inline_number(p, block, t.size());
  const std::string_view text = t.view();
  if (is_canonical_decimal(text)) return put(p, text);
  return put_number_formed(p, text);
}

// UTF-16 code-unit order of two UTF-8 names.
bool utf16_less(std::string_view a, std::string_view b) {
  auto units = [](std::string_view s) {
    std::u16string u;
    u.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
      auto c0 = static_cast<unsigned char>(s[i]);
      char32_t c;
      int len;
      if (c0 < 0x80) {
        c = c0;
        len = 1;
      } else if (c0 < 0xe0) {
        c = c0 & 0x1f;
        len = 2;
      } else if (c0 < 0xf0) {
        c = c0 & 0x0f;
        len = 3;
      } else {
        c = c0 & 0x07;
        len = 4;
      }
      for (int k = 1; k < len && i + k < s.size(); ++k)
        c = c << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3f);
      i += static_cast<std::size_t>(len);
      if (c >= 0x10000) {
        c -= 0x10000;
        u.push_back(static_cast<char16_t>(0xd800 + (c >> 10)));
        u.push_back(static_cast<char16_t>(0xdc00 + (c & 0x3ff)));
      } else {
        u.push_back(static_cast<char16_t>(c));
      }
    }
    return u;
  };
  return units(a) < units(b);
}

char* write_array(Out& out, char* p, const json::Array& array);
char* write_object(Out& out, char* p, const json::Object& object);
char* write_items(Out& out, char* p, const json::Array& array);

// Scalars here, containers by a call: an array of scalars makes no call per item. Into room for
// kInlineRoom, which a short text, any literal and a short number's form fit: only a long text
// asks for more. With ItemsInline (an object's member values) an array's items are written here
// too, and only the containers among them cost a call.
// Texts are told from the tag's bits, without the kind table and the switch's jump.
template <bool ItemsInline = false>
[[gnu::always_inline]] inline char* write_value(Out& out, char* p, const Value& v) {
  if (v.holds_text()) {
    const json::Text& t = v.text();
    if (!v.holds_number_text())
      return put_string(t.inline_block() != nullptr ? p : out.room(p, string_room(t.size())), t);
    return put_number(t.inline_block() != nullptr ? p : out.room(p, std::max<std::size_t>(t.size(), 48)), t);
  }
  switch (v.kind()) {
    case Value::Kind::String:
    case Value::Kind::Number:
      break;
    case Value::Kind::Object:
      return write_object(out, p, v.as_object());
    case Value::Kind::Array:
      if constexpr (ItemsInline) return write_items(out, p, v.as_array());
      return write_array(out, p, v.as_array());
    case Value::Kind::Bool:
      return v.as_bool() ? put(p, "true") : put(p, "false");
    case Value::Kind::Null:
      return put(p, "null");
  }
  return p;
}

// Each item or member goes behind its separator: the opening bracket for the first, a comma for
// the others.
[[gnu::always_inline]] inline char* write_items(Out& out, char* p, const json::Array& array) {
  char separator = '[';
  for (const Value& e : array) {
    p = out.room(p, 1 + kInlineRoom);
    *p++ = separator;
    separator = ',';
    p = write_value(out, p, e);
    if (p == nullptr) return nullptr;
  }
  p = out.room(p, 2);
  if (separator == '[') *p++ = '[';
  *p++ = ']';
  return p;
}

char* write_array(Out& out, char* p, const json::Array& array) { return write_items(out, p, array); }

// The members in UTF-16 code-unit order, for an object with a name that may sort apart.
char* write_utf16_ordered(Out& out, char* p, const json::Object& object) {
  std::vector<const json::Member*> order;
  order.reserve(object.size());
  for (const auto& m : object) order.push_back(&m);
  std::stable_sort(order.begin(), order.end(),
                   [](const json::Member* a, const json::Member* b) { return utf16_less(a->name, b->name); });
  char separator = '{';
  for (const json::Member* m : order) {
    p = out.room(p, text_room(m->name) + 2 + kInlineRoom);
    *p++ = separator;
    separator = ',';
    p = put_string(p, m->name);
    *p++ = ':';
    p = write_value(out, p, m->value);
    if (p == nullptr) return nullptr;
  }
  p = out.room(p, 1);
  *p++ = '}';
  return p;
}

// Written in byte order; the first name that may sort apart in UTF-16 takes the output back to
// the brace and the object is written again in UTF-16 order.
char* write_object(Out& out, char* p, const json::Object& object) {
  const std::size_t start = out.offset(p);
  char separator = '{';
  for (const json::Member& m : object) {
    p = out.room(p, text_room(m.name) + 2 + kInlineRoom);
    *p = separator;
    separator = ',';
    p = put_name(p + 1, m.name);
    if (p == nullptr) return write_utf16_ordered(out, out.back_to(start), object);
    p = write_value<true>(out, p, m.value);
    if (p == nullptr) return nullptr;
  }
  p = out.room(p, 2);
  if (separator == '{') *p++ = '{';
  *p++ = '}';
  return p;
}

// The plain route: every string byte by byte, every object sorted, every number through its
// double.
void put_plain_string(std::string& out, std::string_view s) {
  constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xf];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

bool put_plain_value(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      out += "null";
      return true;
    case Value::Kind::Bool:
      out += v.as_bool() ? "true" : "false";
      return true;
    case Value::Kind::Number: {
      const auto d = json::decimal_to_f64(v.number());
      if (!d || !std::isfinite(*d)) return false;
      out += ecmascript_number(*d);
      return true;
    }
    case Value::Kind::String:
      put_plain_string(out, v.as_string());
      return true;
    case Value::Kind::Array: {
      out += '[';
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (!first) out += ',';
        first = false;
        if (!put_plain_value(out, e)) return false;
      }
      out += ']';
      return true;
    }
    case Value::Kind::Object: {
      std::vector<const json::Member*> order;
      for (const auto& m : v.as_object()) order.push_back(&m);
      std::stable_sort(order.begin(), order.end(), [](const json::Member* a, const json::Member* b) {
        return utf16_less(a->name, b->name);
      });
      out += '{';
      bool first = true;
      for (const json::Member* m : order) {
        if (!first) out += ',';
        first = false;
        put_plain_string(out, m->name);
        out += ':';
        if (!put_plain_value(out, m->value)) return false;
      }
      out += '}';
      return true;
    }
  }
  return true;
}

}  // namespace

std::string ecmascript_number(double value) {
  if (value == 0) return "0";
  // Shortest round-trip digits in scientific form: "d.ddde[+-]xx".
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const bool negative = sci[0] == '-';
  if (negative) sci.remove_prefix(1);
  const auto e_pos = sci.find('e');
  char digits[48] = {};
  std::size_t k = 0;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits[k++] = c;
  int exp10 = 0;
  std::string_view e = sci.substr(e_pos + 1);
  if (e[0] == '+') e.remove_prefix(1);
  std::from_chars(e.data(), e.data() + e.size(), exp10);
  char out[48];
  return std::string(out, ecmascript_form(out, negative, digits, k, exp10 + 1));
}

std::expected<Bytes, VerifyError> jcs_canonical_bytes(const json::Value& value) {
  Bytes bytes;
  // A little over the last size, so that an output slightly larger does not grow the result.
  bytes.reserve(last_size + last_size / 16);
  Out out{bytes};
  const char* const end = write_value(out, out.room(out.base, kInlineRoom), value);
  if (end == nullptr)
    return std::unexpected(VerifyError::integrity(fmt::format("{}invalid float value", kCanonFailed)));
  bytes.resize(out.offset(end));
  last_size = bytes.size();
  // A result much smaller than the last one does not keep that one's room.
  if (bytes.capacity() - bytes.size() > bytes.size() / 8) bytes.shrink_to_fit();
  return bytes;
}

std::expected<Bytes, VerifyError> jcs_canonical_bytes_plain(const json::Value& value) {
  std::string out;
  if (!put_plain_value(out, value))
    return std::unexpected(VerifyError::integrity(fmt::format("{}invalid float value", kCanonFailed)));
  return Bytes(out.begin(), out.end());
}

namespace detail {
// For tests: narrows the string scan to `widest` (0 sixteen bytes a step, 1 thirty-two, 2
// sixty-four) or to what the processor has, if less; tells the widest the processor has.
int jcs_string_scan(int widest);
int jcs_string_scan(int widest) {
#if defined(MORVA_JCS_WIDE)
  const int has = widest_strings();
  wide_strings = std::min(widest, has);
  return has;
#else
  (void)widest;
  return 0;
#endif
}
}  // namespace detail

std::expected<void, VerifyError> check_set_semantics_sorted(const json::Value& value,
                                                            std::span<const std::string_view> member_names) {
  if (!value.is_object()) return {};
  for (std::string_view name : member_names) {
    const Value* member = value.find(name);
    if (member == nullptr || !member->is_array()) continue;
    const json::Array& items = member->as_array();
    if (!std::all_of(items.begin(), items.end(), [](const Value& e) { return e.is_string(); })) continue;
    for (std::size_t i = 0; i + 1 < items.size(); ++i) {
      // std::string compares as unsigned bytes (char_traits<char>::compare uses memcmp semantics).
      if (items[i].as_string().compare(items[i + 1].as_string()) > 0)
        return std::unexpected(VerifyError::integrity(
            "set-semantics array `" + std::string(name) +
            "` is not lexicographically sorted (§0.9.2.1 rule 1) — multi-signer JCS bytes would diverge"));
    }
  }
  return {};
}

}  // namespace morva::verify
