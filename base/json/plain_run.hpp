// What every JSON string reader and writer shares: how many bytes may pass as they are, and how
// they are copied.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace morva::json {

namespace plain_run_detail {

// The bytes of a little-endian word that are a quote, a backslash or below U+0020, each as its
// high bit. The lowest flagged byte is exact (a borrow only flags bytes above a true hit), so in a
// word that overlaps bytes already passed, the lowest flag is past them.
template <class Word>
inline Word stops(Word w) {
  constexpr Word ones = static_cast<Word>(0x0101010101010101u),
                 highs = static_cast<Word>(0x8080808080808080u);
  const Word q = w ^ static_cast<Word>(ones * '"'), b = w ^ static_cast<Word>(ones * '\\');
  return static_cast<Word>((((w - ones * 0x20) & ~w) | ((q - ones) & ~q) | ((b - ones) & ~b)) & highs);
}

template <class Word>
inline Word load(const char* p) {
  Word w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// The first stop of the word at `at`, or `none` when it has none.
template <class Word>
inline std::size_t first_stop(const char* p, std::size_t at, std::size_t none) {
  const Word hit = stops(load<Word>(p + at));
  return hit == 0 ? none : at + static_cast<std::size_t>(std::countr_zero(hit) / 8);
}

#if defined(__SSE2__)
// The bytes of sixteen that are a quote, a backslash or below U+0020, one bit each.
inline unsigned stops16(__m128i w) {
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  // Unsigned c < 0x20 as a signed compare of c ^ 0x80 against 0x20 ^ 0x80.
  const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
  const __m128i control = _mm_set1_epi8(static_cast<char>(0x20 ^ 0x80));
  const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(w, quote), _mm_cmpeq_epi8(w, backslash)),
                                   _mm_cmplt_epi8(_mm_xor_si128(w, flip), control));
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}

// The same, and the bytes from `from` up (unsigned) too.
inline unsigned stops16_or_from(__m128i w, unsigned char from) {
  const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
  const __m128i above =
      _mm_cmpgt_epi8(_mm_xor_si128(w, flip), _mm_set1_epi8(static_cast<char>((from - 1) ^ 0x80)));
  return stops16(w) | static_cast<unsigned>(_mm_movemask_epi8(above));
}
#endif

}  // namespace plain_run_detail

// The number of bytes from `p` before the first quote, backslash or control character (below
// U+0020), or `n` when there is none. Sixteen bytes at a time where SSE2 is there (every x86-64),
// else eight by word arithmetic. The last step reads the last block of the range again, overlapping
// bytes already passed, and a range shorter than a block is read as two overlapping words: most
// strings of a document are short, and a byte-by-byte tail ends in a branch taken at random.
inline std::size_t plain_run(const char* p, std::size_t n) {
  namespace d = plain_run_detail;
#if defined(__SSE2__)
  if (n >= 16) {
    const auto mask = [&](std::size_t at) {
      return d::stops16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at)));
    };
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16)
      if (const unsigned m = mask(i); m != 0) return i + static_cast<std::size_t>(std::countr_zero(m));
    if (i == n) return n;
    // Bytes before i passed, so the first hit of the overlapping last block is past them.
    const unsigned m = mask(n - 16);
    return m == 0 ? n : n - 16 + static_cast<std::size_t>(std::countr_zero(m));
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    if (n >= 8) {
      std::size_t i = 0;
      for (; i + 8 <= n; i += 8)
        if (const std::size_t at = d::first_stop<std::uint64_t>(p, i, n); at != n) return at;
      return i == n ? n : d::first_stop<std::uint64_t>(p, n - 8, n);
    }
    if (n >= 4) {
      const std::size_t at = d::first_stop<std::uint32_t>(p, 0, n);
      return at != n ? at : d::first_stop<std::uint32_t>(p, n - 4, n);
    }
  }
  std::size_t i = 0;
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c == '"' || c == '\\' || c < 0x20) break;
  }
  return i;
}

// Copies `n` bytes. Most runs of a document are a few bytes: those go as two overlapping words
// (within both ranges), not through a call.
inline void copy_bytes(char* to, const char* from, std::size_t n) {
  const auto ends = [&]<class Word>(Word) {
    Word head, tail;
    std::memcpy(&head, from, sizeof head);
    std::memcpy(&tail, from + n - sizeof tail, sizeof tail);
    std::memcpy(to, &head, sizeof head);
    std::memcpy(to + n - sizeof tail, &tail, sizeof tail);
  };
  if (n > 16)
    std::memcpy(to, from, n);
  else if (n >= 8)
    ends(std::uint64_t{});
  else if (n >= 4)
    ends(std::uint32_t{});
  else
    for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
}

// The bytes of a string of at most 16 bytes as two overlapping little-endian words that cover
// them, every other byte plain (and ASCII): what copy_short copies and copy_plain_run tests.
struct ShortWords {
  std::uint64_t low, high;
};

// Copies a string of at most 16 bytes (little-endian hosts). Each byte is read once, in the two
// overlapping words that are also its copy.
inline ShortWords copy_short(char* to, const char* from, std::size_t n) {
  namespace d = plain_run_detail;
  if (n >= 8) {
    const auto low = d::load<std::uint64_t>(from), high = d::load<std::uint64_t>(from + n - 8);
    std::memcpy(to, &low, 8);
    std::memcpy(to + n - 8, &high, 8);
    return {low, high};
  }
  if (n >= 4) {
    const auto head = d::load<std::uint32_t>(from), tail = d::load<std::uint32_t>(from + n - 4);
    std::memcpy(to, &head, 4);
    std::memcpy(to + n - 4, &tail, 4);
    const std::uint64_t both = head | std::uint64_t{tail} << 32;
    return {both, both};
  }
  constexpr std::uint64_t filler = 0x6161616161616161u;
  if (n == 0) return {filler, filler};
  // One to three bytes: the first, middle and last cover them.
  const std::size_t mid = n / 2;
  to[0] = from[0];
  to[mid] = from[mid];
  to[n - 1] = from[n - 1];
  const auto byte = [&](std::size_t i) { return std::uint64_t{static_cast<unsigned char>(from[i])}; };
  const std::uint64_t all = byte(0) | byte(mid) << 8 | byte(n - 1) << 16 | (filler << 24);
  return {all, all};
}

// Copies the 16 bytes of a short text's inline block (json::Text::inline_block) and tells whether
// its first `n` bytes (at most 15) pass as they are: none is one plain_run stops at, nor, when
// `from` is below 0x100, one from `from` up (unsigned, above 0x80). No branch on the length: the
// bytes stored past the text are to be written over.
inline bool copy_block_plain(char* to, const char* block, std::size_t n, unsigned from = 0x100) {
#if defined(__SSE2__)
  const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to), w);
  const unsigned m = from < 0x100 ? plain_run_detail::stops16_or_from(w, static_cast<unsigned char>(from))
                                  : plain_run_detail::stops16(w);
  return (m & ((1u << n) - 1)) == 0;
#else
  std::memcpy(to, block, 16);
  for (std::size_t i = 0; i < n; ++i)
    if (static_cast<unsigned char>(block[i]) >= from) return false;
  return plain_run(block, n) == n;
#endif
}

// Copies a string of 16 to 32 bytes as two overlapping blocks and tells whether it passes whole
// (no byte plain_run stops at); when it does not, what was copied is to be written over.
inline bool copy_two_blocks_plain(char* to, const char* from, std::size_t n) {
#if defined(__SSE2__)
  const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
  const __m128i tail = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + n - 16));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to), head);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to + n - 16), tail);
  return (plain_run_detail::stops16(head) | plain_run_detail::stops16(tail)) == 0;
#else
  copy_bytes(to, from, n);
  return plain_run(from, n) == n;
#endif
}

// plain_run and the copy of the run in one pass: copies the bytes from `from` before the first
// stop to `to` and returns their number; up to `n` bytes may be written at `to` (those past the
// run are to be written over). Where SSE2 is there, each block of sixteen is stored as it is
// tested, the rest of a range of a block or more goes as the last block read again, overlapping,
// and a range shorter than a block as the two words copy_short copies.
inline std::size_t copy_plain_run(char* to, const char* from, std::size_t n) {
#if defined(__SSE2__)
  namespace d = plain_run_detail;
  if (n < 16) {
    if constexpr (std::endian::native == std::endian::little) {
      const ShortWords w = copy_short(to, from, n);
      const unsigned m =
          d::stops16(_mm_set_epi64x(static_cast<long long>(w.high), static_cast<long long>(w.low)));
      if (m == 0) return n;
      const auto at = [&](unsigned bits) { return static_cast<std::size_t>(std::countr_zero(bits)); };
      // Each flag back to its byte: the low word holds bytes 0-7 and the high one the last eight;
      // under eight bytes, the first and last four; under four, the first, middle and last.
      if (n >= 8) return (m & 0xff) != 0 ? at(m) : n - 8 + at(m >> 8);
      if (n >= 4) return (m & 0xf) != 0 ? at(m) : n - 4 + at(m >> 4);
      return (m & 1) != 0 ? 0 : (m & 2) != 0 ? n / 2 : n - 1;
    }
  }
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), w);
    if (const unsigned m = d::stops16(w); m != 0) return i + static_cast<std::size_t>(std::countr_zero(m));
  }
  if (i == n) return n;
  // Bytes before i passed, so the first hit of the overlapping last block is past them.
  const unsigned m = d::stops16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from + n - 16)));
  const std::size_t run = m == 0 ? n : n - 16 + static_cast<std::size_t>(std::countr_zero(m));
  copy_bytes(to + i, from + i, run - i);
  return run;
#else
  const std::size_t run = plain_run(from, n);
  copy_bytes(to, from, run);
  return run;
#endif
}

}  // namespace morva::json
