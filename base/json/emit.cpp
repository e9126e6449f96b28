// The string bodies of the writing machinery (emit.hpp), one for each width of scan, and the
// choice among them.
#include "base/json/emit.hpp"

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

namespace morva::json::emit {

// A string past sixteen bytes, or one of them that needs an escape, without its quotes: each run
// copied as it is scanned.
[[gnu::noinline, gnu::flatten]] char* put_string_body_sse(char* p, std::string_view s) {
  const char* from = s.data();
  std::size_t n = s.size();
  for (;;) {
    const std::size_t run = copy_plain_run(p, from, n);
    p += run;
    if (run == n) return p;
    p = put_escape(p, from[run]);
    from += run + 1;
    n -= run + 1;
    if (n == 0) return p;
  }
}

#if defined(__GNUC__) && defined(__x86_64__)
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
    const unsigned stops = plain_run_detail::stops16(w);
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
    const unsigned stops = plain_run_detail::stops16(last) >> k;
    if (stops == 0) return p + n;
    const auto run = static_cast<std::size_t>(std::countr_zero(stops));
    p = put_escape(p + run, from[run]);
    from += run + 1;
    n -= run + 1;
  }
  if (n == 0) return p;
  if (plain_run(from, 1) == 0) return put_escape(p, *from);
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

namespace {
// The widest string scan the processor has: 0 sixteen bytes a step, 1 thirty-two, 2 sixty-four.
int widest_strings() {
  __builtin_cpu_init();  // this may run before the runtime's own constructors
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("bmi2"))
    return 2;
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") ? 1 : 0;
}
}  // namespace

// The test hook below may narrow the scan, to reach the others on this processor too.
int wide_strings = widest_strings();
#endif

[[gnu::noinline]] char* put_short_escaped(char* p, const char* block, std::size_t n) {
#if defined(__SSE2__)
  if constexpr (std::endian::native == std::endian::little) {
    unsigned m =
        plain_run_detail::stops16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block))) & ((1u << n) - 1);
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

int string_scan(int widest) {
#if defined(MORVA_JSON_EMIT_WIDE)
  const int has = widest_strings();
  wide_strings = std::min(widest, has);
  return has;
#else
  (void)widest;
  return 0;
#endif
}

}  // namespace morva::json::emit
