// is_valid_utf8: the strict check by byte ranges (overlong forms, surrogates and values above U+10FFFF
// refused); append_utf8: the encoder for escapes that name a code point; decode_utf8: a lenient walk for
// display.
#include "base/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace morva {

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    if (*p < 0x80) {
      // Most text is ASCII: skip it 64 (where SSE2 is), 32, then 8 bytes at a time.
      constexpr std::uint64_t high_bits = 0x8080808080808080ULL;
#if defined(__SSE2__)
      for (; end - p >= 64; p += 64) {
        const auto* at = reinterpret_cast<const __m128i*>(p);
        const __m128i any = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(at), _mm_loadu_si128(at + 1)),
                                         _mm_or_si128(_mm_loadu_si128(at + 2), _mm_loadu_si128(at + 3)));
        if (_mm_movemask_epi8(any) != 0) break;
      }
#endif
      // Four loads of their own: one copy into an array went through the stack on every round.
      for (; end - p >= 32; p += 32) {
        std::uint64_t w0, w1, w2, w3;
        std::memcpy(&w0, p, 8);
        std::memcpy(&w1, p + 8, 8);
        std::memcpy(&w2, p + 16, 8);
        std::memcpy(&w3, p + 24, 8);
        if (((w0 | w1 | w2 | w3) & high_bits) != 0) break;
      }
      for (std::uint64_t word = 0; end - p >= 8; p += 8) {
        std::memcpy(&word, p, 8);
        if ((word & high_bits) != 0) break;
      }
      while (p < end && *p < 0x80) ++p;
      continue;
    }
    const unsigned char b0 = *p;
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) < len) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (std::size_t i = 2; i < len; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
    }
    p += len;
  }
  return true;
}

namespace {

// Copies `n` bytes; whether all of them were ASCII.
bool copy_ascii(char* to, const char* from, std::size_t n) {
  std::size_t i = 0;
  std::uint64_t high = 0;
#if defined(__SSE2__)
  __m128i any = _mm_setzero_si128();
  for (; n - i >= 64; i += 64) {
    const auto* at = reinterpret_cast<const __m128i*>(from + i);
    auto* into = reinterpret_cast<__m128i*>(to + i);
    const __m128i a = _mm_loadu_si128(at), b = _mm_loadu_si128(at + 1), c = _mm_loadu_si128(at + 2),
                  d = _mm_loadu_si128(at + 3);
    _mm_storeu_si128(into, a);
    _mm_storeu_si128(into + 1, b);
    _mm_storeu_si128(into + 2, c);
    _mm_storeu_si128(into + 3, d);
    any = _mm_or_si128(any, _mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d)));
  }
  high = static_cast<std::uint64_t>(_mm_movemask_epi8(any));
#endif
  std::uint64_t word = 0;
  for (; n - i >= 8; i += 8) {
    std::memcpy(&word, from + i, 8);
    std::memcpy(to + i, &word, 8);
    high |= word & 0x8080808080808080ULL;
  }
  for (; i < n; ++i) {
    to[i] = from[i];
    high |= static_cast<unsigned char>(from[i]) & 0x80U;
  }
  return high == 0;
}

}  // namespace

bool assign_valid_utf8(std::string& out, std::string_view text) {
  bool ascii = false;
  // The size the callback is handed may be the new capacity (GCC 12), not the size asked for.
  out.resize_and_overwrite(text.size(), [&](char* to, std::size_t) {
    ascii = copy_ascii(to, text.data(), text.size());
    return text.size();
  });
  return ascii || is_valid_utf8(out);
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

char32_t decode_utf8(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  const std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 ? 2 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t c = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (b & 0x3F);
  }
  i += len;
  return c;
}

}  // namespace morva
