// JCS writer: the JSON writing machinery (base/json/emit.hpp) with numbers in their ECMAScript form
// and members taken in UTF-16 code-unit order. It walks the value once and writes straight into
// one buffer: the members' UTF-16 code-unit order which equals the value model's UTF-8 byte order unless a
// name holds a character from U+E000 up (those objects alone are written again, re-sorted), so no member
// value is buffered and re-copied.
#include "morva-verify-core/canonical_json.hpp"

#include "base/json/emit.hpp"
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
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace morva::verify {
namespace {

using json::Value;

constexpr std::string_view kCanonFailed = "JCS canonicalization failed: ";

using Out = json::emit::Out<Bytes>;
using json::emit::kInlineRoom;
using json::emit::put;
using json::emit::put_string;
using json::emit::put_string_body;
using json::emit::string_room;

thread_local std::size_t last_size = 0;  // of the thread's last output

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

#if defined(__x86_64__)
// The value of eight ASCII digits as they lie in memory, the first the most significant: pairs,
// then fours, then the two fours, each step one multiply over the lanes.
[[gnu::always_inline]] inline std::uint64_t eight_digits(std::uint64_t v) {
  v -= 0x3030303030303030u;
  v = v * 10 + (v >> 8);
  return (((v & 0x000000ff000000ffu) * (100 + (1000000ull << 32))) +
          (((v >> 16) & 0x000000ff000000ffu) * (1 + (10000ull << 32)))) >>
         32;
}
[[gnu::always_inline]] inline std::uint64_t eight_digits(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return eight_digits(v);
}

// The eight ASCII digits of v < 10^8 as they lie in memory: v split into fours, twos and ones, a
// lane each.
[[gnu::always_inline]] inline std::uint64_t eight_digit_word(std::uint64_t v) {
  const std::uint64_t fours = v / 10000 | (v % 10000) << 32;
  const std::uint64_t hundreds = (fours * 5243 >> 19) & 0x0000007f0000007fu;
  const std::uint64_t twos = hundreds | (fours - hundreds * 100) << 16;
  const std::uint64_t tens = (twos * 103 >> 10) & 0x000f000f000f000fu;
  return (tens | (twos - tens * 10) << 8) | 0x3030303030303030u;
}

constexpr auto kPow10 = [] {
  std::array<std::uint64_t, 20> t{};
  t[0] = 1;
  for (std::size_t i = 1; i < t.size(); ++i) t[i] = t[i - 1] * 10;
  return t;
}();
constexpr auto kPow5 = [] {
  std::array<std::uint64_t, 28> t{};
  t[0] = 1;
  for (std::size_t i = 1; i < t.size(); ++i) t[i] = t[i - 1] * 5;
  return t;
}();
// The ECMAScript text of the double nearest c / 10^s (0 < c < 2^63, 0 <= s <= 27), into `out`
// (48 bytes), without std::from_chars and std::to_chars: the double's 53 bits are the quotient of
// c shifted by 5^s with its remainder (rounded half to even), and the shortest digits are chosen by
// exact 128-bit compares against the double's rounding interval. 0 where this route does not
// apply (a power of two, whose interval is not even; a double outside 2^-37..2^54): those go
// through the double.
std::size_t shortest_form(char* out, bool negative, std::uint64_t c, std::size_t s) {
  __extension__ using u128 = unsigned __int128;
  const std::uint64_t divisor = kPow5[s];
  const int shift = 53 + std::bit_width(divisor) - std::bit_width(c);  // a quotient of 53 or 54 bits
  if (shift < 0) return 0;
  const u128 dividend = u128{c} << shift;
  std::uint64_t q, r;
  asm("divq %[d]"
      : "=a"(q), "=d"(r)
      : "a"(static_cast<std::uint64_t>(dividend)),
        "d"(static_cast<std::uint64_t>(dividend >> 64)), [d] "r"(divisor));
  int e = -shift - static_cast<int>(s);  // the double is m * 2^e
  const bool wide = q >> 53 != 0;
  const u128 remainder = u128{r} + (wide ? (q & 1) * u128{divisor} : 0), unit = u128{divisor} << wide;
  q >>= wide;
  e += wide;
  std::uint64_t m = q + ((2 * remainder > unit) | ((2 * remainder == unit) & (q & 1)));
  if (m == std::uint64_t{1} << 53) {
    m >>= 1;
    ++e;
  }
  if (m == std::uint64_t{1} << 52 || e > 1) return 0;
  // 10^-t <= 2^e < 10^(1-t): the multiples of 10^-t closest to the double lie in its interval,
  // and at most one multiple of 10^(1-t) does. Scaled by 10^t * 2^sh, the double is x, the
  // interval's ends x -+ five.
  const auto t = static_cast<std::size_t>(-((static_cast<std::int64_t>(e) * 661971961083) >> 41));
  if (t >= kPow5.size()) return 0;
  const int sh = 1 - e - static_cast<int>(t);
  const u128 five = kPow5[t], x = u128{2 * m} * five, low = x - five, high = x + five;
  const bool ends_in = (m & 1) == 0;  // a tie rounds to the even double
  // In units of 2^sh: a candidate j is inside when low <= j * 2^sh <= high (< when the double is
  // odd), told from the ends' quotients and whether they divide, with bitwise operators, not
  // branches: which candidate is inside is a coin's throw.
  const u128 unit_mask = (u128{1} << sh) - 1;
  const auto low_j = static_cast<std::uint64_t>(low >> sh), high_j = static_cast<std::uint64_t>(high >> sh);
  const bool low_in = ends_in & ((low & unit_mask) == 0), high_out = !ends_in & ((high & unit_mask) == 0);
  const auto inside = [&](std::uint64_t j) -> bool {
    return ((j > low_j) | (low_in & (j == low_j))) & ((j < high_j) | (!high_out & (j == high_j)));
  };
  const auto below = static_cast<std::uint64_t>(x >> sh);  // the double times 10^t, floored
  const u128 over = x & unit_mask, half = unit_mask >> 1;  // what is past below, and half a unit less a bit
  const std::uint64_t tens = below / 10 * 10;
  const bool down = inside(tens), up = inside(tens + 10), shorter = down | up;
  // Past half a unit, or on it with an odd below (sh is at least 1 when anything is past it).
  const std::uint64_t nearest = below + ((over > half + 1) | ((over == half + 1) & (sh != 0) & (below & 1)));
  const std::uint64_t tenth = tens / 10 + (up & !down);
  std::uint64_t j = shorter ? tenth : nearest;
  auto n = static_cast<long long>(shorter) - static_cast<long long>(t);  // the number is j * 10^n
  if (!(shorter | inside(nearest))) return 0;
  for (std::uint64_t q10; q10 = j / 10, q10 * 10 == j; ++n) j = q10;
  const auto width = static_cast<std::size_t>(std::bit_width(j) * 1233 >> 12);
  const std::size_t k = width + 1 - (j < kPow10[width]);
  // The k digits and zeros after them to 18, as two digits and two words of eight, each stored
  // where the form puts it (no buffer read back).
  const std::uint64_t full = j * kPow10[18 - k], lead = full / 10000000000000000u,
                      rest = full % 10000000000000000u;
  const auto two = static_cast<std::uint16_t>(('0' + lead / 10) | ('0' + lead % 10) << 8);
  const u128 sixteen = u128{eight_digit_word(rest % 100000000)} << 64 | eight_digit_word(rest / 100000000);
  const auto put_digits = [&](char* to) {
    std::memcpy(to, &two, 2);
    std::memcpy(to + 2, &sixteen, 16);
  };
  const long long place = n + static_cast<long long>(k);  // the number is 0.digits * 10^place
  char* p = out;
  *p = '-';
  p += negative;
  if (-6 < place && place <= 0) {
    std::memcpy(p, "0.000000", 8);
    put_digits(p + 2 - place);
    return static_cast<std::size_t>(p + 2 - place + static_cast<long long>(k) - out);
  }
  const auto whole = static_cast<std::size_t>(place);
  if (0 < place && whole < k) {
    put_digits(p);
    if (whole == 1) {
      p[2] = static_cast<char>(two >> 8);
      std::memcpy(p + 3, &sixteen, 16);
    } else {
      const u128 after = sixteen >> (8 * (whole - 2));
      std::memcpy(p + whole + 1, &after, 16);
    }
    p[whole] = '.';
    return static_cast<std::size_t>(p + k + 1 - out);
  }
  if (place > 0 && k <= whole && place <= 21) {
    put_digits(p);
    std::memcpy(p + 18, "00000000", 8);
    return static_cast<std::size_t>(p + whole - out);
  }
  char digits[48] = {};
  put_digits(digits);
  return ecmascript_form(out, negative, digits, k, place);
}

// The eight bytes of a text of at least eight before position `to`, as digits in [from, to) and
// '0' elsewhere (before the text too), for eight_digits.
[[gnu::always_inline]] inline std::uint64_t digit_word(const char* t, std::size_t from, std::size_t to) {
  std::uint64_t w;
  std::memcpy(&w, t + (to >= 8 ? to - 8 : 0), 8);
  const auto start = static_cast<std::ptrdiff_t>(to) - 8;  // of the word's first byte
  if (start < 0) w = start <= -8 ? 0 : w << (8 * -start);
  const auto skip = std::clamp<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(from) - start, 0, 8);
  const std::uint64_t keep = skip == 8 ? 0 : ~std::uint64_t{0} << (8 * skip);
  return (w & keep) | (0x3030303030303030u & ~keep);
}

// The mantissas of 10^-s, s = 0..27, in [2^63, 2^64) and rounded down. Only ratios are taken
// from them, so no exponent is kept.
constexpr auto kInversePow10 = [] {
  __extension__ using u128 = unsigned __int128;
  std::array<std::uint64_t, 28> t{};
  t[0] = std::uint64_t{1} << 63;
  u128 d = 1;
  for (std::size_t s = 1; s < t.size(); ++s) {
    d *= 10;
    int bits = 0;
    for (u128 v = d; v != 0; v >>= 1) ++bits;
    // floor(2^(63 + bits) / d), one bit at a time.
    u128 q = 0, r = 0;
    for (int i = 63 + bits; i >= 0; --i) {
      r = r << 1 | static_cast<unsigned>(i == 63 + bits);
      q <<= 1;
      if (r >= d) {
        r -= d;
        q |= 1;
      }
    }
    t[s] = static_cast<std::uint64_t>(q);
  }
  return t;
}();

// 2^64 / 10^g rounded up (g = 1..4; 0 for g = 0): the high word of its product with a number
// below 2^27 is that number's quotient by 10^g.
constexpr std::array<std::uint64_t, 5> kTenthsUp = {0, 0x199999999999999au, 0x28f5c28f5c28f5du,
                                                    0x4189374bc6a7f0u, 0x68db8bac710cc};

// How many of 1, 10, 100, 1000 and 10^4 times the unit of c's last digit fit in the rounding
// interval (2^58 wide in own_digits_form's scale), g, by the scale s of c and the shift lz of its
// product (the unit is the mantissa of 10^-s shifted right by 17 - lz), with what the steps after
// it take: the unit, the unit times 10^(g-1) and 10^g (0 for g = 0), and 10^g with the factor
// that divides by it. One line a case, so that the candidates wait on one load and no multiply.
struct Fit {
  std::uint64_t unit, step, wide, tenths_up, pow10, g, unused[2];
};
static_assert(sizeof(Fit) == 64);
constexpr auto kFits = [] {
  std::array<std::array<Fit, 16>, 28> fits{};
  for (std::size_t s = 0; s < fits.size(); ++s)
    for (std::size_t lz = 0; lz < 16; ++lz) {
      const std::uint64_t unit = kInversePow10[s] >> (17 - lz);
      std::uint64_t ten = 1;
      Fit& f = fits[s][lz];
      f.unit = unit;
      for (std::size_t i = 0; i <= 4; ++i, ten *= 10)
        if (unit <= (std::uint64_t{1} << 58) / ten) {
          f.step = unit * ten;
          f.wide = f.step * 10;
          ++f.g;
        }
      if (f.g <= 4) {
        f.tenths_up = kTenthsUp[f.g];
        f.pow10 = kPow10[f.g];
      }
    }
  return fits;
}();

// The shortest form of a long text that already holds most of it: c / 10^s (16 to 19 digits,
// s of them after the point at `at`, or at == n with none; `low` is c mod 10^8) is laid out as
// its own form, and its shortest digits are the text's up to some place, the last of them perhaps
// one more. The product of c and the truncated mantissa of 10^-s is less than c below the true
// one; its high bits are the double's and the bits below them place c in its rounding interval,
// 2^58 wide in that scale, each compare decided with a margin of twice c's error or left to
// shortest_form (0 here). The shortest digits are the multiple of the largest power of ten
// nearest the double that lies in the interval: of 10^g, the largest step narrower than it, if
// that one does, else of 10^(g-1), which always does. The text is copied to `out` whole and the
// length of its form returned; `nonzero()` has a bit for each nonzero digit.
// `Fraction`: the text is a sign or none, "0." and its digits, s of them from 16 up.
template <bool Fraction, class Nonzero>
[[gnu::always_inline]] inline std::size_t own_digits_form(const char* t, std::size_t n, char* out,
                                                          std::uint64_t c, std::uint64_t low, std::size_t s,
                                                          std::size_t at, Nonzero nonzero) {
  __extension__ using u128 = unsigned __int128;
  const std::uint64_t mantissa = kInversePow10[s];
  const u128 x = u128{c} * mantissa;
  // The product moved up to its top bit, by 1 to 15 (c is 10^15 or more and below 2^63): the
  // double's 53 bits lead its high word; the 58 bits after them place c in the rounding interval.
  const auto xh = static_cast<std::uint64_t>(x >> 64), xl = static_cast<std::uint64_t>(x);
  const int lz = __builtin_clzll(xh);
  const int shift = 17 - lz;
  constexpr std::uint64_t kHalf = std::uint64_t{1} << 57, kWidth = std::uint64_t{1} << 58;
  // c's place past the double's bits, the unit of c's last digit and the margin, in the scale.
  const std::uint64_t past = (xl >> shift | xh << (64 - shift)) & (kWidth - 1);
  const std::uint64_t margin = (c >> (shift - 1)) + (std::uint64_t{1} << 20);
  const Fit& fit = kFits[s][static_cast<std::size_t>(lz)];
  const std::size_t g = fit.g;
  // c within the margin below the midpoint of two doubles: which one it reads as is not told.
  // A power of two's interval is uneven, and near the binade's top a candidate may pass it (the
  // double's bits here before it is rounded, from the high word alone: they are at most 15 short
  // of the product's, so the top's bound is 15 lower, and the bottom, 2^52, is all they can read
  // as when the product's are 2^52; 2^52 itself is left out either way).
  if ((g > 4) | (!Fraction & (g > s)) | (past - (kHalf - margin) - 1 < margin) |
      (((xh << lz) >> 11) - (std::uint64_t{1} << 52) - 1 >= (std::uint64_t{1} << 52) - 33))
    return 0;
  const bool up_to = past > kHalf;
  const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t));
  const __m128i tail = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + n - 16));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), head);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n - 16), tail);
  // Up to the digit at `place` made one more when `raise`, and no zero after the last nonzero
  // digit kept (the point too when no fraction digit is left).
  const auto form = [&](std::size_t place, bool raise) __attribute__((always_inline)) {
    // From the text, not from the copy just stored: a byte read back from two overlapping stores
    // waits for them.
    const char digit = t[place], raised = static_cast<char>(digit + raise);
    out[place] = raised;
    std::size_t kept = place + 1;
    // A kept zero last (a tenth of the cuts) goes with the zeros before it.
    if ((static_cast<unsigned>(digit ^ '0') | raise) == 0) [[unlikely]] {
      const auto kept_last =
          static_cast<std::size_t>(31 - __builtin_clz(nonzero() & ((std::uint32_t{2} << place) - 1)));
      kept = Fraction || kept_last > at ? kept_last + 1 : at;
    }
    return kept & (std::size_t{0} - (raised <= '9'));
  };
  // Narrower than a unit: c alone is inside, and the form is the text's own.
  if (g == 0) return form(n - 1, false);
  // Offsets in the scale, in unsigned words: where the double lies past c less its last g
  // digits, and past c less its last g - 1.
  const std::uint64_t last = low - static_cast<std::uint64_t>((u128{low} * fit.tenths_up) >> 64) * fit.pow10;
  const std::uint64_t u = fit.unit, step = fit.step, wide = fit.wide;
  const std::uint64_t to_double = (up_to ? kWidth : 0) - past;  // from c
  const std::uint64_t coarse_at = last * u + to_double;
  const std::uint64_t fine_at = coarse_at - static_cast<std::uint64_t>(t[n - g] - '0') * step;
  const auto off = [](std::uint64_t y) { return static_cast<std::int64_t>(y); };
  // The nearer of the two multiples about the double, and how far from it, at each step.
  const bool coarse_up = off(coarse_at) >= off(wide / 2), fine_up = off(fine_at) >= off(step / 2);
  const std::uint64_t coarse_from = coarse_at - (wide & (std::uint64_t{0} - coarse_up)),
                      fine_from = fine_at - (step & (std::uint64_t{0} - fine_up));
  // -r <= y <= r as one unsigned compare (r is positive).
  const auto within = [](std::uint64_t y, std::uint64_t r) { return y + r <= 2 * r; };
  const std::uint64_t in = kHalf - margin, reach = step / 2 - 2 * margin;
  // Inside by the margin, or outside by it; between them the test is left to shortest_form.
  const bool coarse_in = within(coarse_from, in), sure = coarse_in | !within(coarse_from, kHalf + margin);
  const bool fine_near = (off(reach) > 0) & within(fine_from, reach);
  // Both tests made, and the form taken from them without a branch: which one holds is a
  // coin's throw.
  const bool ok = sure & (coarse_in | fine_near);
  const std::size_t drop = g - !coarse_in;
  const std::size_t place = n - 1 - drop - (!Fraction & (at < n) & (drop >= s));
  return form(place, (coarse_in & coarse_up) | (!coarse_in & fine_up)) & (std::size_t{0} - ok);
}

// Sixteen ASCII digit values (0 to 9) as two integers of eight, the first the most significant:
// pairs, fours and eights, each step one multiply-add over the lanes.
[[gnu::always_inline]] inline std::uint64_t sixteen_digit_values(__m128i v, std::uint64_t& low) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i tens = _mm_set1_epi32(10 | 1 << 16), hundreds = _mm_set1_epi32(100 | 1 << 16),
                ten_thousands = _mm_set1_epi32(10000 | 1 << 16);
  const __m128i pairs = _mm_packs_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(v, zero), tens),
                                        _mm_madd_epi16(_mm_unpackhi_epi8(v, zero), tens));
  const __m128i fours = _mm_madd_epi16(pairs, hundreds);
  const __m128i eights = _mm_madd_epi16(_mm_packs_epi32(fours, fours), ten_thousands);
  const auto both = static_cast<std::uint64_t>(_mm_cvtsi128_si64(eights));
  low = both >> 32;
  return (both & 0xffffffffu) * 100000000u + low;
}

// The two blocks of a long text (16 to 32 bytes), their bytes' values from '0' and which of them
// are digits, and bits of the whole text, one a byte, from both.
struct LongText {
  __m128i head, tail, head_values, tail_values, head_digits, tail_digits;
  std::size_t n;
  [[gnu::always_inline]] LongText(const char* t, std::size_t size) : n(size) {
    head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t));
    tail = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + n - 16));
    head_values = _mm_sub_epi8(head, _mm_set1_epi8('0'));
    tail_values = _mm_sub_epi8(tail, _mm_set1_epi8('0'));
    head_digits = _mm_cmpeq_epi8(_mm_min_epu8(head_values, _mm_set1_epi8(9)), head_values);
    tail_digits = _mm_cmpeq_epi8(_mm_min_epu8(tail_values, _mm_set1_epi8(9)), tail_values);
  }
  [[gnu::always_inline]] std::uint32_t spread(__m128i of_head, __m128i of_tail) const {
    return static_cast<std::uint32_t>(static_cast<unsigned>(_mm_movemask_epi8(of_head)) |
                                      static_cast<std::uint64_t>(_mm_movemask_epi8(of_tail)) << (n - 16));
  }
  [[gnu::always_inline]] std::uint32_t digits() const { return spread(head_digits, tail_digits); }
  [[gnu::always_inline]] std::uint32_t nonzero() const {
    return digits() &
           ~spread(_mm_cmpeq_epi8(head, _mm_set1_epi8('0')), _mm_cmpeq_epi8(tail, _mm_set1_epi8('0')));
  }
  [[gnu::always_inline]] std::uint32_t all() const {
    return static_cast<std::uint32_t>((std::uint64_t{1} << n) - 1);
  }
};

// A long text of 16 to 19 significant digits and no exponent other than "0." and its fraction:
// its digits' integer from words of the text, and its scale. 0 for any other text.
[[gnu::noinline]] std::size_t other_long_form(const char* t, std::size_t n, char* out) {
  const LongText blocks(t, n);
  const std::uint32_t digits = blocks.digits(), nonzero = blocks.nonzero(), text = blocks.all();
  const bool negative = t[0] == '-';
  const std::uint32_t point = ~digits & text & ~static_cast<std::uint32_t>(negative);
  if ((point & (point - 1)) != 0 || nonzero == 0) return 0;
  const auto first = static_cast<std::size_t>(std::countr_zero(nonzero));
  const std::size_t at = point != 0 ? static_cast<std::size_t>(std::countr_zero(point)) : n;
  if (at < n && t[at] != '.') return 0;
  const std::size_t k = n - first - (at > first && at < n);
  const std::size_t fraction = at < n ? n - 1 - at : 0;
  if (k < 16 || k > 19 || fraction > 24) return 0;
  // The integer part's digits before the point, the fraction's after it, from words of the text.
  const auto value = [&](std::size_t from, std::size_t to) __attribute__((always_inline)) {
    std::uint64_t v = eight_digits(digit_word(t, from, to));
    if (to - from > 8) v += eight_digits(digit_word(t, from, to - 8)) * 100000000u;
    if (to - from > 16) v += eight_digits(digit_word(t, from, to - 16)) * 10000000000000000u;
    return v;
  };
  std::uint64_t c;
  if (fraction >= 16) {
    // The last sixteen bytes are digits, and before them lie at most three of the whole part
    // (of at most 19 digits) and eight of the fraction.
    // A whole part of "0" (most such texts) is no word to read.
    const std::uint64_t whole =
        at == negative + 1u && t[negative] == '0' ? 0 : eight_digits(digit_word(t, negative, at));
    const std::uint64_t top = eight_digits(digit_word(t, at + 1, n - 16)) + whole * kPow10[fraction - 16];
    c = top * 10000000000000000u + eight_digits(t + n - 16) * 100000000u + eight_digits(t + n - 8);
  } else {
    c = (at < n ? value(at + 1, n) : 0) + value(negative, at) * kPow10[fraction];
  }
  if (c >> 63 != 0) return 0;
  // Below 1e-6 the form has an exponent.
  if (first <= at + 6)
    if (const std::size_t written =
            own_digits_form<false>(t, n, out, c, c % 100000000u, fraction, at, [&] { return nonzero; }))
      return written;
  return shortest_form(out, negative, c, fraction);
}

// The digits' integer of a sign or none, "0." and 16 to 21 digits, from its two blocks: the last
// 16 are the tail block; the few before them (at most three significant) are the head's last
// digit values before it, the point and the whole part's zero counting as none. `top` is the
// integer's part above the tail's, `low` its last eight digits.
[[gnu::always_inline]] inline std::uint64_t zero_point_digits(const LongText& blocks, std::size_t n,
                                                              std::uint64_t& top, std::uint64_t& low) {
  std::uint64_t before;
  const __m128i head_digit_values = _mm_and_si128(blocks.head_values, blocks.head_digits);
  std::memcpy(&before, &head_digit_values, 8);
  // The bytes before the tail block, ending at the word's top.
  top = eight_digits((before << (8 * (24 - n))) + 0x3030303030303030u);
  return top * 10000000000000000u + sixteen_digit_values(blocks.tail_values, low);
}

// A "0." fraction that own_digits_form left to shortest_form, read again: the caller keeps
// nothing of its read past the candidates.
[[gnu::noinline]] std::size_t zero_point_exact(const char* t, std::size_t n, char* out) {
  const bool negative = t[0] == '-';
  std::uint64_t top, low;
  return shortest_form(out, negative, zero_point_digits(LongText(t, n), n, top, low), n - 2 - negative);
}

// A long text (16 to 32 bytes) of 16 to 19 significant digits and no exponent, the most common
// long number (a fraction printed with every digit of its double), read from its two blocks with
// no scan: its digits' integer and scale go to shortest_form. 0 for any other text.
[[gnu::always_inline]] inline std::size_t long_form_of(const char* t, std::size_t n, char* out) {
  if (n - 16 > 16) return 0;
  const LongText blocks(t, n);
  const bool negative = t[0] == '-';
  // The most common shape, told first: a sign or none, "0." and 16 to 21 digits. Every such text
  // is from 1e-6 up.
  std::uint16_t lead;
  std::memcpy(&lead, t + negative, 2);
  const std::uint32_t shape = blocks.all() ^ (2u << negative) ^ static_cast<std::uint32_t>(negative);
  if ((blocks.digits() == shape) & (lead == ('0' | '.' << 8)) & (n - negative - 18 <= 5)) {
    std::uint64_t top, low;
    const std::uint64_t c = zero_point_digits(blocks, n, top, low);
    // Of 16 to 19 significant digits: at most three before the tail, and from 10^15 to below 2^63.
    if ((top < 1000) & (c - 1000000000000000u < (std::uint64_t{1} << 63) - 1000000000000000u)) {
      if (const std::size_t written = own_digits_form<true>(t, n, out, c, low, n - 2 - negative, negative + 1,
                                                            [&] { return blocks.nonzero(); }))
        return written;
      return zero_point_exact(t, n, out);
    }
  }
  return other_long_form(t, n, out);
}

// The same compiled twice: for the baseline processor, and for one with AVX2 and the bit
// manipulation sets, whose shifts by a count and bit scans take fewer instructions (a tenth of the
// canonical form of a document of long fractions).
[[gnu::noinline]] std::size_t long_form_baseline(const char* t, std::size_t n, char* out) {
  return long_form_of(t, n, out);
}
[[gnu::noinline, gnu::target("avx2,bmi,bmi2,lzcnt")]] std::size_t long_form_wide(const char* t, std::size_t n,
                                                                                 char* out) {
  return long_form_of(t, n, out);
}

bool has_wide_long_form() {
  __builtin_cpu_init();  // this may run before the runtime's own constructors
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") &&
         __builtin_cpu_supports("abm");
}
// Chosen once; the test hook below may narrow it to reach the baseline on this processor too.
bool wide_long_form = has_wide_long_form();

[[gnu::always_inline]] inline std::size_t long_form(const char* t, std::size_t n, char* out) {
  return wide_long_form ? long_form_wide(t, n, out) : long_form_baseline(t, n, out);
}
#endif

// The ECMAScript text of a held number written from its own digits, without the double, when it
// has at most 15 significant digits and a moderate exponent: such a decimal reads back as its
// double and no other text of that length or shorter does, so its digits are the shortest
// round-trip ones. A longer one of up to 19 digits goes from the same read to shortest_form.
// 0 when the double is needed. `out` takes 48 bytes.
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
#if defined(__x86_64__)
  if constexpr (!Inline) {
    // The digits as read, trailing zeros too: the value is their integer times 10^(n - k).
    if (k > 15 && k <= 19 && n <= static_cast<long long>(k) && n + 27 >= static_cast<long long>(k)) {
      std::uint64_t c = eight_digits(digits) * kPow10[k - 8] + eight_digits(digits + 8) * kPow10[k - 16];
      for (std::size_t i = 16; i < k; ++i)
        c += static_cast<std::uint64_t>(digits[i] - '0') * kPow10[k - 1 - i];
      if (c >> 63 == 0) {
        if (const std::size_t written =
                shortest_form(out, negative, c, static_cast<std::size_t>(static_cast<long long>(k) - n)))
          return written;
      }
    }
  }
#endif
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

#if !defined(__SSE2__)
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
#endif

// The ECMAScript text of a finite double into `out` (48 bytes); its length. The shortest
// round-trip digits come in scientific form ("d.ddde[+-]xx") and are laid out by ecmascript_form.
std::size_t ecmascript_text(char* out, double value) {
  if (value == 0) {
    out[0] = '0';
    return 1;
  }
  char buf[48];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const char* p = buf;
  const bool negative = *p == '-';
  p += negative;
  char digits[48] = {};
  std::size_t k = 0;
  digits[k++] = *p++;
  if (*p == '.')
    for (++p; *p != 'e'; ++p) digits[k++] = *p;
  ++p;  // the 'e'
  const bool below = *p++ == '-';
  int e = 0;
  for (; p != r.ptr; ++p) e = e * 10 + (*p - '0');
  return ecmascript_form(out, negative, digits, k, (below ? -e : e) + 1);
}

// A number through its double, read from the text once (a held number is JSON number grammar)
// and written without a copy. Into room for 48 bytes; null when it is beyond the double range.
[[gnu::noinline]] char* put_through_double(char* p, std::string_view text) {
  double d = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), d);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) {
    // Beyond the range (overflow refused, underflow to zero), or a text no reader makes.
    const auto checked = json::decimal_to_f64(text);
    if (!checked) return nullptr;
    d = *checked;
  }
  if (!std::isfinite(d)) return nullptr;
  return p + ecmascript_text(p, d);
}

// Numbers that are not their own form: their own digits rebuilt, else through the double.
[[gnu::noinline]] char* put_number_formed(char* p, std::string_view text, bool held_inline = false) {
  if (const std::size_t n =
          held_inline ? own_form_of<true>(text.data(), text.data() + text.size(), p) : own_form(text, p))
    return p + n;
  return put_through_double(p, text);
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
#if defined(__x86_64__)
  if (const std::size_t n = long_form(text.data(), text.size(), p)) return p + n;
#endif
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

// The canonical form of the walk: numbers in their ECMAScript form, members in UTF-16 order.
struct Jcs {
  static constexpr bool kRefuses = true, kReorders = true;
  // Into room for the most of the number's text and 48 bytes.
  [[gnu::always_inline]] static char* number(Out& out, char* p, const json::Text& t) {
    return put_number(t.inline_block() != nullptr ? p : out.room(p, std::max<std::size_t>(t.size(), 48)), t);
  }
  [[gnu::always_inline]] static char* name(char* p, const json::Text& t) { return put_name(p, t); }
  static char* reordered(Out& out, char* p, const json::Object& object);
};
using Walk = json::emit::Walk<Jcs, Bytes>;

// The members in UTF-16 code-unit order, for an object with a name that may sort apart.
char* Jcs::reordered(Out& out, char* p, const json::Object& object) {
  std::vector<const json::Member*> order;
  order.reserve(object.size());
  for (const auto& m : object) order.push_back(&m);
  std::stable_sort(order.begin(), order.end(),
                   [](const json::Member* a, const json::Member* b) { return utf16_less(a->name, b->name); });
  char separator = '{';
  for (const json::Member* m : order) {
    p = out.room(p, json::emit::text_room(m->name) + 2 + kInlineRoom);
    *p++ = separator;
    separator = ',';
    p = put_string(p, m->name);
    *p++ = ':';
    p = Walk::value(out, p, m->value);
    if (p == nullptr) return nullptr;
  }
  p = out.room(p, 1);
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
  char out[48];
  return std::string(out, ecmascript_text(out, value));
}

std::expected<Bytes, VerifyError> jcs_canonical_bytes(const json::Value& value) {
  Bytes bytes;
  if (!Walk::write(bytes, 0, value, last_size))
    return std::unexpected(VerifyError::integrity(fmt::format("{}invalid float value", kCanonFailed)));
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
// For tests: narrows the string scan of both JSON writers to `widest` (0 sixteen bytes a step, 1
// thirty-two, 2 sixty-four) or to what the processor has, if less; tells the widest it has.
int jcs_string_scan(int widest);
int jcs_string_scan(int widest) { return json::emit::string_scan(widest); }
// For tests: narrows the read of long numbers to the baseline processor's (0) or lets it take the
// processor's widest (1); tells the widest it has.
int jcs_long_number_read(int widest);
int jcs_long_number_read(int widest) {
#if defined(__x86_64__)
  const bool has = has_wide_long_form();
  wide_long_form = has && widest >= 1;
  return has ? 1 : 0;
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
