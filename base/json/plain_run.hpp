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

// The number of bytes from `p` before the first quote, backslash or control character (below
// U+0020), or `n` when there is none. Sixteen bytes at a time where SSE2 is there (every x86-64),
// else eight by word arithmetic: the lowest flagged byte of each word test is exact (a borrow only
// flags bytes above a true hit), and so is that of their union.
inline std::size_t plain_run(const char* p, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  {
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
    // Unsigned c < 0x20 as a signed compare of c ^ 0x80 against 0x20 ^ 0x80.
    const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
    const __m128i control = _mm_set1_epi8(static_cast<char>(0x20 ^ 0x80));
    for (; i + 16 <= n; i += 16) {
      const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(w, quote), _mm_cmpeq_epi8(w, backslash)),
                                       _mm_cmplt_epi8(_mm_xor_si128(w, flip), control));
      if (const int mask = _mm_movemask_epi8(hit); mask != 0)
        return i + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
    }
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
    for (; i + 8 <= n; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      const std::uint64_t q = w ^ (ones * '"'), b = w ^ (ones * '\\');
      const std::uint64_t hit = (((w - ones * 0x20) & ~w) | ((q - ones) & ~q) | ((b - ones) & ~b)) & highs;
      if (hit != 0) return i + static_cast<std::size_t>(std::countr_zero(hit) / 8);
    }
  }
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

}  // namespace morva::json
